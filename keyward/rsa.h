// RSA helpers: CRT exponents of keys received from clients, and the private
// decryption behind the protocol 1 challenge.
#pragma once

#include <openssl/bn.h>
#include <openssl/rsa.h>

// Sets dmp1 = d mod (p - 1) and dmq1 = d mod (q - 1) of a private key; 1 on success,
// 0 when they cannot be computed (a prime below 2).
int rsa_derive_crt_exponents(RSA *rsa);

// Decrypts in (PKCS #1 v1.5) with the private key and stores the plaintext number in
// out, which may be in itself; returns the plaintext length in bytes, 0 or less on failure.
int rsa_private_decrypt(BIGNUM *out, const BIGNUM *in, RSA *rsa);
