// Protocol 1 identities: their request layouts and the RSA challenge.
#pragma once

#include "buffer.h"
#include "connection.h"
#include "key.h"

// Decodes the public key of a remove request (announced bits, e, n), warning when the
// announced bit count differs; nullptr when malformed.
Key *rsa1_get_public_key(Buffer *request);

// Writes a protocol 1 identity of a listing: uint32 bits, bignum1 e, bignum1 n.
void rsa1_put_public_key(Buffer *b, const Key *key);

// Handler of SSH_AGENTC_RSA_CHALLENGE: answers MD5(32-byte plaintext, session id).
void process_authentication_challenge(SocketSlot *slot, Buffer *request);
