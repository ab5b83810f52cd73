// The notification engine against the fake platform: the exact bytes of port
// queries, restart notifications and callbacks, and what replies do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "handlers.h"
#include "monitor.h"
#include "notify.h"
#include "log.h"
#include "monfiles.h"
#include "nsm.h"
#include "state.h"
#include "wire_bytes.h"

namespace
{

// Call header with AUTH_NULL credentials and verifier.
bytes call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc)
{
    return cat({be32(xid), be32(0), be32(2), be32(prog), be32(vers), be32(proc), be32(0), be32(0), be32(0), be32(0)});
}

// An accepted, successful reply with the given body.
bytes reply(uint32_t xid, const bytes &body)
{
    return cat({be32(xid), be32(1), be32(0), be32(0), be32(0), be32(0), body});
}

uint32_t ip(const char *s)
{
    return inet_addr(s);
}

// Delivers one datagram to the engine the way my_svc_run does.
int deliver(const bytes &b, const char *from)
{
    fake_inbox.push_back({b, ip(from), 111});
    fd_set set;
    FD_ZERO(&set);
    FD_SET(notify_sock, &set);
    return handle_reply(&set);
}

struct Engine : ::testing::Test {
    void SetUp() override
    {
        fake_sent.clear();
        fake_inbox.clear();
        fake_log.clear();
        list_free_all(&pending_list);
        list_free_all(&watch_list);
        fake_now = 1000;
        static char name[] = "alpha";
        local_name = name;
        local_state = 3;
    }
    void TearDown() override
    {
        list_free_all(&pending_list);
    }
};

// The first XID of a process is its id (1234) plus the time (1000) plus
// one; every call, port query or real call, takes the next number. This
// case runs first in its process, whether alone or with the others.
TEST_F(Engine, NotificationPortQueryThenPortZero)
{
    watch_entry *e = entry_new("alpha", "10.0.0.5", -1);
    e->kind = PENDING_NOTIFY;
    list_push_front(&pending_list, e);
    ASSERT_EQ(send_due_entries(), 1);
    ASSERT_EQ(fake_sent.size(), 1u);
    EXPECT_EQ(fake_sent[0].addr, ip("10.0.0.5"));
    EXPECT_EQ(fake_sent[0].port, 111);
    EXPECT_EQ(fake_sent[0].bytes, cat({call(2235, 100000, 2, 3), be32(100024), be32(1), be32(17), be32(0)}));
    EXPECT_EQ(e->xid, 2235u);
    EXPECT_EQ(e->tries_left, 4);
    EXPECT_EQ(e->due, 1005);

    // Unknown XID, then the right XID from another address: both ignored.
    EXPECT_EQ(deliver(reply(99, be32(0)), "10.0.0.5"), 1);
    EXPECT_EQ(deliver(reply(2235, be32(0)), "10.0.0.6"), 1);
    EXPECT_EQ(pending_list, e);
    // Port 0: the status monitor is not registered; the entry is dropped.
    EXPECT_EQ(deliver(reply(2235, be32(0)), "10.0.0.5"), 1);
    EXPECT_EQ(pending_list, nullptr);
    ASSERT_FALSE(fake_log.empty());
    EXPECT_EQ(fake_log.back().text, "recv_rply: [10.0.0.5] service 100024 not registered");
    EXPECT_EQ(fake_sent.size(), 1u);
}

TEST_F(Engine, CallbackCarriesStatusAndPrivateBytes)
{
    watch_entry *e = entry_new("127.0.0.1", "10.0.0.5", 7);
    e->kind = PENDING_CALLBACK;
    e->addr = ip("127.0.0.1");
    e->my_prog = 100021;
    e->my_vers = 1;
    e->my_proc = 16;
    for (int i = 0; i < 16; i++)
        e->priv[i] = static_cast<unsigned char>(0xa0 + i);
    list_push_front(&pending_list, e);
    ASSERT_EQ(send_due_entries(), 1);
    ASSERT_EQ(fake_sent.size(), 1u);
    uint32_t xid = e->xid;
    EXPECT_EQ(fake_sent[0].addr, ip("127.0.0.1"));
    EXPECT_EQ(fake_sent[0].bytes, cat({call(xid, 100000, 2, 3), be32(100021), be32(1), be32(17), be32(0)}));

    // The port mapper answers 4045: the callback goes out at once.
    EXPECT_EQ(deliver(reply(xid, be32(4045)), "127.0.0.1"), 1);
    ASSERT_EQ(fake_sent.size(), 2u);
    EXPECT_EQ(fake_sent[1].port, 4045);
    bytes priv(e->priv, e->priv + 16);
    EXPECT_EQ(fake_sent[1].bytes,
              cat({call(xid + 1, 100021, 1, 16), be32(8), {'1', '0', '.', '0', '.', '0', '.', '5'}, be32(7), priv}));
    EXPECT_EQ(e->tries_left, 3);
    EXPECT_EQ(e->due, 1005);

    // An error reply leaves the entry; a success reply ends it.
    bytes error_reply = cat({be32(xid + 1), be32(1), be32(0), be32(0), be32(0), be32(5)});
    EXPECT_EQ(deliver(error_reply, "127.0.0.1"), 1);
    EXPECT_EQ(pending_list, e);
    EXPECT_EQ(fake_log.back().text, "recv_rply: [127.0.0.1] RPC status 5\n");
    EXPECT_EQ(deliver(reply(xid + 1, {}), "127.0.0.1"), 1);
    EXPECT_EQ(pending_list, nullptr);
}

TEST_F(Engine, NameThatIsNotAnAddressIsGivenUpAtOnce)
{
    watch_entry *e = entry_new("127.0.0.1", "peer-a", 5);
    e->kind = PENDING_CALLBACK;
    free(e->my_name);
    e->my_name = strdup("peer-a");
    list_push_front(&pending_list, e);
    ASSERT_EQ(send_due_entries(), 1);
    EXPECT_EQ(pending_list, nullptr);
    EXPECT_TRUE(fake_sent.empty());
    ASSERT_GE(fake_log.size(), 2u);
    EXPECT_EQ(fake_log[fake_log.size() - 2].text, "peer-a is not an dotted-quad address");
    EXPECT_EQ(fake_log.back().text, "Can't callback peer-a (0,0), giving up.");
}

TEST_F(Engine, ShortAndMalformedRepliesAreHarmless)
{
    watch_entry *e = entry_new("127.0.0.1", "10.0.0.5", 1);
    e->kind = PENDING_CALLBACK;
    e->addr = ip("127.0.0.1");
    e->my_prog = 100021;
    e->my_vers = 1;
    e->my_proc = 24;
    list_push_front(&pending_list, e);
    ASSERT_EQ(send_due_entries(), 1);
    uint32_t xid = e->xid;
    const bytes cases[] = {
        {},
        {0, 0, 0},
        cat({be32(xid), be32(0)}),                                              // a call, not a reply
        cat({be32(xid), be32(1), be32(0), be32(1), be32(400)}),                 // verifier runs past the end
        cat({be32(xid), be32(1), be32(0), be32(0), be32(0), be32(0), {0, 1}}),  // port cut short
    };
    for (const bytes &b : cases)
        EXPECT_EQ(deliver(b, "127.0.0.1"), 1);
    EXPECT_EQ(pending_list, e);
    EXPECT_EQ(e->port, 0);
    EXPECT_EQ(fake_log.back().text, "recv_rply: [127.0.0.1] can't decode reply body!\n");
}

// Replies that must leave a waiting entry untouched, and the line each logs.
struct bad_reply {
    const char *what;
    bytes in;
    const char *from;
    const char *line;  // none: nothing logged
};

TEST_F(Engine, MalformedRepliesTable)
{
    watch_entry *e = entry_new("alpha", "10.0.0.5", -1);
    e->kind = PENDING_NOTIFY;
    list_push_front(&pending_list, e);
    ASSERT_EQ(send_due_entries(), 1);
    const uint32_t x = e->xid;
    const char *bad = "recv_rply: can't decode RPC message!\n";
    const bytes ok_head = cat({be32(x), be32(1), be32(0), be32(0), be32(0)});
    const bad_reply cases[] = {
        {"reply status 2", cat({be32(x), be32(1), be32(2), be32(0)}), "10.0.0.5", bad},
        {"reply status 5", cat({be32(x), be32(1), be32(5), be32(0), be32(0), be32(0)}), "10.0.0.5", bad},
        {"accept status 6", cat({ok_head, be32(6)}), "10.0.0.5", bad},
        {"accept status 99", cat({ok_head, be32(99), be32(111)}), "10.0.0.5", bad},
        {"reject status 7", cat({be32(x), be32(1), be32(1), be32(7), be32(0)}), "10.0.0.5", bad},
        {"authentication status 99", cat({be32(x), be32(1), be32(1), be32(1), be32(99)}), "10.0.0.5", bad},
        {"message type 7", cat({be32(x), be32(7), be32(0)}), "10.0.0.5", bad},
        {"short: XID only", be32(x), "10.0.0.5", bad},
        {"short: three bytes", {1, 2, 3}, "10.0.0.5", bad},
        {"short: verifier past the end", cat({be32(x), be32(1), be32(0), be32(0), be32(8)}), "10.0.0.5", bad},
        {"short: port cut", cat({ok_head, be32(0), {0, 1}}), "10.0.0.5", "recv_rply: [10.0.0.5] can't decode reply body!\n"},
        {"denied", cat({be32(x), be32(1), be32(1), be32(1), be32(7)}), "10.0.0.5", "recv_rply: [10.0.0.5] RPC status 1\n"},
        {"system error", cat({ok_head, be32(5)}), "10.0.0.5", "recv_rply: [10.0.0.5] RPC status 5\n"},
        {"wrong XID, bad status", cat({be32(x + 9), be32(1), be32(5), be32(0)}), "10.0.0.5", nullptr},
        {"wrong XID, good reply", cat({be32(x + 9), be32(1), be32(0), be32(0), be32(0), be32(0), be32(111)}),
         "10.0.0.5", nullptr},
        {"wrong source, bad status", cat({be32(x), be32(1), be32(5), be32(0)}), "10.0.0.6", nullptr},
        {"wrong source, good reply", cat({ok_head, be32(0), be32(111)}), "10.0.0.6", nullptr},
    };
    for (const bad_reply &t : cases) {
        fake_log.clear();
        EXPECT_EQ(deliver(t.in, t.from), 1) << t.what;
        ASSERT_EQ(pending_list, e) << t.what;
        EXPECT_EQ(e->port, 0) << t.what;
        EXPECT_EQ(e->tries_left, 4) << t.what;
        EXPECT_EQ(fake_sent.size(), 1u) << t.what;
        if (t.line) {
            ASSERT_EQ(fake_log.size(), 1u) << t.what;
            EXPECT_EQ(fake_log[0].text, t.line) << t.what;
        } else {
            EXPECT_TRUE(fake_log.empty()) << t.what << ": " << fake_log[0].text;
        }
    }
    // Long: bytes after the port do not matter; the real call goes out.
    EXPECT_EQ(deliver(cat({ok_head, be32(0), be32(4000), be32(1), be32(2)}), "10.0.0.5"), 1);
    EXPECT_EQ(e->port, htons(4000));
    ASSERT_EQ(fake_sent.size(), 2u);
    EXPECT_EQ(fake_sent[1].port, 4000);
}

TEST_F(Engine, EveryWaitingReplyIsReadInOneWakeUp)
{
    watch_entry *e[3];
    for (int i = 0; i < 3; i++) {
        e[i] = entry_new("alpha", ("10.0.0." + std::to_string(i + 1)).c_str(), -1);
        e[i]->kind = PENDING_NOTIFY;
        list_push_front(&pending_list, e[i]);
    }
    ASSERT_EQ(send_due_entries(), 1);
    EXPECT_EQ(fake_rcvbuf, NOTIFY_RCVBUF);
    for (int i = 0; i < 3; i++)
        fake_inbox.push_back({reply(e[i]->xid, be32(0)), ip(("10.0.0." + std::to_string(i + 1)).c_str()), 111});
    fd_set set;
    FD_ZERO(&set);
    FD_SET(notify_sock, &set);
    EXPECT_EQ(handle_reply(&set), 1);
    EXPECT_TRUE(fake_inbox.empty());
    EXPECT_EQ(pending_list, nullptr);
    EXPECT_EQ(pending_in_flight(), 0);
}

TEST_F(Engine, CallsInFlightAreCapped)
{
    const int total = MAX_IN_FLIGHT + 72;
    for (int i = 0; i < total; i++) {
        std::string name = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        watch_entry *e = entry_new("alpha", name.c_str(), -1);
        e->kind = PENDING_NOTIFY;
        list_push_front(&pending_list, e);
    }
    EXPECT_EQ(notify_next_due(), 0);
    ASSERT_EQ(send_due_entries(), 1);
    EXPECT_EQ(fake_sent.size(), static_cast<size_t>(MAX_IN_FLIGHT));
    EXPECT_EQ(pending_in_flight(), MAX_IN_FLIGHT);
    // The rest wait: nothing is due before the first retransmission.
    EXPECT_EQ(notify_next_due(), 1005);
    ASSERT_NE(pending_first_sent(), nullptr);
    EXPECT_EQ(pending_first_sent()->due, 1005);
    ASSERT_EQ(send_due_entries(), 1);
    EXPECT_EQ(fake_sent.size(), static_cast<size_t>(MAX_IN_FLIGHT));

    // One call finishes (port 0): one waiting entry takes its place.
    watch_entry *done = pending_first_sent();
    struct in_addr a;
    a.s_addr = done->addr;
    EXPECT_EQ(deliver(reply(done->xid, be32(0)), inet_ntoa(a)), 1);
    EXPECT_EQ(pending_in_flight(), MAX_IN_FLIGHT - 1);
    EXPECT_EQ(notify_next_due(), 0);
    ASSERT_EQ(send_due_entries(), 1);
    EXPECT_EQ(fake_sent.size(), static_cast<size_t>(MAX_IN_FLIGHT + 1));
    EXPECT_EQ(pending_in_flight(), MAX_IN_FLIGHT);

    // At the due time the transmitted entries are sent again, the 5 s
    // schedule unchanged; still no more than MAX_IN_FLIGHT at once.
    fake_now = 1005;
    ASSERT_EQ(send_due_entries(), 1);
    EXPECT_EQ(fake_sent.size(), static_cast<size_t>(2 * MAX_IN_FLIGHT + 1));
    EXPECT_EQ(pending_in_flight(), MAX_IN_FLIGHT);
    EXPECT_EQ(notify_next_due(), 1010);
    int counted = 0, waiting = 0;
    for (watch_entry *e = pending_list; e; e = e->next)
        (e->due ? counted : waiting)++;
    EXPECT_EQ(counted, MAX_IN_FLIGHT);
    EXPECT_EQ(waiting, total - 1 - MAX_IN_FLIGHT);
}

}  // namespace

namespace
{

// A monitor record of the lock manager for host.
watch_entry *record(const char *host)
{
    watch_entry *e = entry_new("127.0.0.1", host, 0);
    e->addr = ip("127.0.0.1");
    e->my_prog = 100021;
    e->my_vers = 1;
    e->my_proc = 16;
    list_push_front(&watch_list, e);
    return e;
}

void notify(const char *host, int state)
{
    nsm_request req{};
    req.args.sm_notify_arg.mon_name = const_cast<char *>(host);
    req.args.sm_notify_arg.state = state;
    handle_sm_notify(&req);
}

int callbacks()
{
    int n = 0;
    for (watch_entry *p = pending_list; p; p = p->next)
        n += p->kind == PENDING_CALLBACK;
    return n;
}

// A flood of SM_NOTIFY for one host queues one callback, carrying the
// latest state; callbacks of different records go oldest first.
TEST_F(Engine, CallbacksCoalescePerRecordAndGoOldestFirst)
{
    watch_entry *a = record("192.0.2.20");
    record("192.0.2.30");
    for (int s = 1; s <= 60000; s++)
        notify("192.0.2.20", s);
    EXPECT_EQ(callbacks(), 1);
    EXPECT_EQ(a->twin->state, 60000);
    notify("192.0.2.30", 5);
    ASSERT_EQ(callbacks(), 2);
    EXPECT_STREQ(pending_list->mon_name, "192.0.2.20");
    EXPECT_STREQ(pending_list->next->mon_name, "192.0.2.30");

    // Sent (port query, then the call); a new state meanwhile is sent again
    // once the lock manager has answered the call in flight.
    ASSERT_EQ(send_due_entries(), 1);
    watch_entry *cb = a->twin;
    EXPECT_EQ(deliver(reply(cb->xid, be32(4045)), "127.0.0.1"), 1);
    notify("192.0.2.20", 60001);
    EXPECT_EQ(callbacks(), 2);
    size_t before = fake_sent.size();
    EXPECT_EQ(deliver(reply(cb->xid, {}), "127.0.0.1"), 1);
    EXPECT_EQ(a->twin, cb);
    EXPECT_EQ(cb->due, 0);
    ASSERT_EQ(send_due_entries(), 1);
    ASSERT_GT(fake_sent.size(), before);
    bytes tail(fake_sent.back().bytes.end() - 20, fake_sent.back().bytes.end() - 16);
    EXPECT_EQ(tail, be32(60001));
    EXPECT_EQ(deliver(reply(cb->xid, {}), "127.0.0.1"), 1);
    EXPECT_EQ(a->twin, nullptr);

    // Unmonitoring a record leaves its callback, unlinked from it.
    notify("192.0.2.20", 60002);
    watch_entry *queued = a->twin;
    entry_free(&watch_list, a);
    EXPECT_EQ(queued->twin, nullptr);
    list_free_all(&watch_list);
}

// The queue of callbacks has a cap; a record that finds no room is given up.
TEST_F(Engine, CallbackQueueIsCapped)
{
    for (int i = 0; i <= MAX_PENDING_CALLBACKS; i++) {
        std::string host = "10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        record(host.c_str());
        notify(host.c_str(), 3);
    }
    EXPECT_EQ(callbacks(), MAX_PENDING_CALLBACKS);
    EXPECT_EQ(fake_log.back().text, "Can't callback 127.0.0.1 (100021,1), giving up.");
    list_free_all(&watch_list);
}

// SM_NOTIFY by host name while the name servers are silent: at most
// MAX_NOTIFY_LOOKUPS lookups run; the calls beyond get no answer (the peers
// send again) and start none. Answers queue the callbacks.
TEST_F(Engine, NotifyLookupsAreBounded)
{
    record("192.0.2.20");
    fake_set_hosts({{"beta", {}, {"192.0.2.20"}}});
    fake_defer_host_lookups = true;
    fake_host_lookups_started = 0;
    nsm_request req{};
    char beta[] = "beta";
    req.args.sm_notify_arg.mon_name = beta;
    for (int i = 0; i < MAX_NOTIFY_LOOKUPS; i++) {
        req.args.sm_notify_arg.state = i + 1;
        EXPECT_NE(handle_sm_notify(&req), nullptr);
    }
    EXPECT_EQ(handle_sm_notify(&req), nullptr);
    EXPECT_EQ(fake_host_lookups_started, MAX_NOTIFY_LOOKUPS);
    EXPECT_EQ(callbacks(), 0);
    EXPECT_EQ(fake_finish_host_lookups(true), MAX_NOTIFY_LOOKUPS);
    fake_defer_host_lookups = false;
    EXPECT_EQ(callbacks(), 1);
    EXPECT_NE(handle_sm_notify(&req), nullptr);
    list_free_all(&watch_list);
}

}  // namespace
