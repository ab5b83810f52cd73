// Protocol 1 identities: their request layouts and the RSA challenge.
#pragma once

#include "buffer.h"
#include "handler.h"
#include "key.h"

// Decodes the public key of a remove request (announced bits, e, n), warning when the
// announced bit count differs; nullptr when malformed.
Key *rsa1_get_public_key(Buffer *request);

// Writes a protocol 1 identity of a listing: uint32 bits, bignum1 e, bignum1 n.
void rsa1_put_public_key(Buffer *b, const Key *key);

// Handler of SSH_AGENTC_RSA_CHALLENGE: answers MD5(32-byte plaintext, session id) in
// reply, or asks for the user's confirmation first (REQUEST_CONFIRM, nothing written).
int process_authentication_challenge(Buffer *request, Buffer *reply, RequestContext *ctx);
