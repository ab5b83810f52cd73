// Key: the agent's record around the crypto library's RSA and DSA objects, key
// names, comparison and the protocol 2 public-key blob.
#pragma once

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <cstdint>

enum KeyType {
    KEYTYPE_RSA1 = 0,
    KEYTYPE_RSA = 1,
    KEYTYPE_DSA = 2,
    KEYTYPE_UNSPEC = 3,
};

struct Key {
    int type;  // one of KeyType
    RSA *rsa;  // owned; present for KEYTYPE_RSA1 and KEYTYPE_RSA
    DSA *dsa;  // owned; present for KEYTYPE_DSA
};

// A new public key record of the type with zero-valued numbers; a bad type is fatal.
Key *key_new(int type);

// Releases the key's objects (which clear their numbers) and the record.
void key_free(Key *key);

// 1 if both keys are present, of the same type and have equal public numbers; else 0.
int key_equal(const Key *a, const Key *b);

// Bit length of n (RSA types) or p (DSA); 0 for other types.
int key_bits(const Key *key);

// "ssh-rsa", "ssh-dss" or "ssh-unknown".
const char *key_algorithm_name(const Key *key);

// Type named by "rsa1", "rsa", "dsa", "ssh-rsa", "ssh-dss"; KEYTYPE_UNSPEC for anything else.
int key_type_from_name(const char *name);

// Replaces the public numbers of an RSA key; takes ownership of n and e.
void key_set_rsa_public(Key *key, BIGNUM *n, BIGNUM *e);

// Gives an RSA key its private numbers (ownership passes) and derives the CRT
// exponents; 0 when they cannot be derived (p or q below 2), the key then unusable.
int key_set_rsa_private(Key *key, BIGNUM *d, BIGNUM *iqmp, BIGNUM *p, BIGNUM *q);

// Replaces the numbers of a DSA key; takes ownership; priv_key may be nullptr.
void key_set_dsa(Key *key, BIGNUM *p, BIGNUM *q, BIGNUM *g, BIGNUM *pub_key, BIGNUM *priv_key);

// A new public key from a protocol 2 blob, owned by the caller, or nullptr when the
// blob names "rsa1" or is cut short. An unknown name gives a KEYTYPE_UNSPEC key.
Key *key_from_blob(const unsigned char *blob, uint32_t length);

// Encodes the public blob of an RSA or DSA key into a new block of exactly its
// length (through the optional outputs); returns the length, 0 on failure.
uint32_t key_to_blob(const Key *key, unsigned char **blob, uint32_t *length);

// Signs data with the private key into a new signature blob (through the optional
// outputs); 0 on success, -1 on failure.
int key_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
             uint32_t data_length);
