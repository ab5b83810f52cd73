// Acknowledged send: attempts and their waits, stale answers, next_seq, on
// the fake network and its fake clock, so that the schedule is exact.
#include "acksend.h"

#include "fakes.h"
#include "loopback.h"
#include "send.h"
#include "trace.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

const timeval ZERO = {0, 0};

// A request as the peer received it, with the fake time it was sent at.
struct arrival {
    tsp_packet msg;
    double at;  // seconds since the test began
};

class Acksend : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    peer p;
    timeval start;

    void SetUp() override
    {
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        daemon_addr = setup_daemon_socket(MASTER);
        p = make_peer("127.0.0.2");
        while (read_packet(TSP_ANY, nullptr, &ZERO, nullptr) != nullptr) {
        }
        next_seq = 100;
        start = fake_now;
    }

    // Every request sent to the peer, with its time.
    std::vector<arrival> arrivals()
    {
        std::vector<arrival> got;
        std::vector<fake_datagram> rest;
        for (const fake_datagram &d : fake_outbox) {
            if (sent_to(d, p.addr)) {
                double at = static_cast<double>(d.at.tv_sec - start.tv_sec) + (d.at.tv_usec - start.tv_usec) / 1e6;
                got.push_back({decoded(d), at});
            } else {
                rest.push_back(d);
            }
        }
        fake_outbox = rest;
        return got;
    }

    void answer(int type, uint16_t seq, const char *name = "peer", double after = 0)
    {
        peer_send(p, make_packet(type, seq, name), daemon_addr, TSP_PACKET_SIZE, after);
    }
};

tsp_packet request(int type)
{
    return make_packet(type, 0, "self");
}

TEST_F(Acksend, ASilentHostGetsFiveAttemptsWithDoublingWaits)
{
    tsp_packet m = request(TSP_MASTERREQ);
    EXPECT_EQ(0, acksend(&m, &p.addr, "peer", TSP_MASTERACK, nullptr, 0, nullptr));
    double end = fake_seconds_since(&start);
    std::vector<arrival> got = arrivals();
    ASSERT_EQ(5u, got.size());
    // Each attempt goes out when the wait after the one before has run out.
    const double sent_at[] = {0, 0.2, 0.6, 1.4, 3.0};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(TSP_MASTERREQ, got[i].msg.type);
        EXPECT_EQ(100, got[i].msg.seq);
        EXPECT_EQ(TSP_VERSION, got[i].msg.version);
        EXPECT_STREQ("self", got[i].msg.name);
        EXPECT_NEAR(sent_at[i], got[i].at, 1e-6) << "attempt " << i;
    }
    // After the last attempt it still waits the full 3.2 s before giving up.
    EXPECT_NEAR(6.2, end, 1e-6);
    EXPECT_EQ(101, next_seq);
}

TEST_F(Acksend, AnAnswerToALaterAttemptEndsTheWaitWhenItComes)
{
    // The host answers the third attempt 50 ms after it went out.
    fake_on_send = [&](const fake_datagram &d) {
        tsp_packet m = decoded(d);
        if (sent_to(d, p.addr) && fake_seconds_since(&start) > 0.5)
            answer(TSP_ACK, m.seq, "peer", 0.05);
    };
    tsp_packet m = request(TSP_QUIT);
    tsp_received a;
    ASSERT_EQ(1, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 0, &a));
    EXPECT_EQ(100, a.msg.seq);
    EXPECT_STREQ("peer", a.msg.name);
    EXPECT_EQ(p.addr.sin_port, a.from.sin_port);
    EXPECT_NEAR(0.65, fake_seconds_since(&start), 1e-6);
    EXPECT_EQ(3u, arrivals().size());
}

TEST_F(Acksend, AHostThatFailedBeforeGetsOneAttempt)
{
    tsp_packet m = request(TSP_SETTIME);
    EXPECT_EQ(0, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 2, nullptr));
    std::vector<arrival> got = arrivals();
    ASSERT_EQ(1u, got.size());
    EXPECT_NEAR(0.2, fake_seconds_since(&start), 1e-6);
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
    tsp_received a;
    int answered = acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 0, &a);
    std::fclose(trace_file);
    trace_file = nullptr;
    tracing = 0;
    std::string t(buf, len);
    std::free(buf);
    ASSERT_EQ(1, answered);
    EXPECT_EQ(100, a.msg.seq);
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
    EXPECT_EQ(0, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 0, nullptr));
    EXPECT_EQ(3u, arrivals().size());

    answer(TSP_ACK, 42);
    tsp_packet q = request(TSP_QUIT);
    EXPECT_EQ(0, acksend(&q, &p.addr, "peer", TSP_ACK, nullptr, 1, nullptr));
    EXPECT_EQ(1u, arrivals().size());
}

TEST_F(Acksend, AnswersFromOtherHostsOrOfOtherTypesDoNotCount)
{
    answer(TSP_ACK, 100, "stranger");
    answer(TSP_MASTERACK, 100);
    tsp_packet m = request(TSP_QUIT);
    EXPECT_EQ(0, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 1, nullptr));
}

TEST_F(Acksend, NextSeqWrapsAndThePacketStaysInHostOrder)
{
    next_seq = 65535;
    answer(TSP_ACK, 65535);
    tsp_packet m = request(TSP_ADJTIME);
    m.time.tv_sec = 1;
    m.time.tv_usec = 2;
    ASSERT_EQ(1, acksend(&m, &p.addr, nullptr, TSP_ACK, nullptr, 0, nullptr));
    EXPECT_EQ(0, next_seq);
    EXPECT_EQ(65535, m.seq);
    EXPECT_EQ(1, m.time.tv_sec);
    EXPECT_EQ(2, m.time.tv_usec);
    EXPECT_EQ(TSP_VERSION, m.version);
    // On the wire: seq and both time words most significant byte first.
    std::vector<fake_datagram> sent = fake_outbox;
    ASSERT_EQ(1u, sent.size());
    const uint8_t wire[] = {TSP_ADJTIME, 1, 0xff, 0xff, 0, 0, 0, 1, 0, 0, 0, 2, 's', 'e', 'l', 'f', 0};
    EXPECT_EQ(0, std::memcmp(wire, sent[0].bytes.data(), sizeof wire));
}

TEST_F(Acksend, ASendFailureEndsAtOnceWithAReport)
{
    sockaddr_in nowhere = p.addr;
    fake_send_errno = EINVAL;
    tsp_packet m = request(TSP_QUIT);
    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    tracing = 1;
    errno = 0;
    EXPECT_EQ(0, acksend(&m, &nowhere, "peer", TSP_ACK, nullptr, 0, nullptr));
    int err = errno;
    std::fclose(trace_file);
    trace_file = nullptr;
    tracing = 0;
    std::string t(buf, len);
    std::free(buf);
    ASSERT_EQ(1u, fake_log_lines.size());
    EXPECT_EQ(std::to_string(LOG_ERR) + " acksend 1: sendto 127.0.0.2: " + std::strerror(err), fake_log_lines[0]);
    // The trace gets the error number, and no newline.
    const std::string tail = "acksend 1: sendto 127.0.0.2: " + std::to_string(err);
    ASSERT_GE(t.size(), tail.size()) << t;
    EXPECT_EQ(tail, t.substr(t.size() - tail.size())) << t;
    EXPECT_NE(0, err);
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
    EXPECT_EQ(nullptr, read_packet(TSP_MASTERUP, nullptr, &ZERO, nullptr));
}

}  // namespace
