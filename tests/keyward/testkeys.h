// Shared helpers of the agent's unit tests: fixed keys, request builders and a
// connection slot that requests are fed through.
#pragma once

#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <string>

#include "connection.h"
#include "key.h"

extern const char TEST_RSA1024_A[];
extern const char TEST_RSA1024_B[];
extern const char TEST_RSA2048[];
extern const char TEST_DSA1024[];

// New library objects read from the PEM texts above; the caller frees them.
RSA *test_rsa(const char *pem);
DSA *test_dsa(const char *pem);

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

// A frame: uint32 length, type byte, payload.
std::string frame(unsigned int type, const std::string &payload);

// Payloads of add requests for the library key, with the given key type name.
std::string add_rsa2_payload(const RSA *rsa, const std::string &comment, const std::string &name = "ssh-rsa");
std::string add_dsa2_payload(const DSA *dsa, const std::string &comment, const std::string &name = "ssh-dss");
std::string add_rsa1_payload(const RSA *rsa, const std::string &comment);
std::string add_ecdsa_payload(const Key *k, const std::string &comment);
std::string add_ed25519_payload(const Key *k, const std::string &comment);

// Public blob of a library key.
std::string rsa_blob(const RSA *rsa);
std::string dsa_blob(const DSA *dsa);

// A client slot without a descriptor, for feeding bytes to process_message.
void test_slot_init(SocketSlot *slot);
void test_slot_free(SocketSlot *slot);

// Appends bytes to the slot's input, handles every complete request and returns
// (and removes) the output the handlers produced.
std::string feed(SocketSlot *slot, const std::string &bytes);

// The fixed replies.
extern const std::string SUCCESS_REPLY;
extern const std::string FAILURE_REPLY;
