// Tests of the election: a candidate on the fake network with scripted
// voters that answer on the fake clock.
#include "candidate.h"

#include "fakes.h"
#include "hosttable.h"
#include "loopback.h"

#include <string>
#include <vector>

namespace
{

// One packet a voter sends, `after_ms` after the candidate's ELECTION.
struct vote {
    int after_ms;
    int type;
    const char *name;
};

// Scripted voters at one address: when the first ELECTION reaches them they
// schedule their packets, they answer every ELECTION when on_election has a
// type, acknowledge the refusal of a rival, and note the types they received.
struct voters : answering_peer {
    std::vector<vote> script;
    // Sent in answer to every ELECTION received, when its type is non-zero.
    vote on_election{0, 0, nullptr};
    std::vector<timeval> sent_at;  // when each scripted packet arrives
    bool scripted = false;

    void answer(const tsp_packet &m) override
    {
        if (m.type == TSP_ELECTION && !scripted) {
            scripted = true;
            for (const vote &v : script) {
                peer_send(p, make_packet(v.type, 1, v.name), daemon_addr, TSP_PACKET_SIZE, v.after_ms / 1000.0);
                sent_at.push_back(fake_inbox.back().at);
            }
        }
        if (m.type == TSP_ELECTION && on_election.type != 0)
            peer_send(p, make_packet(on_election.type, 1, on_election.name), daemon_addr);
        // Only the rival is ever sent a request here.
        if (m.type == TSP_REFUSE)
            peer_send(p, make_packet(TSP_ACK, m.seq, "rival"), daemon_addr);
    }
};

class Election : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    voters v;
    timeval ended;  // when the last election returned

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
        trusted_hosts = saved_trusted;
        master_capable = saved_capable;
    }
    int run_election(double *seconds)
    {
        v.start();
        timeval t0 = fake_now;
        restart_status abandoned;
        int result = election(&loopback_net, &abandoned);
        EXPECT_EQ(abandoned.code, 0);
        ended = fake_now;
        *seconds = fake_seconds_since(&t0);
        return result;
    }
};

TEST_F(Election, SilenceMakesAMaster)
{
    double s;
    EXPECT_EQ(run_election(&s), MASTER);
    // One 3-second window; a second one would end after 6 s.
    EXPECT_NEAR(s, 3.0, 1e-6);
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
    EXPECT_NEAR(s, 0.3, 1e-6);  // at once, not at the 3-second deadline
    EXPECT_EQ(host_count, 0);
}

TEST_F(Election, AStaleQuitIsDiscardedAFreshOneEndsIt)
{
    peer_send(v.p, make_packet(TSP_QUIT, 7, "boss"), daemon_addr);
    fake_advance(0.05);
    double s;
    EXPECT_EQ(run_election(&s), MASTER);

    v.scripted = false;
    v.script = {{200, TSP_QUIT, "boss"}};
    v.received.clear();
    EXPECT_EQ(run_election(&s), SLAVE);
    EXPECT_NEAR(s, 0.2, 1e-6);  // at once, not at the 3-second deadline
}

TEST_F(Election, ATrustedMasterEndsItAtOnce)
{
    v.script = {{100, TSP_MASTERUP, "other"}};
    double s;
    EXPECT_EQ(run_election(&s), SLAVE);
    EXPECT_NEAR(s, 0.1, 1e-6);  // at once, not at the 3-second deadline
    EXPECT_EQ(v.count(TSP_QUIT), 0);
}

TEST_F(Election, ARivalIsRefusedAndTheDeadlineStays)
{
    v.script = {{1500, TSP_ELECTION, "rival"}};
    double s;
    EXPECT_EQ(run_election(&s), MASTER);
    EXPECT_EQ(v.count(TSP_REFUSE), 1);
    EXPECT_NE(find_host("rival"), nullptr);
    // The candidate decides 3 s after its ELECTION, 1.5 s after the rival
    // asked; a deadline moved by the rival would lie 3 s after that.
    ASSERT_EQ(v.sent_at.size(), 1u);
    EXPECT_NEAR(s, 3.0, 1e-6);
    EXPECT_NEAR(fake_seconds_since(&v.sent_at[0]), 1.5, 1e-6);
}

TEST_F(Election, AnUntrustedMasterIsSuppressedFourTimes)
{
    static trusted_host only_self = {nullptr, "self", 0, {}};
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
