// ssh-rsa signatures: PKCS #1 v1.5 over SHA-1, exactly modulus-length bytes.
#pragma once

#include <cstdint>

#include "key.h"

// Signs data with an RSA private key: string "ssh-rsa", then the signature as a
// string of exactly RSA_size bytes (left-padded with zeros). The new block and its
// length go through the optional outputs; 0 on success, -1 on failure.
int ssh_rsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length);
