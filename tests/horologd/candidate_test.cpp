// Tests of the election: a candidate on a loopback net with scripted voters
// that answer from a thread of their own.
#include "candidate.h"

#include "fakes.h"
#include "loopback.h"
#include "master.h"
#include "readmsg.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// One packet a voter sends, `after_ms` after the candidate's ELECTION.
struct vote {
    int after_ms;
    int type;
    const char *name;
};

// Scripted voters on one loopback socket: they wait for the ELECTION, send
// their packets on schedule, acknowledge the refusal of a rival, and note
// the types they received.
struct voters {
    peer p;
    sockaddr_in daemon_addr;
    std::vector<vote> script;
    // Sent in answer to every ELECTION received, when its type is non-zero.
    vote on_election{0, 0, nullptr};
    std::vector<int> received;
    std::vector<clock_type::time_point> sent_at;  // when each scripted packet went out
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::thread worker;

    void start()
    {
        worker = std::thread([this] { run(); });
    }
    void run()
    {
        clock_type::time_point t0{};
        size_t next = 0;
        while (!stop) {
            pollfd pfd = {p.fd, POLLIN, 0};
            if (poll(&pfd, 1, 10) > 0) {
                tsp_packet m;
                if (recv(p.fd, &m, sizeof m, 0) == sizeof m) {
                    to_host_order(&m);
                    {
                        std::lock_guard<std::mutex> g(lock);
                        received.push_back(m.type);
                    }
                    if (m.type == TSP_ELECTION && t0 == clock_type::time_point{})
                        t0 = clock_type::now();
                    if (m.type == TSP_ELECTION && on_election.type != 0)
                        peer_send(p, make_packet(on_election.type, 1, on_election.name), daemon_addr);
                    // Only the rival is ever sent a request here.
                    if (m.type == TSP_REFUSE)
                        peer_send(p, make_packet(TSP_ACK, m.seq, "rival"), daemon_addr);
                }
            }
            if (t0 == clock_type::time_point{})
                continue;
            while (next < script.size() && clock_type::now() - t0 >= std::chrono::milliseconds(script[next].after_ms)) {
                peer_send(p, make_packet(script[next].type, 1, script[next].name), daemon_addr);
                {
                    std::lock_guard<std::mutex> g(lock);
                    sent_at.push_back(clock_type::now());
                }
                next++;
            }
        }
    }
    int count(int type)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (int t : received)
            n += t == type;
        return n;
    }
    ~voters()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        close(p.fd);
    }
};

class Election : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    voters v;
    clock_type::time_point ended;  // when the last election returned

    trusted_host *saved_trusted = nullptr;
    int saved_capable = 0;

    void SetUp() override
    {
        saved_trusted = trusted_hosts;
        saved_capable = master_capable;
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        daemon_addr = setup_daemon_socket(SLAVE);
        init_own_entry("self");
        v.p = make_peer("127.0.0.2");
        v.daemon_addr = daemon_addr;
        // The election "broadcast" reaches the voters' socket.
        loopback_net.dest_addr = v.p.addr;
    }
    void TearDown() override
    {
        while (host_count > 0)
            remove_host(own_entry->order_next);
        close(tsp_socket);
        trusted_hosts = saved_trusted;
        master_capable = saved_capable;
    }
    int run_election(double *seconds)
    {
        v.start();
        auto t0 = clock_type::now();
        int result = election(&loopback_net);
        ended = clock_type::now();
        *seconds = std::chrono::duration<double>(ended - t0).count();
        return result;
    }
};

TEST_F(Election, SilenceMakesAMaster)
{
    double s;
    EXPECT_EQ(run_election(&s), MASTER);
    // One 3-second window; a second one would end after 6 s.
    EXPECT_GE(s, 2.9);
    EXPECT_LT(s, 5.5);
    EXPECT_EQ(host_count, 0);
    EXPECT_EQ(v.count(TSP_ELECTION), 1);
}

TEST_F(Election, AcceptingSlavesAreCollected)
{
    v.script = {{100, TSP_ACCEPT, "p1"}, {200, TSP_ACCEPT, "p2"}, {300, TSP_SLAVEUP, "p3"}};
    double s;
    EXPECT_EQ(run_election(&s), MASTER);
    EXPECT_EQ(host_count, 3);
    for (const char *name : {"p1", "p2", "p3"}) {
        host_entry *e = find_host(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->must_set, 1);
    }
}

TEST_F(Election, ARefusalAfterAcceptsGivesWay)
{
    v.script = {{100, TSP_ACCEPT, "p1"}, {200, TSP_ACCEPT, "p2"}, {300, TSP_REFUSE, "p3"}};
    double s;
    EXPECT_EQ(run_election(&s), SLAVE);
    EXPECT_LT(s, 2.9);  // at once, not at the 3-second deadline
    EXPECT_EQ(host_count, 0);
}

TEST_F(Election, AStaleQuitIsDiscardedAFreshOneEndsIt)
{
    peer_send(v.p, make_packet(TSP_QUIT, 7, "boss"), daemon_addr);
    usleep(50000);
    double s;
    EXPECT_EQ(run_election(&s), MASTER);

    v.stop = true;
    v.worker.join();
    v.stop = false;
    v.script = {{200, TSP_QUIT, "boss"}};
    v.received.clear();
    EXPECT_EQ(run_election(&s), SLAVE);
    EXPECT_LT(s, 2.9);  // at once, not at the 3-second deadline
}

TEST_F(Election, ATrustedMasterEndsItAtOnce)
{
    v.script = {{100, TSP_MASTERUP, "other"}};
    double s;
    EXPECT_EQ(run_election(&s), SLAVE);
    EXPECT_LT(s, 2.9);  // at once, not at the 3-second deadline
    EXPECT_EQ(v.count(TSP_QUIT), 0);
}

TEST_F(Election, ARivalIsRefusedAndTheDeadlineStays)
{
    v.script = {{1500, TSP_ELECTION, "rival"}};
    double s;
    EXPECT_EQ(run_election(&s), MASTER);
    EXPECT_EQ(v.count(TSP_REFUSE), 1);
    EXPECT_NE(find_host("rival"), nullptr);
    // The candidate decides about 1.5 s after the rival asked; a deadline
    // moved by the rival would lie at least 3 s after it, however late the
    // rival's packet was sent.
    ASSERT_EQ(v.sent_at.size(), 1u);
    EXPECT_LT(std::chrono::duration<double>(ended - v.sent_at[0]).count(), 2.9);
}

TEST_F(Election, AnUntrustedMasterIsSuppressedFourTimes)
{
    static trusted_host only_self = {nullptr, "self"};
    trusted_hosts = &only_self;
    master_capable = 1;
    v.on_election = {0, TSP_MASTERUP, "mallory"};
    double s;
    EXPECT_EQ(run_election(&s), SLAVE);
    // Four suppressions, each followed by a new broadcast; the fifth
    // announcement ends the election.
    EXPECT_EQ(v.count(TSP_ELECTION), 5);
    EXPECT_EQ(v.count(TSP_QUIT), 4);
    EXPECT_EQ(find_host("mallory"), nullptr);
    EXPECT_EQ(host_count, 0);
}

}  // namespace
