// The protocol 1 RSA challenge, answered with the held protocol 1 key.
#pragma once

#include "buffer.h"
#include "handler.h"

// Handler of SSH_AGENTC_RSA_CHALLENGE: answers MD5(32-byte plaintext, session id) in
// reply, or asks for the user's confirmation first (REQUEST_CONFIRM, nothing written).
int process_authentication_challenge(Buffer *request, Buffer *reply, RequestContext *ctx);
