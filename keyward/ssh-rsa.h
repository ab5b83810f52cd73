// ssh-rsa keys of protocol 2: their blob and add-request fields, and PKCS #1 v1.5
// signatures over SHA-1 ("ssh-rsa"), SHA-256 ("rsa-sha2-256") or SHA-512
// ("rsa-sha2-512"), exactly modulus-length bytes.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "keymethod.h"

// Reads the blob fields after the name (mpint e, mpint n) into a new public key; nullptr when malformed.
Key *ssh_rsa_get_public(Buffer *b);

// Writes the blob fields after the name: mpint e, mpint n; 1 on success.
int ssh_rsa_put_public(Buffer *b, const Key *key);

// Reads the add-request fields after the name (mpint n, e, d, iqmp, p, q) into a new
// checked private key (rsa_key_from_private); nullptr when malformed or refused.
Key *ssh_rsa_get_private(Buffer *b);

// Signs data with an RSA private key: string "ssh-rsa", "rsa-sha2-256" or
// "rsa-sha2-512" as flags ask (SSH_AGENT_RSA_SHA2_512 wins over SSH_AGENT_RSA_SHA2_256),
// then the signature as a string of exactly the modulus length (left-padded with
// zeros). The new block and its length go through the optional outputs; 0 on
// success, -1 on failure.
int ssh_rsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length, uint32_t flags);

// Reads the private fields of an add that follow a certificate (mpint d, iqmp, p, q)
// and builds the private key of pub's n and e from them; nullptr when malformed or refused.
Key *ssh_rsa_get_private_of(Buffer *b, const Key *pub);

// 1 when signature is a valid "rsa-sha2-256" or "rsa-sha2-512" signature of the key
// over data; SHA-1 signatures are not accepted.
int ssh_rsa_verify(const Key *key, const unsigned char *signature, uint32_t signature_length, const unsigned char *data,
                   uint32_t data_length);

// The method table of "ssh-rsa" keys.
extern const KeyMethod SSH_RSA_METHOD;
