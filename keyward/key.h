// Key: the agent's record around one generic key object of the crypto library for
// every algorithm, key names, comparison, fingerprints, the protocol 2 public-key
// blob, the private fields of add requests and signing.
//
// Each algorithm's wire fields and signatures live in a module of its own (rsa and
// ssh-rsa, ssh-dss, ssh-ecdsa, ssh-ed25519); this module dispatches to them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "buffer.h"

enum KeyType {
    KEYTYPE_RSA1 = 0,     // protocol 1 RSA
    KEYTYPE_RSA = 1,      // "ssh-rsa"
    KEYTYPE_DSA = 2,      // "ssh-dss"
    KEYTYPE_UNSPEC = 3,   // a blob of a name the agent does not know; no key object
    KEYTYPE_ECDSA = 4,    // "ecdsa-sha2-nistp256", "-nistp384", "-nistp521" (see ecdsa_nid)
    KEYTYPE_ED25519 = 5,  // "ssh-ed25519"
};

// The 16384-bit cap on RSA moduli of both protocols: larger keys are refused when added.
constexpr int RSA_MAX_MODULUS_BITS = 16384;

struct Key {
    int type;        // one of KeyType
    int ecdsa_nid;   // curve of a KEYTYPE_ECDSA key (NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1), else 0
    EVP_PKEY *pkey;  // owned; public or private; nullptr only for KEYTYPE_UNSPEC
};

// A new record of the type that takes ownership of pkey (nullptr for KEYTYPE_UNSPEC);
// a type outside KeyType is fatal ("key_new: bad key type %d").
Key *key_new(int type, int ecdsa_nid, EVP_PKEY *pkey);

// Releases the key object (the library clears its private numbers) and the record.
void key_free(Key *key);

// 1 if both keys are present, of the same type (and curve) and have equal public parts; else 0.
int key_equal(const Key *a, const Key *b);

// Bit length of n (RSA types), p (DSA), the curve's order (ECDSA) or 256 (Ed25519); 0 for others.
int key_bits(const Key *key);

// The name used in lists and logs: "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256" ...,
// "ssh-ed25519", or "ssh-unknown" (protocol 1 and unknown keys).
const char *key_algorithm_name(const Key *key);

// Type named by "rsa1", "rsa", "dsa", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256/384/521",
// "ssh-ed25519"; KEYTYPE_UNSPEC for anything else.
int key_type_from_name(const char *name);

// A new public key from a protocol 2 blob, owned by the caller, or nullptr when the
// blob names "rsa1", is cut short or holds a key the library refuses (an ECDSA point
// off its curve, a curve that does not match the name). An unknown name gives a
// KEYTYPE_UNSPEC key.
Key *key_from_blob(const unsigned char *blob, uint32_t length);

// Encodes the public blob of a protocol 2 key into a new block of exactly its
// length (through the optional outputs); returns the length, 0 on failure.
uint32_t key_to_blob(const Key *key, unsigned char **blob, uint32_t *length);

// "SHA256:" and the unpadded base64 of the SHA-256 of the public blob, as ssh-add -l
// shows it; a new terminated text the caller releases with xfree, nullptr on failure.
char *key_fingerprint(const Key *key);

// Decodes the private key fields of a protocol 2 add request from request: the type
// name and that type's numbers, up to but not including the comment. The key is
// checked (its private part must give its public part, an RSA modulus is at most
// RSA_MAX_MODULUS_BITS); a new key the caller owns, or nullptr on any failure (unknown
// name, a field cut short, an inconsistent key). Decoded secrets are wiped.
Key *key_get_private2(Buffer *request);

// Flags of a sign request understood by key_sign.
constexpr uint32_t SSH_AGENT_OLD_SIGNATURE = 0x01;  // DSA: the bare 40-byte r and s
constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 0x02;   // RSA: "rsa-sha2-256"
constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 0x04;   // RSA: "rsa-sha2-512" (wins over 0x02)

// Signs data with the private key into a new signature blob (through the optional
// outputs), as the sign request's flags ask; other flag bits are ignored. 0 on
// success, -1 on failure (protocol 1 and unknown keys never sign).
int key_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
             uint32_t data_length, uint32_t flags);
