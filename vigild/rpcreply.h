// The reply messages of ONC RPC as the notification engine receives them,
// read with a bounds-checked cursor. Every field with a fixed set of values
// (message type, reply status, accept status, reject status, authentication
// status) is read as a plain integer and checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t RPC_REPLY = 1;
constexpr uint32_t REPLY_ACCEPTED = 0;
constexpr uint32_t REPLY_DENIED = 1;
constexpr uint32_t ACCEPT_SUCCESS = 0;
constexpr uint32_t ACCEPT_PROG_MISMATCH = 2;
constexpr uint32_t ACCEPT_SYSTEM_ERR = 5;
constexpr uint32_t REJECT_RPC_MISMATCH = 0;
constexpr uint32_t REJECT_AUTH_ERROR = 1;
constexpr uint32_t AUTH_STAT_LAST = 14;  // RPCSEC_GSS_CTXPROBLEM
constexpr uint32_t MAX_VERIFIER_BYTES = 400;

// A decoded reply header in host order. `stat` is the accept status of an
// accepted reply and the reject status of a denied one; `body` and
// `body_len` are the results that follow an accepted, successful header and
// point into the bytes given to reply_decode.
struct rpc_reply {
    uint32_t xid;
    uint32_t reply_stat;
    uint32_t stat;
    uint32_t auth_stat;
    const unsigned char *body;
    size_t body_len;
};

// The XID of a datagram: 1 and *xid when it holds at least 4 bytes, else 0.
int reply_read_xid(const unsigned char *buf, size_t len, uint32_t *xid);

// Decodes a whole reply header; 1 on success, 0 when the bytes are short,
// not a reply, carry a status value outside its set, or a verifier longer
// than MAX_VERIFIER_BYTES. Fills *out only on success.
int reply_decode(const unsigned char *buf, size_t len, rpc_reply *out);

// Reads one unsigned 32-bit result (a port) from the body of a reply:
// 1 and *value when the body holds at least 4 bytes, else 0.
int reply_body_u32(const rpc_reply *reply, uint32_t *value);
