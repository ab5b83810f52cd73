// Protocol 1 identities: their layouts in remove requests and listings.
#pragma once

#include "buffer.h"
#include "key.h"

// Decodes the public key of a remove request (announced bits, e, n), warning when the
// announced bit count differs; nullptr when malformed.
Key *rsa1_get_public_key(Buffer *request);

// Writes a protocol 1 identity of a listing: uint32 bits, bignum1 e, bignum1 n.
void rsa1_put_public_key(Buffer *b, const Key *key);
