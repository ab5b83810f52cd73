// Reception: drop rules, acknowledgements, queue, duplicates and deadlines,
// on the fake network with a scripted peer.
#include "readmsg.h"

#include "fakes.h"
#include "loopback.h"
#include "trace.h"

#include <string>

namespace
{

// Polls: takes what has already arrived or is queued and does not wait.
const timeval ZERO = {0, 0};
// Waits up to 300 ms, measured on the fake clock.
const timeval SHORT = {0, 300000};

// read_packet works on globals: the socket, the queue of packets that were read but not asked for,
// last_received and the trace. SetUp puts them in a known state, and the tests then send from a
// scripted peer, read as the daemon would, and look at the acknowledgements the peer got back.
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
        // The daemon starts with its net in the SLAVE state. Tests that need another state write
        // loopback_net.status before they send.
        daemon_addr = setup_daemon_socket(SLAVE);
        // This address is on the loopback net and is also one of this host's own, so the peer may
        // send TRACEON and TRACEOFF.
        p = make_peer("127.0.0.2");
        ASSERT_GE(tsp_socket, 0);
        ASSERT_GE(p.fd, 0);
        // Whatever an earlier test left queued goes now.
        while (read_packet(TSP_ANY, nullptr, &ZERO, nullptr) != nullptr) {
        }
    }

    void TearDown() override
    {
        // traced closes its own stream and clears the pointer, so this only acts on a trace that
        // is still open.
        if (trace_file != nullptr)
            std::fclose(trace_file);
        trace_file = nullptr;
        tracing = 0;
    }

    // Sends one packet from the peer on the daemon's net. It is not read, acknowledged or queued
    // until the next read_packet.
    void send(int type, uint16_t seq, const char *name = "peer")
    {
        peer_send(p, make_packet(type, seq, name), daemon_addr);
    }
};

// Expected acknowledgement of each type by each acknowledger (0: none).
int expected_ack(int status, int type)
{
    // A master answers MASTERREQ and RESOLVE with MASTERACK, and four other types with a plain
    // ACK. A slave acknowledges the orders a master gives it.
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
    // NOMASTER and IGNORE share these rules: only QUIT and the two trace switches are
    // acknowledged.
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
            // The sequence number differs for each type, so the check below proves that the
            // acknowledgement echoes the packet it belongs to.
            send(type, static_cast<uint16_t>(1000 + type));
            tsp_packet *m = read_packet(type, "peer", &SHORT, nullptr);
            ASSERT_NE(nullptr, m) << "status " << status << " type " << type;
            EXPECT_EQ(&loopback_net, last_received.net);
            // This also empties the peer's socket, so each turn of the loop counts only its own
            // acknowledgements.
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
    // An ASSERT that fails inside fn returns from the lambda alone, so the stream is still closed
    // and tracing switched off afterwards.
    fn();
    // The buffer and its length are valid only after a flush or close, so the stream is closed
    // before the string is built. The buffer then belongs to the caller and must be freed.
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
    // The word before the colon follows the status of the net: Masterack, Slaveack, and Ignoreack
    // for both other states. A type that is not acknowledged is traced with "no ack:" after it.
    const prefix_case cases[] = {
        {MASTER, TSP_MASTERREQ, "Masterack: MASTERREQ"}, {MASTER, TSP_ELECTION, "Masterack: no ack: ELECTION"},
        {SLAVE, TSP_ADJTIME, "Slaveack: ADJTIME"},       {SLAVE, TSP_MASTERUP, "Slaveack: no ack: MASTERUP"},
        {IGNORE, TSP_QUIT, "Ignoreack: QUIT"},           {NOMASTER, TSP_ACCEPT, "Ignoreack: no ack: ACCEPT"},
    };
    for (const prefix_case &c : cases) {
        loopback_net.status = c.status;
        send(c.type, 5);
        std::string t = traced([&] { ASSERT_NE(nullptr, read_packet(c.type, nullptr, &SHORT, nullptr)); });
        EXPECT_NE(std::string::npos, t.find(c.prefix)) << t;
        // A null name is traced as ANY and a null net as ANYNET.
        EXPECT_NE(std::string::npos,
                  t.find("readmsg: looking for " + std::string(tsp_type_name(c.type)) + " from ANY, ANYNET\n"))
            << t;
        peer_receive_all(p);
    }
}

TEST_F(Readmsg, DropsNewerVersionsAndAcceptsZeroAndOne)
{
    // The packet to be refused is sent first, so the first read has to pass over it before it can
    // return sequence number 2.
    tsp_packet v2 = make_packet(TSP_MASTERUP, 1, "peer");
    v2.version = 2;
    peer_send(p, v2, daemon_addr);
    tsp_packet v0 = make_packet(TSP_MASTERUP, 2, "peer");
    v0.version = 0;
    peer_send(p, v0, daemon_addr);
    send(TSP_MASTERUP, 3);
    std::string t = traced([&] {
        tsp_packet *m = read_packet(TSP_MASTERUP, nullptr, &SHORT, nullptr);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(2, m->seq);
        m = read_packet(TSP_MASTERUP, nullptr, &SHORT, nullptr);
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
    // These go out ahead of the kept ones, so the first read must discard all four before it finds
    // TRACEON.
    for (int type : dropped)
        peer_send(outside, make_packet(type, 1, "far"), daemon_addr);
    for (int type : kept)
        peer_send(outside, make_packet(type, 2, "far"), daemon_addr);
    std::string t = traced([&] {
        for (int type : kept) {
            tsp_packet *m = read_packet(TSP_ANY, nullptr, &SHORT, nullptr);
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(type, m->type);
            EXPECT_EQ(nullptr, last_received.net);
        }
        // Shows that nothing dropped was queued instead.
        EXPECT_EQ(nullptr, read_packet(TSP_ANY, nullptr, &ZERO, nullptr));
    });
    EXPECT_NE(std::string::npos, t.find("readmsg: discard null net ADJTIME"));
    // TRACEON and TRACEOFF were acknowledged by the no-net rules.
    std::vector<tsp_packet> acks = peer_receive_all(outside);
    // Five packets were kept but only two acknowledged: MSITE, TEST and SETDATE get no answer.
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(TSP_ACK, acks[0].type);
    EXPECT_EQ(TSP_ACK, acks[1].type);
}

TEST_F(Readmsg, OwnNameIsDroppedExceptForControlTypesAndLoop)
{
    for (int type = 1; type < TSP_TYPE_COUNT; type++) {
        // "self" is the daemon's own name, the one it puts in its acknowledgements.
        send(type, 1, "self");
        send(TSP_DATE, 2, "peer");  // a marker nobody acknowledges
        // The marker was sent second, so getting it here means that the packet before it was
        // dropped.
        tsp_packet *m = read_packet(TSP_ANY, nullptr, &SHORT, nullptr);
        ASSERT_NE(nullptr, m);
        bool kept = type == TSP_SETDATE || type == TSP_TEST || type == TSP_MSITE || type == TSP_TRACEON ||
                    type == TSP_TRACEOFF || type == TSP_LOOP;
        if (kept) {
            EXPECT_EQ(type, m->type);
            // The marker has to be taken out as well, or the next turn would find it instead of
            // its own packet.
            ASSERT_NE(nullptr, read_packet(TSP_DATE, nullptr, &SHORT, nullptr));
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
    uint8_t wire[TSP_PACKET_SIZE];
    tsp_encode(&m, wire);
    // The encoder ends the name with a NUL, so the field is overwritten after encoding, and the
    // raw bytes are delivered directly.
    std::memset(wire + 12, 'n', TSP_NAME_SIZE);  // no terminating NUL at all
    fake_deliver(tsp_socket, &p.addr, wire, sizeof wire);
    tsp_packet *got = read_packet(TSP_MASTERUP, nullptr, &SHORT, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(std::string(TSP_NAME_SIZE - 1, 'n'), got->name);

    // 13 bytes: the header, the time words and one byte of name.
    tsp_packet s = make_packet(TSP_SETTIME, 0x0102, "p");
    s.time = {0x01020304, 5};
    // The last argument cuts the datagram to its first 13 bytes: 12 of header and time words plus
    // the "p".
    peer_send(p, s, daemon_addr, 13);
    got = read_packet(TSP_SETTIME, nullptr, &SHORT, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0x0102, got->seq);
    EXPECT_STREQ("p", got->name);
    EXPECT_EQ(0x01020304, got->time.tv_sec);
    EXPECT_EQ(5, got->time.tv_usec);

    // Shorter than that, the name is empty: nothing names a host, dropped
    // without an acknowledgement.
    peer_receive_all(p);
    // At 12 bytes or fewer no byte of the name arrives. The net is in the SLAVE state, where a
    // SETTIME is normally acknowledged, so the empty result below does prove the drop.
    peer_send(p, s, daemon_addr, 12);
    peer_send(p, s, daemon_addr, 4);
    peer_send(p, s, daemon_addr, 0);
    EXPECT_EQ(nullptr, read_packet(TSP_ANY, nullptr, &SHORT, nullptr));
    EXPECT_TRUE(peer_receive_all(p).empty());
}

TEST_F(Readmsg, AnEmptyNameIsDroppedBeforeItIsAcknowledged)
{
    loopback_net.status = SLAVE;
    // QUIT would be acknowledged by a slave and SLAVEUP would not, so both paths are tried.
    send(TSP_QUIT, 1, "");
    send(TSP_SLAVEUP, 2, "");
    EXPECT_EQ(nullptr, read_packet(TSP_ANY, nullptr, &SHORT, nullptr));
    EXPECT_TRUE(peer_receive_all(p).empty());
    // The packets were dropped and not set aside for a later read.
    EXPECT_EQ(0, queued_count());
}

TEST_F(Readmsg, TraceSwitchesAreTakenOnlyFromThisHostsOwnAddresses)
{
    // 127.0.0.1 and 127.9.9.9 are loopback, 192.0.2.7 is this host's address
    // on a second net; 192.0.2.8 on that net and 198.51.100.1 outside every
    // net are others.
    net_entry second{};
    inet_pton(AF_INET, "192.0.2.0", &second.net);
    inet_pton(AF_INET, "255.255.255.0", &second.mask);
    inet_pton(AF_INET, "192.0.2.7", &second.my_addr);
    second.status = SLAVE;
    // Puts the second net on the daemon's list. It is a local variable, so it must be taken off
    // again before the test returns.
    loopback_net.next = &second;
    struct source_case {
        const char *addr;
        int taken;
    };
    const source_case cases[] = {
        {"127.0.0.1", 1}, {"127.9.9.9", 1}, {"192.0.2.7", 1}, {"192.0.2.8", 0}, {"198.51.100.1", 0},
    };
    for (const source_case &c : cases) {
        for (int type : {TSP_TRACEON, TSP_TRACEOFF}) {
            peer from = make_peer(c.addr);
            peer_send(from, make_packet(type, 9, "ctl"), daemon_addr);
            tsp_packet *m = read_packet(TSP_ANY, nullptr, &SHORT, nullptr);
            // A failed check here does not leave the test, so the unlinking after the loops is
            // still reached.
            EXPECT_EQ(c.taken, m != nullptr) << c.addr << " " << type;
            // Only a switch that is taken is acknowledged.
            EXPECT_EQ(static_cast<size_t>(c.taken), peer_receive_all(from).size()) << c.addr << " " << type;
        }
    }
    loopback_net.next = nullptr;
}

TEST_F(Readmsg, AStreamOfOtherDatagramsEndsTheWaitAtItsDeadline)
{
    // A datagram every millisecond for ten seconds, none of them the one
    // awaited: the 300 ms wait still ends after 300 ms.
    for (int i = 0; i < 10000; i++)
        peer_send(p, make_packet(TSP_DATE, static_cast<uint16_t>(i), "noise"), daemon_addr, TSP_PACKET_SIZE,
                  i / 1000.0);
    timeval start = fake_now;
    EXPECT_EQ(nullptr, read_packet(TSP_ACK, nullptr, &SHORT, nullptr));
    // The clock is the fake one, so the margin of 1.5 ms covers the steps between datagrams and
    // not the speed of the machine.
    EXPECT_NEAR(0.3, fake_seconds_since(&start), 0.0015);
    // One datagram per millisecond makes about 300 receives in 300 ms. A loop that received far
    // more often than packets arrive would go past this.
    EXPECT_LT(fake_receive_calls, 320);
    // A zero wait under the same stream takes what is waiting and returns.
    long calls = fake_receive_calls;
    EXPECT_EQ(nullptr, read_packet(TSP_ACK, nullptr, &ZERO, nullptr));
    // One receive may take a datagram that is due and a second may find nothing.
    EXPECT_LE(fake_receive_calls - calls, 2);
    // Thousands of datagrams are still due at later times and must not reach another test.
    fake_inbox.clear();
}

TEST_F(Readmsg, AZeroWaitTakesWhatIsWaitingUpToALimit)
{
    loopback_net.status = IGNORE;
    // The counts below are taken relative to this one.
    int queued = queued_count();
    // The awaited packet behind others that are already waiting is found.
    for (int i = 0; i < 5; i++)
        send(TSP_DATE, static_cast<uint16_t>(i));
    send(TSP_TEST, 77);
    tsp_packet *m = read_packet(TSP_TEST, nullptr, &ZERO, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(77, m->seq);
    // The five DATE packets passed over on the way to the TEST packet are kept in the queue.
    EXPECT_EQ(queued + 5, queued_count());
    // Of a thousand waiting, one call takes 256 and leaves the rest.
    for (int i = 0; i < 1000; i++)
        send(TSP_DATE, static_cast<uint16_t>(i));
    long calls = fake_receive_calls;
    EXPECT_EQ(nullptr, read_packet(TSP_TEST, nullptr, &ZERO, nullptr));
    // The limit applies to a single call with a zero wait. The other 744 datagrams stay in the
    // socket until the inbox is cleared.
    EXPECT_EQ(256, fake_receive_calls - calls);
    EXPECT_EQ(queued + 5 + 256, queued_count());
    fake_inbox.clear();
}

TEST_F(Readmsg, QueuedPacketsAreAcknowledgedOnceOnArrival)
{
    loopback_net.status = SLAVE;
    send(TSP_QUIT, 44);
    // Asks for a type that does not come, so the QUIT is read, acknowledged and put in the queue.
    EXPECT_EQ(nullptr, read_packet(TSP_MASTERACK, nullptr, &SHORT, nullptr));
    std::vector<tsp_packet> acks = peer_receive_all(p);
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(44, acks[0].seq);
    // This one comes from the queue, and the check after it shows that no second acknowledgement
    // is sent.
    tsp_packet *m = read_packet(TSP_QUIT, nullptr, &ZERO, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(44, m->seq);
    EXPECT_TRUE(peer_receive_all(p).empty());
}

TEST_F(Readmsg, MatchesNamesExactlyAndNetsByMask)
{
    send(TSP_MASTERUP, 1, "Peer");
    // The names differ only in case. The packet stays queued after this miss, and the next two
    // reads search for it there.
    EXPECT_EQ(nullptr, read_packet(TSP_MASTERUP, "peer", &ZERO, nullptr));
    net_entry other = loopback_net;
    // Only the network number is changed, so the sender's address under the same mask no longer
    // matches.
    inet_pton(AF_INET, "10.0.0.0", &other.net);
    EXPECT_EQ(nullptr, read_packet(TSP_MASTERUP, "Peer", &ZERO, &other));
    tsp_packet *m = read_packet(TSP_MASTERUP, "Peer", &ZERO, &loopback_net);
    ASSERT_NE(nullptr, m);
    // last_received describes the packet that was returned, also when it came from the queue.
    EXPECT_EQ(&loopback_net, last_received.net);
    EXPECT_EQ(p.addr.sin_port, last_received.from.sin_port);
}

TEST_F(Readmsg, DuplicatesFromOneSenderCollapseToTheNewest)
{
    loopback_net.status = MASTER;
    peer other = make_peer("127.0.0.3");
    send(TSP_SETTIME, 1);
    // A packet of the same type from another host arrives between the duplicates and must not be
    // merged with them.
    peer_send(other, make_packet(TSP_SETTIME, 9, "other"), daemon_addr);
    send(TSP_SETTIME, 2);
    send(TSP_SETTIME, 3);
    // Nothing matches, so this read moves all four packets from the socket to the queue.
    EXPECT_EQ(nullptr, read_packet(TSP_MASTERACK, nullptr, &SHORT, nullptr));
    std::string t = traced([&] {
        tsp_packet *m = read_packet(TSP_SETTIME, "peer", &ZERO, nullptr);
        ASSERT_NE(nullptr, m);
        // The oldest is found first, but each later one from the same sender replaces it, so 1
        // gives way to 2 and 2 to 3.
        EXPECT_EQ(3, m->seq);
    });
    // The last number in each string is the sequence number. The checks on the positions show that
    // the queue is searched from oldest to newest.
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
    tsp_packet *m = read_packet(TSP_SETTIME, nullptr, &ZERO, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(9, m->seq);
    // Sequence numbers 1 and 2 were removed along with 3 and do not turn up later.
    EXPECT_EQ(nullptr, read_packet(TSP_SETTIME, nullptr, &ZERO, nullptr));
}

TEST_F(Readmsg, TheQueueFlushesWhenItPassesItsLimit)
{
    loopback_net.status = IGNORE;
    // Short, but not zero, so the limit on receives for a zero wait does not come into play.
    const timeval tick = {0, 1};
    // Queue DATE packets in batches the socket buffer holds until the count
    // is at the limit.
    while (queued_count() < MSG_QUEUE_LIMIT) {
        // The last batch is cut to what is missing, so the count lands exactly on the limit and
        // does not pass it.
        int batch = std::min(100, MSG_QUEUE_LIMIT - queued_count());
        for (int i = 0; i < batch; i++)
            send(TSP_DATE, static_cast<uint16_t>(i));
        // No ACK is ever sent, so this reads the batch into the queue and ends when the wait runs
        // out.
        while (read_packet(TSP_ACK, nullptr, &tick, nullptr) != nullptr) {
        }
    }
    EXPECT_EQ(MSG_QUEUE_LIMIT, queued_count());
    // One more than the limit sets off the flush.
    send(TSP_DATE, 7);
    std::string t = traced([&] { EXPECT_EQ(nullptr, read_packet(TSP_ACK, nullptr, &tick, nullptr)); });
    // The count is written out here, so a change of MSG_QUEUE_LIMIT also needs a change to this
    // string.
    EXPECT_NE(std::string::npos, t.find("readmsg: discarding 3040 msgs\n")) << t.substr(0, 400);
    // The packet that set off the flush is discarded with the rest, as the read below confirms.
    EXPECT_EQ(0, queued_count());
    EXPECT_EQ(nullptr, read_packet(TSP_DATE, nullptr, &ZERO, nullptr));
}

TEST_F(Readmsg, AZeroWaitWithNothingThereReturnsNone)
{
    EXPECT_EQ(nullptr, read_packet(TSP_ANY, nullptr, &ZERO, nullptr));
    // A null timeout acts as a zero wait and does not block.
    EXPECT_EQ(nullptr, read_packet(TSP_ANY, nullptr, nullptr, nullptr));
}

}  // namespace
