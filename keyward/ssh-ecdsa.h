// ecdsa-sha2-nistp256, -nistp384 and -nistp521 keys: their blob and add-request
// fields, and signatures over SHA-256, SHA-384 or SHA-512 of the data.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "keymethod.h"

// The curve's nid of a full key type name ("ecdsa-sha2-nistp256" ...), or -1.
int ssh_ecdsa_nid_from_name(const char *name);

// The full key type name of a curve's nid, or nullptr for another curve.
const char *ssh_ecdsa_name(int nid);

// Reads the blob fields after the name (string curve, string Q) into a new public
// key of the named curve; nullptr when malformed, when the curve is not the name's,
// or when Q is not an uncompressed point of the curve.
Key *ssh_ecdsa_get_public(Buffer *b, int nid);

// Writes the blob fields after the name: string curve, string Q (0x04 X Y); 1 on success.
int ssh_ecdsa_put_public(Buffer *b, const Key *key);

// Reads the add-request fields after the name (string curve, string Q, mpint d) into
// a new private key; nullptr when malformed, as for ssh_ecdsa_get_public, or when d
// does not give Q.
Key *ssh_ecdsa_get_private(Buffer *b, int nid);

// Signs data: string name, string (mpint r, mpint s), over the curve's digest. The
// new block and its length go through the optional outputs; 0 on success, -1 on failure.
int ssh_ecdsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                   uint32_t data_length);

// Reads the private field that follows a certificate (mpint d) into a new private
// key of pub's curve and point; nullptr when malformed or when d does not give the point.
Key *ssh_ecdsa_get_private_of(Buffer *b, const Key *pub);

// 1 when signature is a valid signature of the key over data (string name, string
// (mpint r, mpint s)), over the curve's digest.
int ssh_ecdsa_verify(const Key *key, const unsigned char *signature, uint32_t signature_length,
                     const unsigned char *data, uint32_t data_length);

// The method tables of the three curves.
extern const KeyMethod SSH_ECDSA_P256_METHOD;
extern const KeyMethod SSH_ECDSA_P384_METHOD;
extern const KeyMethod SSH_ECDSA_P521_METHOD;
