// The reply reader: every status field checked against its set, every
// length against the bytes received.
#include <gtest/gtest.h>

#include "rpcreply.h"
#include "wire_bytes.h"

namespace
{

// Header of an accepted reply with an empty AUTH_NULL verifier.
bytes accepted(uint32_t xid, uint32_t accept_stat)
{
    return cat({be32(xid), be32(1), be32(0), be32(0), be32(0), be32(accept_stat)});
}

// Header of a denied reply.
bytes denied(uint32_t xid, uint32_t reject_stat)
{
    return cat({be32(xid), be32(1), be32(1), be32(reject_stat)});
}

struct reply_case {
    const char *what;
    bytes in;
    bool ok;
    uint32_t reply_stat;
    uint32_t stat;
    size_t body_len;
};

TEST(ReplyDecode, Table)
{
    const reply_case cases[] = {
        {"success with a port", cat({accepted(7, 0), be32(111)}), true, 0, 0, 4},
        {"success, empty body", accepted(7, 0), true, 0, 0, 0},
        {"long: trailing bytes are the body", cat({accepted(7, 0), be32(1), be32(2), {9}}), true, 0, 0, 9},
        {"program unavailable", accepted(7, 1), true, 0, 1, 0},
        {"program mismatch with its range", cat({accepted(7, 2), be32(1), be32(3)}), true, 0, 2, 0},
        {"program mismatch cut short", cat({accepted(7, 2), be32(1)}), false, 0, 0, 0},
        {"procedure unavailable", accepted(7, 3), true, 0, 3, 0},
        {"garbage arguments", accepted(7, 4), true, 0, 4, 0},
        {"system error", accepted(7, 5), true, 0, 5, 0},
        {"accept status 6", accepted(7, 6), false, 0, 0, 0},
        {"accept status 99", accepted(7, 99), false, 0, 0, 0},
        {"accept status 0x80000000", accepted(7, 0x80000000u), false, 0, 0, 0},
        {"reply status 2", cat({be32(7), be32(1), be32(2), be32(0)}), false, 0, 0, 0},
        {"reply status 5", cat({be32(7), be32(1), be32(5), be32(0), be32(0), be32(0)}), false, 0, 0, 0},
        {"reply status 0xffffffff", cat({be32(7), be32(1), be32(0xffffffffu)}), false, 0, 0, 0},
        {"version mismatch", cat({denied(7, 0), be32(2), be32(2)}), true, 1, 0, 0},
        {"version mismatch cut short", denied(7, 0), false, 0, 0, 0},
        {"authentication failed", cat({denied(7, 1), be32(7)}), true, 1, 1, 0},
        {"last authentication status", cat({denied(7, 1), be32(14)}), true, 1, 1, 0},
        {"authentication status 15", cat({denied(7, 1), be32(15)}), false, 0, 0, 0},
        {"authentication status missing", denied(7, 1), false, 0, 0, 0},
        {"reject status 2", cat({denied(7, 2), be32(0)}), false, 0, 0, 0},
        {"a call, not a reply", cat({be32(7), be32(0), be32(2)}), false, 0, 0, 0},
        {"message type 2", cat({be32(7), be32(2), be32(0)}), false, 0, 0, 0},
        {"verifier of 8 bytes", cat({be32(7), be32(1), be32(0), be32(1), be32(8), be32(0), be32(0), be32(0)}), true,
         0, 0, 0},
        {"verifier of 3 bytes, padded", cat({be32(7), be32(1), be32(0), be32(1), be32(3), {1, 2, 3, 0}, be32(0)}),
         true, 0, 0, 0},
        {"verifier past the end", cat({be32(7), be32(1), be32(0), be32(1), be32(400), be32(5)}), false, 0, 0, 0},
        {"verifier longer than 400", cat({be32(7), be32(1), be32(0), be32(1), be32(404), bytes(404, 0), be32(0)}),
         false, 0, 0, 0},
        {"verifier length 0xfffffffd", cat({be32(7), be32(1), be32(0), be32(1), be32(0xfffffffdu)}), false, 0, 0, 0},
        {"no accept status", cat({be32(7), be32(1), be32(0), be32(0), be32(0)}), false, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0},
        {"three bytes", {0, 0, 0}, false, 0, 0, 0},
        {"XID only", be32(7), false, 0, 0, 0},
        {"no reply status", cat({be32(7), be32(1)}), false, 0, 0, 0},
        {"half a unit", cat({be32(7), be32(1), {0, 0}}), false, 0, 0, 0},
    };
    for (const reply_case &t : cases) {
        rpc_reply r{};
        r.xid = 12345;
        int ok = reply_decode(t.in.data(), t.in.size(), &r);
        EXPECT_EQ(ok, t.ok ? 1 : 0) << t.what;
        if (!t.ok) {
            EXPECT_EQ(r.xid, 12345u) << t.what << ": filled on failure";
            continue;
        }
        EXPECT_EQ(r.xid, 7u) << t.what;
        EXPECT_EQ(r.reply_stat, t.reply_stat) << t.what;
        EXPECT_EQ(r.stat, t.stat) << t.what;
        EXPECT_EQ(r.body_len, t.body_len) << t.what;
        if (t.body_len) {
            EXPECT_EQ(r.body + r.body_len, t.in.data() + t.in.size()) << t.what;
        }
    }
}

TEST(ReplyDecode, XidAndBodyUnit)
{
    uint32_t xid = 0;
    const bytes three = {1, 2, 3};
    EXPECT_EQ(reply_read_xid(three.data(), three.size(), &xid), 0);
    const bytes four = be32(0xdeadbeefu);
    EXPECT_EQ(reply_read_xid(four.data(), four.size(), &xid), 1);
    EXPECT_EQ(xid, 0xdeadbeefu);

    const bytes full = cat({accepted(7, 0), be32(4045)});
    rpc_reply r;
    ASSERT_EQ(reply_decode(full.data(), full.size(), &r), 1);
    uint32_t port = 0;
    EXPECT_EQ(reply_body_u32(&r, &port), 1);
    EXPECT_EQ(port, 4045u);
    const bytes cut = cat({accepted(7, 0), {0, 1}});
    ASSERT_EQ(reply_decode(cut.data(), cut.size(), &r), 1);
    EXPECT_EQ(reply_body_u32(&r, &port), 0);
    rpc_reply none{};
    EXPECT_EQ(reply_body_u32(&none, &port), 0);
}

}  // namespace
