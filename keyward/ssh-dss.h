// ssh-dss signatures: SHA-1 and DSA, r and s in 40 bytes.
#pragma once

#include <cstdint>

#include "key.h"

// Bit of datafellows that asks for the bare 40-byte DSA signature.
constexpr uint32_t SSH_BUG_SIGBLOB = 0x00000001;

// 20-byte halves of the DSA signature value.
constexpr int INTBLOB_LEN = 20;
constexpr int SIGBLOB_LEN = 2 * INTBLOB_LEN;

// Compatibility flags of the sign request being served (set by the sign handler).
extern uint32_t datafellows;

// Signs data with a DSA private key: the bare 40 bytes with SSH_BUG_SIGBLOB in
// datafellows, else string "ssh-dss" and string of the 40 bytes (55 bytes). The new
// block and its length go through the optional outputs; 0 on success, -1 on failure.
int ssh_dss_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length);
