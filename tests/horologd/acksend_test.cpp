// Acknowledged send: attempts and their waits, stale answers, next_seq, on a
// real loopback socket with a scripted peer.
#include "acksend.h"

#include "fakes.h"
#include "loopback.h"
#include "readmsg.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>

namespace
{

const timeval ZERO = {0, 0};

// The time of day in seconds: the clock readmsg's deadlines and the peer
// socket's arrival stamps both use.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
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
        // The kernel stamps each datagram the peer receives, so that the
        // gaps between attempts do not depend on when the test reads them.
        int on = 1;
        setsockopt(p.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        while (readmsg(TSP_ANY, nullptr, &ZERO, nullptr) != nullptr) {
        }
        next_seq = 100;
    }

    void TearDown() override
    {
        close(p.fd);
        close(tsp_socket);
    }

    // Reads one datagram waiting at the peer into *a with its arrival
    // stamp (0 when it has none). Returns 0 when nothing is waiting.
    int receive_stamped(arrival *a)
    {
        std::memset(a, 0, sizeof *a);
        iovec iov = {&a->msg, sizeof a->msg};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (recvmsg(p.fd, &mh, MSG_DONTWAIT) < 0)
            return 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                a->at = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
            }
        }
        return 1;
    }

    // The system starts stamping arriving datagrams a moment after the
    // first socket asks for it; until then a datagram is stamped when it is
    // read. Returns 1 once a datagram the peer sends itself is stamped on
    // arrival.
    int arrival_stamps_on()
    {
        for (int i = 0; i < 200; i++) {
            sendto(p.fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&p.addr), sizeof p.addr);
            double sent = now_seconds();
            usleep(20000);
            arrival a;
            int got = receive_stamped(&a);
            if (got && a.at > 0 && a.at < sent + 0.01)
                return 1;
        }
        return 0;
    }

    // Every request waiting at the peer, with its arrival time.
    std::vector<arrival> arrivals()
    {
        std::vector<arrival> got;
        arrival a;
        while (receive_stamped(&a)) {
            to_host_order(&a.msg);
            got.push_back(a);
        }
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
    ASSERT_EQ(1, arrival_stamps_on());
    tsp_packet m = request(TSP_MASTERREQ);
    double start = now_seconds();
    EXPECT_EQ(nullptr, acksend(&m, &p.addr, "peer", TSP_MASTERACK, nullptr, 0));
    double end = now_seconds();
    std::vector<arrival> got = arrivals();
    ASSERT_EQ(5u, got.size());
    // Each attempt goes out when the wait after the one before has run out:
    // a gap is that wait plus however late the daemon was woken.
    const double waits[] = {0.2, 0.4, 0.8, 1.6, 3.2};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(TSP_MASTERREQ, got[i].msg.type);
        EXPECT_EQ(100, got[i].msg.seq);
        EXPECT_EQ(TSP_VERSION, got[i].msg.version);
        EXPECT_STREQ("self", got[i].msg.name);
        ASSERT_GT(got[i].at, 0) << "attempt " << i << " has no arrival time";
        if (i > 0) {
            double gap = got[i].at - got[i - 1].at;
            EXPECT_GE(gap, waits[i - 1] - 0.005) << "attempt " << i;
            EXPECT_LT(gap, waits[i - 1] + 0.4) << "attempt " << i;
        }
    }
    EXPECT_GE(got[0].at, start);
    // After the last attempt it still waits the full 3.2 s before giving up.
    EXPECT_GE(end - got[4].at, waits[4] - 0.005);
    EXPECT_GE(end - start, 6.2 - 0.01);
    EXPECT_EQ(101, next_seq);
}

TEST_F(Acksend, AHostThatFailedBeforeGetsOneAttempt)
{
    ASSERT_EQ(1, arrival_stamps_on());
    tsp_packet m = request(TSP_SETTIME);
    double start = now_seconds();
    EXPECT_EQ(nullptr, acksend(&m, &p.addr, "peer", TSP_ACK, nullptr, 2));
    double end = now_seconds();
    std::vector<arrival> got = arrivals();
    ASSERT_EQ(1u, got.size());
    EXPECT_GE(end - got[0].at, 0.2 - 0.005);
    EXPECT_LT(end - start, 0.6);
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
    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    tracing = 1;
    errno = 0;
    EXPECT_EQ(nullptr, acksend(&m, &nowhere, "peer", TSP_ACK, nullptr, 0));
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
    EXPECT_EQ(nullptr, readmsg(TSP_MASTERUP, nullptr, &ZERO, nullptr));
}

}  // namespace
