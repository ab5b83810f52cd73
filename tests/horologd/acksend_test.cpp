// Acknowledged send: attempts and their waits, stale answers, next_seq, on a
// real loopback socket with a scripted peer.
#include "acksend.h"

#include "fakes.h"
#include "loopback.h"
#include "readmsg.h"

#include <atomic>
#include <poll.h>
#include <string>
#include <thread>

namespace
{

const timeval ZERO = {0, 0};

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double now_seconds()
{
    return monotonic_seconds();
}

// A request as the peer received it, with the kernel's arrival time.
struct arrival {
    tsp_packet msg;
    double at;  // seconds
};

class Acksend : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    peer p;

    void SetUp() override
    {
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        daemon_addr = setup_daemon_socket(MASTER);
        p = make_peer("127.0.0.2");
        while (readmsg(TSP_ANY, nullptr, &ZERO, nullptr) != nullptr) {
        }
        next_seq = 100;
    }

    void TearDown() override
    {
        close(p.fd);
        close(tsp_socket);
    }

    // Every request waiting at the peer, with no arrival time.
    std::vector<arrival> arrivals()
    {
        std::vector<arrival> got;
        for (const tsp_packet &m : peer_receive_all(p))
            got.push_back({m, 0});
        return got;
    }

    // Runs fn while a listener thread records every request reaching the
    // peer with its arrival time on the monotonic clock.
    template <typename F> std::vector<arrival> listen_during(F fn)
    {
        std::vector<arrival> got;
        std::atomic<bool> done{false};
        std::thread listener([&] {
            while (!done) {
                pollfd pfd = {p.fd, POLLIN, 0};
                if (poll(&pfd, 1, 20) <= 0)
                    continue;
                arrival a;
                std::memset(&a, 0, sizeof a);
                if (recv(p.fd, &a.msg, sizeof a.msg, 0) < 0)
                    continue;
                a.at = monotonic_seconds();
                to_host_order(&a.msg);
                got.push_back(a);
            }
        });
        fn();
        done = true;
        listener.join();
        return got;
    }

    void answer(int type, uint16_t seq, const char *name = "peer")
    {
        peer_send(p, make_packet(type, seq, name), daemon_addr);
    }
};

tsp_packet request(int type)
{
    return make_packet(type, 0, "self");
}

TEST_F(Acksend, ASilentHostGetsFiveAttemptsWithDoublingWaits)
{
    tsp_packet m = request(TSP_MASTERREQ);
    double start = now_seconds();
    std::vector<arrival> got =
        listen_during([&] { EXPECT_EQ(nullptr, acksend(&m, &p.addr, "peer", TSP_MASTERACK, nullptr, 0)); });
    double took = now_seconds() - start;
    ASSERT_EQ(5u, got.size());
    // Attempt i is sent no earlier than the waits before it allow; an arrival seen late
    // by the listener may shorten the next gap, so the lower bound counts from the start.
    const double waits[] = {0.2, 0.4, 0.8, 1.6};
    double earliest = start;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(TSP_MASTERREQ, got[i].msg.type);
        EXPECT_EQ(100, got[i].msg.seq);
        EXPECT_EQ(TSP_VERSION, got[i].msg.version);
        EXPECT_STREQ("self", got[i].msg.name);
        if (i > 0) {
            earliest += waits[i - 1];
            EXPECT_GE(got[i].at, earliest - 0.005) << "attempt " << i;
            EXPECT_LT(got[i].at - got[i - 1].at, waits[i - 1] + 0.4) << "attempt " << i;
        }
    }
    EXPECT_GE(took, 6.2 - 0.01);
    EXPECT_EQ(101, next_seq);
}

TEST_F(Acksend, AHostThatFailedBeforeGetsOneAttempt)
{
    tsp_packet m = request(TSP_SETTIME);
    double start = now_seconds();
    EXPECT_EQ(nullptr, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 2));
    double took = now_seconds() - start;
    EXPECT_EQ(1u, arrivals().size());
    EXPECT_GE(took, 0.2 - 0.01);
    EXPECT_LT(took, 0.6);
}

TEST_F(Acksend, AStaleAnswerIsHeldWhileTheRightOneIsAwaited)
{
    answer(TSP_ACK, 99);
    answer(TSP_ACK, 100);
    tsp_packet m = request(TSP_ADJTIME);
    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    tracing = 1;
    tsp_packet *a = acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 0);
    std::fclose(trace_file);
    trace_file = nullptr;
    tracing = 0;
    std::string t(buf, len);
    std::free(buf);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(100, a->seq);
    EXPECT_EQ(1u, arrivals().size());  // no resend while the stale one was at hand
    EXPECT_NE(std::string::npos, t.find("acksend: to peer: ADJTIME 1 100    (0,0) 127.0.0.2 ")) << t;
    EXPECT_NE(std::string::npos, t.find("acksend: seq # 99!=100\n")) << t;
}

TEST_F(Acksend, OnlyStaleAnswersMeanNoAnswer)
{
    // Two stale answers, then silence: the request is sent again only after
    // a pass without any answer, and nothing counts as acknowledged.
    answer(TSP_ACK, 98);
    answer(TSP_ACK, 99);
    tsp_packet m = request(TSP_QUIT);
    EXPECT_EQ(nullptr, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 0));
    EXPECT_EQ(3u, arrivals().size());

    answer(TSP_ACK, 42);
    tsp_packet q = request(TSP_QUIT);
    EXPECT_EQ(nullptr, acksend(&q, &p.addr, "peer", TSP_ACK, nullptr, 1));
    EXPECT_EQ(1u, arrivals().size());
}

TEST_F(Acksend, AnswersFromOtherHostsOrOfOtherTypesDoNotCount)
{
    answer(TSP_ACK, 100, "stranger");
    answer(TSP_MASTERACK, 100);
    tsp_packet m = request(TSP_QUIT);
    EXPECT_EQ(nullptr, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 1));
}

TEST_F(Acksend, NextSeqWrapsAndThePacketStaysInNetworkOrder)
{
    next_seq = 65535;
    answer(TSP_ACK, 65535);
    tsp_packet m = request(TSP_ADJTIME);
    m.time.tv_sec = 1;
    m.time.tv_usec = 2;
    ASSERT_NE(nullptr, acksend(&m, &p.addr, nullptr, TSP_ACK, nullptr, 0));
    EXPECT_EQ(0, next_seq);
    EXPECT_EQ(htons(65535), m.seq);
    EXPECT_EQ(static_cast<int32_t>(htonl(1)), m.time.tv_sec);
    EXPECT_EQ(static_cast<int32_t>(htonl(2)), m.time.tv_usec);
    EXPECT_EQ(TSP_VERSION, m.version);
}

TEST_F(Acksend, ASendFailureEndsAtOnceWithAReport)
{
    sockaddr_in nowhere = p.addr;
    nowhere.sin_port = 0;  // the system refuses to send to port 0
    tsp_packet m = request(TSP_QUIT);
    EXPECT_EQ(nullptr, acksend(&m, &nowhere, "peer", TSP_ACK, nullptr, 0));
    ASSERT_EQ(1u, fake_log_lines.size());
    EXPECT_EQ(0u, fake_log_lines[0].find(std::to_string(LOG_ERR) + " acksend 1: sendto 127.0.0.2: "))
        << fake_log_lines[0];
    EXPECT_EQ(101, next_seq);
}

TEST_F(Acksend, SendSimpleSendsABarePacket)
{
    send_simple(TSP_MASTERUP, 7, &p.addr);
    std::vector<arrival> got = arrivals();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(TSP_MASTERUP, got[0].msg.type);
    EXPECT_EQ(7, got[0].msg.seq);
    EXPECT_STREQ("self", got[0].msg.name);
    EXPECT_EQ(0, got[0].msg.time.tv_sec);
    EXPECT_EQ(0, got[0].msg.time.tv_usec);
}

TEST_F(Acksend, LongOwnNamesAreCutTo63Characters)
{
    std::string long_name(64, 'L');
    std::strcpy(own_hostname, long_name.c_str());
    send_simple(TSP_MASTERUP, 1, &p.addr);
    std::vector<arrival> got = arrivals();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::string(63, 'L'), got[0].msg.name);
    // Its own broadcast coming back is still recognised as its own.
    peer_send(p, got[0].msg, daemon_addr);
    EXPECT_EQ(nullptr, readmsg(TSP_MASTERUP, nullptr, &ZERO, nullptr));
}

}  // namespace
