// The notification engine against the fake platform: the exact bytes of port
// queries, restart notifications and callbacks, and what replies do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "monitor.h"
#include "notify.h"
#include "vigild.h"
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

}  // namespace
