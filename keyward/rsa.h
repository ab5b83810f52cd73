// RSA keys of both protocols: building them from their numbers with the checks an
// added key must pass, the protocol 1 key fields of add requests, and the private
// decryption behind the protocol 1 challenge.
#pragma once

#include <openssl/bn.h>

#include "buffer.h"
#include "keyrecord.h"

// A new public key of type KEYTYPE_RSA1 or KEYTYPE_RSA with copies of n and e, or
// nullptr when the library refuses them. The caller keeps n and e.
Key *rsa_key_from_public(int type, const BIGNUM *n, const BIGNUM *e);

// A new private key of type KEYTYPE_RSA1 or KEYTYPE_RSA from the numbers a client
// sent (the caller keeps and clears them), with the CRT exponents derived; nullptr
// (after an ERROR line) when n is above RSA_MAX_MODULUS_BITS, e is not between 1 and
// n, d not between 0 and n, iqmp not below p, p * q differs from n, d does not invert
// e modulo p - 1 and q - 1, or iqmp is not q's inverse modulo p.
Key *rsa_key_from_private(int type, const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *iqmp,
                          const BIGNUM *p, const BIGNUM *q);

// New copies of n and e of an RSA key of either protocol through the outputs (the
// caller frees them); 1 on success, 0 on failure.
int rsa_key_public_numbers(const Key *key, BIGNUM **n, BIGNUM **e);

// Decodes the private key of a protocol 1 add request (bit count, which is ignored,
// then bignum1 n, e, d, iqmp, q, p); a new checked KEYTYPE_RSA1 key, or nullptr when
// a field is malformed or the key fails the checks of rsa_key_from_private.
Key *rsa1_get_private_key(Buffer *request);

// Decrypts in (PKCS #1 v1.5) with the private key and stores the plaintext number in
// out, which may be in itself; returns the plaintext length in bytes, 0 or less on
// failure ("rsa_private_decrypt() failed"). The work areas are wiped.
int rsa_private_decrypt(BIGNUM *out, const BIGNUM *in, const Key *key);
