// ssh-dss keys of protocol 2: their blob and add-request fields, and signatures
// over SHA-1 with r and s in 40 bytes.
#pragma once

#include <openssl/dsa.h>

#include <cstdint>

#include "buffer.h"
#include "keymethod.h"

// 20-byte halves of the DSA signature value.
constexpr int INTBLOB_LEN = 20;
constexpr int SIGBLOB_LEN = 2 * INTBLOB_LEN;

// The longest p of an added key: the largest DSA parameters defined.
constexpr int DSA_MAX_MODULUS_BITS = 3072;

// Reads the blob fields after the name (mpint p, q, g, pub_key) into a new public key; nullptr when malformed.
Key *ssh_dss_get_public(Buffer *b);

// Writes the blob fields after the name: mpint p, q, g, pub_key; 1 on success.
int ssh_dss_put_public(Buffer *b, const Key *key);

// Reads the add-request fields after the name (mpint p, q, g, pub_key, priv_key)
// into a new private key; nullptr when malformed, when p is longer than
// DSA_MAX_MODULUS_BITS, q is not of 160, 224 or 256 bits, g is not between 1 and p,
// priv_key not between 0 and q, pub_key is not g to the power priv_key modulo p, or
// the library refuses the numbers.
Key *ssh_dss_get_private(Buffer *b);

// Signs data with a DSA private key: the bare 40 bytes when flags has
// SSH_AGENT_OLD_SIGNATURE, else string "ssh-dss" and string of the 40 bytes (55
// bytes). The new block and its length go through the optional outputs; 0 on
// success, -1 on failure.
int ssh_dss_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length, uint32_t flags);

// Reads the private field that follows a certificate (mpint priv_key) and builds the
// private key of pub's p, q, g and pub_key with the checks of ssh_dss_get_private.
Key *ssh_dss_get_private_of(Buffer *b, const Key *pub);

// The method table of "ssh-dss" keys.
extern const KeyMethod SSH_DSS_METHOD;
