// Extension requests (SSH_AGENTC_EXTENSION): a name, then the extension's own fields.
#pragma once

#include "buffer.h"
#include "handler.h"

// The reply code of the query extension.
constexpr unsigned int SSH_AGENT_EXTENSION_RESPONSE = 29;

// Handles one extension request: "query" is answered with SSH_AGENT_EXTENSION_RESPONSE,
// string "query" and the name of every extension understood; "session-bind@openssh.com"
// records a binding of the connection (session_bind) and answers success or failure;
// any other name fails (and is logged).
void process_extension(Buffer *request, Buffer *reply, RequestContext *ctx);
