// ssh-ed25519 keys: their blob and add-request fields, and 64-byte signatures.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "keymethod.h"

// Sizes of the public key A, the seed k, and a signature.
constexpr uint32_t ED25519_PUBLIC_LEN = 32;
constexpr uint32_t ED25519_SEED_LEN = 32;
constexpr uint32_t ED25519_SIGNATURE_LEN = 64;

// Reads the blob field after the name (string A of 32 bytes) into a new public key; nullptr when malformed.
Key *ssh_ed25519_get_public(Buffer *b);

// Writes the blob field after the name: string A; 1 on success.
int ssh_ed25519_put_public(Buffer *b, const Key *key);

// Reads the add-request fields after the name (string A, string k followed by A, 64
// bytes) into a new private key; nullptr when malformed, when the A inside the second
// field differs from the first, or when the seed k does not give A. The seed is wiped.
Key *ssh_ed25519_get_private(Buffer *b);

// Signs data: string "ssh-ed25519", string of the 64 signature bytes. The new block
// and its length go through the optional outputs; 0 on success, -1 on failure.
int ssh_ed25519_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                     uint32_t data_length);

// Reads the private fields that follow a certificate (string A, string k followed by
// A) into a new private key; nullptr when malformed, when A is not pub's or when the
// seed does not give it.
Key *ssh_ed25519_get_private_of(Buffer *b, const Key *pub);

// 1 when signature (string "ssh-ed25519", string of 64 bytes) is valid for the key over data.
int ssh_ed25519_verify(const Key *key, const unsigned char *signature, uint32_t signature_length,
                       const unsigned char *data, uint32_t data_length);

// The method table of "ssh-ed25519" keys.
extern const KeyMethod SSH_ED25519_METHOD;
