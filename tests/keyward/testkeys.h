// Shared helpers of the agent's unit tests: fixed keys, request builders and a
// connection slot that requests are fed through.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>

#include "connection.h"
#include "key.h"

extern const char TEST_RSA1024_A[];
extern const char TEST_RSA1024_B[];
extern const char TEST_RSA2048[];
extern const char TEST_DSA1024[];

// A new library key read from one of the PEM texts above; the caller frees it.
EVP_PKEY *test_pkey(const char *pem);

// One number of a library key by its parameter name (OSSL_PKEY_PARAM_RSA_N, ...): a new
// number the caller frees, or nullptr when the key has no such number.
BIGNUM *test_param(const EVP_PKEY *pkey, const char *name);

// A private Key of the agent's own (type KEYTYPE_RSA, KEYTYPE_RSA1 or KEYTYPE_DSA) from a PEM text.
Key *test_key(const char *pem, int type);

// A new private key of type KEYTYPE_ECDSA (curve nid) or KEYTYPE_ED25519 (nid ignored).
Key *test_generated_key(int type, int nid);

// Fields of ECDSA and Ed25519 keys as their wire formats carry them: the curve
// field, the uncompressed point Q, mpint d; the 32-byte public key A and seed k.
std::string ecdsa_curve_name(int nid);
std::string ecdsa_point(const Key *k);
std::string ecdsa_private(const Key *k);
std::string ed25519_public(const Key *k);
std::string ed25519_seed(const Key *k);

// Variants of an uncompressed point q: one coordinate bit flipped (off the curve), and its compressed form.
std::string point_off_curve(const std::string &q);
std::string point_compressed(const std::string &q);

// Bytes from hexadecimal text.
std::string unhex(const std::string &hex);

// Big-endian encodings used to write expected bytes.
std::string be32(uint32_t v);
std::string wire_string(const std::string &s);
std::string mpint(const BIGNUM *n);
std::string bignum1(const BIGNUM *n);

// A number of a library key (as test_param) written as an mpint or in protocol 1 form.
std::string param_mpint(const EVP_PKEY *pkey, const char *name);
std::string param_bignum1(const EVP_PKEY *pkey, const char *name);

// e and n of an RSA library key in protocol 1 form, as the protocol 1 requests carry them.
std::string rsa1_public(const EVP_PKEY *rsa);

// A frame: uint32 length, type byte, payload.
std::string frame(unsigned int type, const std::string &payload);

// Payloads of add requests for the library key, with the given key type name.
std::string add_rsa2_payload(const EVP_PKEY *rsa, const std::string &comment, const std::string &name = "ssh-rsa");
std::string add_dsa2_payload(const EVP_PKEY *dsa, const std::string &comment, const std::string &name = "ssh-dss");
std::string add_rsa1_payload(const EVP_PKEY *rsa, const std::string &comment);
std::string add_ecdsa_payload(const Key *k, const std::string &comment);
std::string add_ed25519_payload(const Key *k, const std::string &comment);

// Public blob of a library key.
std::string rsa_blob(const EVP_PKEY *rsa);
std::string dsa_blob(const EVP_PKEY *dsa);

// A client slot without a descriptor, for feeding bytes to process_message.
void test_slot_init(SocketSlot *slot);
void test_slot_free(SocketSlot *slot);

// Appends bytes to the slot's input, handles every complete request and returns
// (and removes) the output the handlers produced.
std::string feed(SocketSlot *slot, const std::string &bytes);

// The fixed replies.
extern const std::string SUCCESS_REPLY;
extern const std::string FAILURE_REPLY;
