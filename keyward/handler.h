// What a request handler is told about its request and how it answers: handlers read
// their fields from the request's bytes and build the reply body (type byte, fields)
// in a Buffer; only the loop frames replies and knows connections.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "key.h"
#include "session.h"

// What became of a request.
enum RequestStatus {
    REQUEST_DONE = 0,     // the reply body is complete
    REQUEST_CONFIRM = 1,  // the user must first allow this use of confirm_key; no reply yet
    REQUEST_WAIT = 2,     // the request may only be served at wait_until; no reply yet
    REQUEST_TOKEN = 3,    // a token helper signs (token_op); no reply until it has answered
};

// The user's answer to a confirmation, as the loop hands it back to the handler.
enum ConfirmAnswer {
    CONFIRM_NOT_ASKED = 0,
    CONFIRM_ALLOWED = 1,
    CONFIRM_REFUSED = -1,
};

// The process at the other end of a connection, as the loop found it on accepting.
struct ClientInfo {
    int pid;              // -1 when unknown
    const char *program;  // the executable's path, or "unknown"
};

struct RequestContext {
    int64_t now;                      // the loop's monotonic time in milliseconds
    int confirm_answer;               // one of ConfirmAnswer: the answer for this very request
    const Key *confirm_key;           // set with REQUEST_CONFIRM: the key about to be used
    const char *confirm_comment;      // and its comment; both valid until the next request
    const char *confirm_fingerprint;  // and its fingerprint
    const Key *confirm_host_key;      // the destination's host key on a bound connection, else nullptr
    const char *confirm_host;         // and its host name from a constraint, else nullptr
    int64_t wait_until;               // set with REQUEST_WAIT
    SessionState *session;            // the connection's bindings; nullptr when it has none to keep
    const ClientInfo *client;         // who asks; nullptr when unknown
    int token_op;                     // set with REQUEST_TOKEN: the token operation started
    int token_result;                 // a finished token operation of this very request, or -1
};

// A context for a request handled at time now that nobody has confirmed yet, of an
// unbound connection from an unknown client.
RequestContext request_context(int64_t now);

// Writes the one-byte SSH_AGENT_SUCCESS or SSH_AGENT_FAILURE reply body.
void reply_status(Buffer *reply, int success);
