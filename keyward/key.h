// Key: the agent's record around one generic key object of the crypto library for
// every algorithm, key names, comparison, fingerprints, the protocol 2 public-key
// blob, the private fields of add requests and signing.
//
// Each algorithm's wire fields and signatures live in a module of its own (rsa and
// ssh-rsa, ssh-dss, ssh-ecdsa, ssh-ed25519) behind its method table (keyalg); this
// module dispatches through the table and wraps certificates (cert) around it.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "keyrecord.h"

// 1 if both keys are present, of the same type (and curve) and have equal public
// parts; certificates are equal only to the same certificate; else 0.
int key_equal(const Key *a, const Key *b);

// 1 if both keys are present and have the same plain public key, certificates or not.
int key_equal_public(const Key *a, const Key *b);

// Bit length of n (RSA types), p (DSA), the curve's order (ECDSA) or 256 (Ed25519); 0 for others.
int key_bits(const Key *key);

// The name used in lists and logs: "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256" ...,
// "ssh-ed25519", the certificate type of a certificate, or "ssh-unknown" (protocol 1
// and unknown keys).
const char *key_algorithm_name(const Key *key);

// Type named by "rsa1", "rsa", "dsa", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256/384/521",
// "ssh-ed25519"; KEYTYPE_UNSPEC for anything else.
int key_type_from_name(const char *name);

// A new public key from a protocol 2 blob or a certificate blob (cert_from_blob),
// owned by the caller, or nullptr when the blob names "rsa1", is cut short or holds
// a key the library refuses (an ECDSA point off its curve, a curve that does not
// match the name). An unknown name gives a KEYTYPE_UNSPEC key.
Key *key_from_blob(const unsigned char *blob, uint32_t length);

// Encodes the public blob of a protocol 2 key (a certificate's own blob for a
// certificate) into a new block of exactly its length (through the optional
// outputs); returns the length, 0 on failure.
uint32_t key_to_blob(const Key *key, unsigned char **blob, uint32_t *length);

// The same for the plain key, a certificate's key without the certificate.
uint32_t key_to_plain_blob(const Key *key, unsigned char **blob, uint32_t *length);

// "SHA256:" and the unpadded base64 of the SHA-256 of the public blob, as ssh-add -l
// shows it (of the plain key for a certificate, of the ssh-rsa blob of its numbers
// for a protocol 1 key); a new terminated text the caller releases with xfree, nullptr on failure.
char *key_fingerprint(const Key *key);

// Decodes the private key fields of a protocol 2 add request from request: the type
// name and that type's numbers, up to but not including the comment; for a
// certificate type name, the certificate and only the private fields (cert_get_private). The key is
// checked (its private part must give its public part, an RSA modulus is at most
// RSA_MAX_MODULUS_BITS); a new key the caller owns, or nullptr on any failure (unknown
// name, a field cut short, an inconsistent key). Decoded secrets are wiped.
Key *key_get_private2(Buffer *request);

// Signs data with the private key into a new signature blob (through the optional
// outputs), as the sign request's flags ask; other flag bits are ignored. 0 on
// success, -1 on failure (protocol 1 and unknown keys never sign).
int key_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
             uint32_t data_length, uint32_t flags);

// 1 when signature is the key's valid signature over data (Ed25519, ECDSA, RSA with
// SHA-2; a certificate's key verifies for it); 0 otherwise.
int key_verify(const Key *key, const unsigned char *signature, uint32_t signature_length, const unsigned char *data,
               uint32_t data_length);
