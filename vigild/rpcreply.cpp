// Reply messages read with a cursor that never passes the bytes received.
#include "rpcreply.h"

namespace
{

// A view of the bytes still to read.
struct cursor {
    const unsigned char *p;
    size_t left;
};

}  // namespace

// One big-endian 32-bit unit; advances only on success.
static int get_u32(cursor *c, uint32_t *out)
{
    if (c->left < 4)
        return 0;
    *out = static_cast<uint32_t>(c->p[0]) << 24 | static_cast<uint32_t>(c->p[1]) << 16 |
           static_cast<uint32_t>(c->p[2]) << 8 | static_cast<uint32_t>(c->p[3]);
    c->p += 4;
    c->left -= 4;
    return 1;
}

// Skips n bytes and their padding to a multiple of four.
static int skip_padded(cursor *c, uint32_t n)
{
    size_t padded = (static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3);
    if (c->left < padded)
        return 0;
    c->p += padded;
    c->left -= padded;
    return 1;
}

// The XID is the first unit of every message.
int reply_read_xid(const unsigned char *buf, size_t len, uint32_t *xid)
{
    cursor c{buf, len};
    return get_u32(&c, xid);
}

// The accepted arm: verifier, accept status and what that status carries.
static int decode_accepted(cursor *c, rpc_reply *r)
{
    uint32_t flavor, length;
    if (!get_u32(c, &flavor) || !get_u32(c, &length) || length > MAX_VERIFIER_BYTES || !skip_padded(c, length))
        return 0;
    if (!get_u32(c, &r->stat) || r->stat > ACCEPT_SYSTEM_ERR)
        return 0;
    uint32_t low, high;
    if (r->stat == ACCEPT_PROG_MISMATCH && (!get_u32(c, &low) || !get_u32(c, &high)))
        return 0;
    if (r->stat == ACCEPT_SUCCESS) {
        r->body = c->p;
        r->body_len = c->left;
    }
    return 1;
}

// The denied arm: reject status and what that status carries.
static int decode_denied(cursor *c, rpc_reply *r)
{
    if (!get_u32(c, &r->stat))
        return 0;
    if (r->stat == REJECT_RPC_MISMATCH) {
        uint32_t low, high;
        return get_u32(c, &low) && get_u32(c, &high);
    }
    if (r->stat == REJECT_AUTH_ERROR)
        return get_u32(c, &r->auth_stat) && r->auth_stat <= AUTH_STAT_LAST;
    return 0;
}

// XID, message type, reply status and the arm it selects.
int reply_decode(const unsigned char *buf, size_t len, rpc_reply *out)
{
    cursor c{buf, len};
    rpc_reply r{};
    uint32_t type;
    if (!get_u32(&c, &r.xid) || !get_u32(&c, &type) || type != RPC_REPLY || !get_u32(&c, &r.reply_stat))
        return 0;
    int ok = 0;
    if (r.reply_stat == REPLY_ACCEPTED)
        ok = decode_accepted(&c, &r);
    else if (r.reply_stat == REPLY_DENIED)
        ok = decode_denied(&c, &r);
    if (ok)
        *out = r;
    return ok;
}

// The first result unit of a successful reply.
int reply_body_u32(const rpc_reply *reply, uint32_t *value)
{
    cursor c{reply->body, reply->body ? reply->body_len : 0};
    return get_u32(&c, value);
}
