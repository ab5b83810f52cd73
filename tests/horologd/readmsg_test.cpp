// Reception: drop rules, acknowledgements, queue and duplicates, on a real
// loopback socket with a scripted peer.
#include "readmsg.h"

#include "fakes.h"
#include "loopback.h"

#include <string>

namespace
{

const timeval ZERO = {0, 0};
const timeval SHORT = {0, 300000};

class Readmsg : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    peer p;

    void SetUp() override
    {
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        daemon_addr = setup_daemon_socket(SLAVE);
        p = make_peer("127.0.0.2");
        ASSERT_GE(tsp_socket, 0);
        ASSERT_GE(p.fd, 0);
        // Whatever an earlier test left queued goes now.
        while (readmsg(TSP_ANY, nullptr, &ZERO, nullptr) != nullptr) {
        }
    }

    void TearDown() override
    {
        if (trace_file != nullptr)
            std::fclose(trace_file);
        trace_file = nullptr;
        tracing = 0;
        close(p.fd);
        close(tsp_socket);
    }

    void send(int type, uint16_t seq, const char *name = "peer")
    {
        peer_send(p, make_packet(type, seq, name), daemon_addr);
    }
};

// Expected acknowledgement of each type by each acknowledger (0: none).
int expected_ack(int status, int type)
{
    switch (status) {
    case MASTER:
        if (type == TSP_QUIT || type == TSP_TRACEON || type == TSP_TRACEOFF || type == TSP_MSITEREQ)
            return TSP_ACK;
        if (type == TSP_MASTERREQ || type == TSP_RESOLVE)
            return TSP_MASTERACK;
        return 0;
    case SLAVE:
        if (type == TSP_ADJTIME || type == TSP_SETTIME || type == TSP_ACCEPT || type == TSP_REFUSE ||
            type == TSP_QUIT || type == TSP_TRACEON || type == TSP_TRACEOFF)
            return TSP_ACK;
        return 0;
    default:
        if (type == TSP_QUIT || type == TSP_TRACEON || type == TSP_TRACEOFF)
            return TSP_ACK;
        return 0;
    }
}

TEST_F(Readmsg, AcknowledgesByTheStatusOfTheSendersNet)
{
    const int statuses[] = {MASTER, SLAVE, NOMASTER, IGNORE};
    for (int status : statuses) {
        loopback_net.status = status;
        for (int type = 1; type < TSP_TYPE_COUNT; type++) {
            send(type, static_cast<uint16_t>(1000 + type));
            tsp_packet *m = readmsg(type, "peer", &SHORT, nullptr);
            ASSERT_NE(nullptr, m) << "status " << status << " type " << type;
            EXPECT_EQ(&loopback_net, msg_from_net);
            std::vector<tsp_packet> acks = peer_receive_all(p);
            int want = expected_ack(status, type);
            if (want == 0) {
                EXPECT_TRUE(acks.empty()) << "status " << status << " type " << type;
                continue;
            }
            ASSERT_EQ(1u, acks.size()) << "status " << status << " type " << type;
            EXPECT_EQ(want, acks[0].type);
            EXPECT_EQ(1000 + type, acks[0].seq);
            EXPECT_EQ(TSP_VERSION, acks[0].version);
            EXPECT_STREQ("self", acks[0].name);
        }
    }
}

// Runs fn with tracing into memory and returns the trace.
template <typename F> std::string traced(F fn)
{
    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    tracing = 1;
    fn();
    std::fclose(trace_file);
    trace_file = nullptr;
    tracing = 0;
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST_F(Readmsg, TracesTheAcknowledgerPrefix)
{
    struct prefix_case {
        int status, type;
        const char *prefix;
    };
    const prefix_case cases[] = {
        {MASTER, TSP_MASTERREQ, "Masterack: MASTERREQ"}, {MASTER, TSP_ELECTION, "Masterack: no ack: ELECTION"},
        {SLAVE, TSP_ADJTIME, "Slaveack: ADJTIME"},       {SLAVE, TSP_MASTERUP, "Slaveack: no ack: MASTERUP"},
        {IGNORE, TSP_QUIT, "Ignoreack: QUIT"},           {NOMASTER, TSP_ACCEPT, "Ignoreack: no ack: ACCEPT"},
    };
    for (const prefix_case &c : cases) {
        loopback_net.status = c.status;
        send(c.type, 5);
        std::string t = traced([&] { ASSERT_NE(nullptr, readmsg(c.type, nullptr, &SHORT, nullptr)); });
        EXPECT_NE(std::string::npos, t.find(c.prefix)) << t;
        EXPECT_NE(std::string::npos,
                  t.find("readmsg: looking for " + std::string(tsp_type_name(c.type)) + " from ANY, ANYNET\n"))
            << t;
        peer_receive_all(p);
    }
}

TEST_F(Readmsg, DropsNewerVersionsAndAcceptsZeroAndOne)
{
    tsp_packet v2 = make_packet(TSP_MASTERUP, 1, "peer");
    v2.version = 2;
    peer_send(p, v2, daemon_addr);
    tsp_packet v0 = make_packet(TSP_MASTERUP, 2, "peer");
    v0.version = 0;
    peer_send(p, v0, daemon_addr);
    send(TSP_MASTERUP, 3);
    std::string t = traced([&] {
        tsp_packet *m = readmsg(TSP_MASTERUP, nullptr, &SHORT, nullptr);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(2, m->seq);
        m = readmsg(TSP_MASTERUP, nullptr, &SHORT, nullptr);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(3, m->seq);
    });
    EXPECT_NE(std::string::npos, t.find("readmsg: version mismatch\n"));
}

TEST_F(Readmsg, SendersOutsideEveryNetAreHeardOnlyForControlTypes)
{
    peer outside = make_peer("127.0.1.5");
    ASSERT_GE(outside.fd, 0);
    const int kept[] = {TSP_TRACEON, TSP_TRACEOFF, TSP_MSITE, TSP_TEST, TSP_SETDATE};
    const int dropped[] = {TSP_ADJTIME, TSP_QUIT, TSP_MASTERREQ, TSP_LOOP};
    for (int type : dropped)
        peer_send(outside, make_packet(type, 1, "far"), daemon_addr);
    for (int type : kept)
        peer_send(outside, make_packet(type, 2, "far"), daemon_addr);
    std::string t = traced([&] {
        for (int type : kept) {
            tsp_packet *m = readmsg(TSP_ANY, nullptr, &SHORT, nullptr);
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(type, m->type);
            EXPECT_EQ(nullptr, msg_from_net);
        }
        EXPECT_EQ(nullptr, readmsg(TSP_ANY, nullptr, &ZERO, nullptr));
    });
    EXPECT_NE(std::string::npos, t.find("readmsg: discard null net ADJTIME"));
    // TRACEON and TRACEOFF were acknowledged by the no-net rules.
    std::vector<tsp_packet> acks = peer_receive_all(outside);
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(TSP_ACK, acks[0].type);
    EXPECT_EQ(TSP_ACK, acks[1].type);
    close(outside.fd);
}

TEST_F(Readmsg, OwnNameIsDroppedExceptForControlTypesAndLoop)
{
    for (int type = 1; type < TSP_TYPE_COUNT; type++) {
        send(type, 1, "self");
        send(TSP_DATE, 2, "peer");  // a marker nobody acknowledges
        tsp_packet *m = readmsg(TSP_ANY, nullptr, &SHORT, nullptr);
        ASSERT_NE(nullptr, m);
        bool kept = type == TSP_SETDATE || type == TSP_TEST || type == TSP_MSITE || type == TSP_TRACEON ||
                    type == TSP_TRACEOFF || type == TSP_LOOP;
        if (kept) {
            EXPECT_EQ(type, m->type);
            ASSERT_NE(nullptr, readmsg(TSP_DATE, nullptr, &SHORT, nullptr));
        } else {
            EXPECT_EQ(TSP_DATE, m->type) << "type " << type;
        }
        peer_receive_all(p);
    }
}

TEST_F(Readmsg, ReceivedNamesAreBoundedAndShortDatagramsZeroPadded)
{
    tsp_packet m = make_packet(TSP_MASTERUP, 1, "");
    std::memset(m.name, 'n', sizeof m.name);
    peer_send(p, m, daemon_addr);
    tsp_packet *got = readmsg(TSP_MASTERUP, nullptr, &SHORT, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(std::string(TSP_NAME_SIZE - 1, 'n'), got->name);

    tsp_packet s = make_packet(TSP_SETTIME, 0x0102, "");
    s.time.tv_sec = 0;
    peer_send(p, s, daemon_addr, 4);
    got = readmsg(TSP_SETTIME, nullptr, &SHORT, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0x0102, got->seq);
    EXPECT_STREQ("", got->name);
    EXPECT_EQ(0, got->time.tv_sec);
    EXPECT_EQ(0, got->time.tv_usec);
}

TEST_F(Readmsg, QueuedPacketsAreAcknowledgedOnceOnArrival)
{
    loopback_net.status = SLAVE;
    send(TSP_QUIT, 44);
    EXPECT_EQ(nullptr, readmsg(TSP_MASTERACK, nullptr, &SHORT, nullptr));
    std::vector<tsp_packet> acks = peer_receive_all(p);
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(44, acks[0].seq);
    tsp_packet *m = readmsg(TSP_QUIT, nullptr, &ZERO, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(44, m->seq);
    EXPECT_TRUE(peer_receive_all(p).empty());
}

TEST_F(Readmsg, MatchesNamesExactlyAndNetsByMask)
{
    send(TSP_MASTERUP, 1, "Peer");
    EXPECT_EQ(nullptr, readmsg(TSP_MASTERUP, "peer", &ZERO, nullptr));
    net_entry other = loopback_net;
    inet_pton(AF_INET, "10.0.0.0", &other.net);
    EXPECT_EQ(nullptr, readmsg(TSP_MASTERUP, "Peer", &ZERO, &other));
    tsp_packet *m = readmsg(TSP_MASTERUP, "Peer", &ZERO, &loopback_net);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(&loopback_net, msg_from_net);
    EXPECT_EQ(p.addr.sin_port, msg_from.sin_port);
}

TEST_F(Readmsg, DuplicatesFromOneSenderCollapseToTheNewest)
{
    loopback_net.status = MASTER;
    peer other = make_peer("127.0.0.3");
    send(TSP_SETTIME, 1);
    peer_send(other, make_packet(TSP_SETTIME, 9, "other"), daemon_addr);
    send(TSP_SETTIME, 2);
    send(TSP_SETTIME, 3);
    EXPECT_EQ(nullptr, readmsg(TSP_MASTERACK, nullptr, &SHORT, nullptr));
    std::string t = traced([&] {
        tsp_packet *m = readmsg(TSP_SETTIME, "peer", &ZERO, nullptr);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(3, m->seq);
    });
    size_t first = t.find("readmsg: found SETTIME 1 1 ");
    size_t second = t.find("\tdup readmsg: found SETTIME 1 2 ");
    size_t third = t.find("\tdup readmsg: found SETTIME 1 3 ");
    EXPECT_NE(std::string::npos, first) << t;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(std::string::npos, third);
    // The queue listing showed the oldest, the second, the count and the newest.
    EXPECT_NE(std::string::npos, t.find("queue:\tSETTIME 1 1 ")) << t;
    EXPECT_NE(std::string::npos, t.find("\t ...1 skipped\n\tSETTIME 1 3 ")) << t;
    // The other sender's packet stays.
    tsp_packet *m = readmsg(TSP_SETTIME, nullptr, &ZERO, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(9, m->seq);
    EXPECT_EQ(nullptr, readmsg(TSP_SETTIME, nullptr, &ZERO, nullptr));
    close(other.fd);
}

TEST_F(Readmsg, TheQueueFlushesWhenItPassesItsLimit)
{
    loopback_net.status = IGNORE;
    const timeval tick = {0, 1};
    // Queue DATE packets in batches the socket buffer holds until the count
    // is at the limit.
    while (queued_count() < MSG_QUEUE_LIMIT) {
        int batch = std::min(100, MSG_QUEUE_LIMIT - queued_count());
        for (int i = 0; i < batch; i++)
            send(TSP_DATE, static_cast<uint16_t>(i));
        while (readmsg(TSP_ACK, nullptr, &tick, nullptr) != nullptr) {
        }
    }
    EXPECT_EQ(MSG_QUEUE_LIMIT, queued_count());
    send(TSP_DATE, 7);
    std::string t = traced([&] { EXPECT_EQ(nullptr, readmsg(TSP_ACK, nullptr, &tick, nullptr)); });
    EXPECT_NE(std::string::npos, t.find("readmsg: discarding 3040 msgs\n")) << t.substr(0, 400);
    EXPECT_EQ(0, queued_count());
    EXPECT_EQ(nullptr, readmsg(TSP_DATE, nullptr, &ZERO, nullptr));
}

TEST_F(Readmsg, AZeroWaitWithNothingThereReturnsNone)
{
    EXPECT_EQ(nullptr, readmsg(TSP_ANY, nullptr, &ZERO, nullptr));
    EXPECT_EQ(nullptr, readmsg(TSP_ANY, nullptr, nullptr, nullptr));
}

}  // namespace
