// Session bindings of one connection: the host keys and session ids that ssh
// proves to the agent, one per hop, before it uses a forwarded or a local agent.
// The first binding is the connection from this host; each later one a hop further.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "key.h"

constexpr int SESSION_MAX_BINDINGS = 16;
constexpr uint32_t SESSION_ID_MAX_LEN = 128;

struct SessionBinding {
    Key *host_key;             // owned public host key (a host certificate keeps its certificate)
    unsigned char *host_blob;  // owned: the host key's blob as the binding carried it
    uint32_t host_blob_len;
    unsigned char session_id[SESSION_ID_MAX_LEN];
    uint32_t session_id_len;
    int forwarding;  // 1 when the session forwards the agent, 0 when it authenticates
};

struct SessionState {
    SessionBinding bindings[SESSION_MAX_BINDINGS];
    int count;
    int bind_failed;  // a binding was refused: the connection can use no constrained key
};

// An empty state of a new connection.
void session_init(SessionState *s);

// Releases the host keys; the state is empty again.
void session_clear(SessionState *s);

// 1 when the connection has been bound (or tried to bind and failed): it is a
// forwarded or ssh-held connection, not local use. A null state is not bound.
int session_is_bound(const SessionState *s);

// Handles the fields of a "session-bind@openssh.com" extension (string host key,
// string session id, string signature, bool is_forwarding): 1 when the signature
// over the session id verifies with the host key and the binding is recorded. 0
// (after an ERROR line naming the reason; the state then counts as failed) for a
// malformed request, a bad signature, a session id longer than SESSION_ID_MAX_LEN, a
// repeated session id, more than SESSION_MAX_BINDINGS bindings, or a binding after
// one for authentication.
int session_bind(SessionState *s, Buffer *request);
