// The crypto library's generic keys as the algorithm modules use them: building a
// key from its parameters, one-shot signing, and the signature blob every
// algorithm writes (string name, string signature).
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>

#include <cstddef>
#include <cstdint>

// A new key of the library's key type name ("RSA", "DSA", "EC", ...) from the
// parameters in bld, with selection EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR; the
// parameters are wiped. nullptr when the library refuses them. The caller keeps bld.
EVP_PKEY *evpkey_from_params(const char *type, int selection, OSSL_PARAM_BLD *bld);

// Signs data with md (nullptr for algorithms that hash themselves, such as Ed25519)
// into a new block of the signature's length through sig and sig_length, released
// by the caller after wiping; 1 on success, 0 on failure (the library's error stays queued).
int evpkey_sign(EVP_PKEY *pkey, const EVP_MD *md, const unsigned char *data, uint32_t data_length, unsigned char **sig,
                size_t *sig_length);

// 1 when sig is the key's valid signature over data with md (nullptr for algorithms
// that hash themselves); 0 otherwise, the library's errors cleared.
int evpkey_verify(EVP_PKEY *pkey, const EVP_MD *md, const unsigned char *data, uint32_t data_length,
                  const unsigned char *sig, size_t sig_length);

// Splits a signature blob (string algorithm, string body, nothing after) into views of
// its two fields; 1 on success, 0 when it is malformed.
int evpkey_split_signature(const unsigned char *blob, uint32_t length, const unsigned char **name,
                           uint32_t *name_length, const unsigned char **body, uint32_t *body_length);

// 1 when the view of name_length bytes is exactly the text.
int evpkey_name_is(const unsigned char *name, uint32_t name_length, const char *text);

// Stores a new block with string name then string of the body through the
// optional outputs of a signer.
void evpkey_store_signature(const char *name, const unsigned char *body, uint32_t body_length,
                            unsigned char **signature, uint32_t *signature_length);

// Stores a copy of the bytes in a new block through the optional outputs.
void evpkey_store_block(const unsigned char *bytes, uint32_t length, unsigned char **block, uint32_t *block_length);
