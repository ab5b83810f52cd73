// Signatures made by a token: what the agent hands the token to sign for a sign
// request (the digest, wrapped in its DigestInfo for RSA), and the protocol 2
// signature blob the agent builds from the token's raw answer. The token never sees
// the data itself, and its answer is checked for the exact size of the key.
#pragma once

#include <cstdint>

#include "key.h"

// Room for the largest input a token is asked to sign (a SHA-512 DigestInfo).
constexpr uint32_t TOKENSIG_MAX_INPUT = 96;

// Fills input (TOKENSIG_MAX_INPUT bytes) with what the token must sign for a request
// with these flags on an RSA or ECDSA key, and its mechanism (HelperMechanism);
// returns the input's length, 0 for other keys or when the digest fails.
uint32_t tokensig_input(const Key *key, uint32_t flags, const unsigned char *data, uint32_t data_length,
                        unsigned char *input, uint32_t *mechanism);

// Builds the signature blob from the token's raw signature: "ssh-rsa", "rsa-sha2-256"
// or "rsa-sha2-512" as flags ask, with the signature left-padded to the modulus
// length; for ECDSA the curve's name and (mpint r, mpint s) from r and s of the
// field's size each. 0 with the new block through the optional outputs, -1 when the
// raw signature does not fit the key (or an ECDSA r or s is zero).
int tokensig_blob(const Key *key, uint32_t flags, const unsigned char *raw, uint32_t raw_length,
                  unsigned char **signature, uint32_t *signature_length);
