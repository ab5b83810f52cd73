// SSH certificates around a key of any registered algorithm: the blob is the
// certificate type name, a nonce, the key's public fields as that algorithm writes
// them, then serial, type, key id, principals, validity, critical options,
// extensions, reserved, the signing CA's key and its signature.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "keymethod.h"

// Certificate types.
constexpr uint32_t SSH2_CERT_TYPE_USER = 1;
constexpr uint32_t SSH2_CERT_TYPE_HOST = 2;

// Decodes a whole certificate blob of length bytes into a new public key that owns
// a copy of the blob (key->cert), and the algorithm's table through the optional
// method output. nullptr unless the name is a known certificate type, every field is
// well formed (principals a list of strings, options and extensions lists of name
// and data strings, a non-empty CA key and signature) and nothing follows the signature.
Key *cert_from_blob(const unsigned char *blob, uint32_t length, const KeyMethod **method);

// Decodes a certificate added with its private key: the certificate blob as a
// string (the type name was read by the caller), then the algorithm's private fields
// only, which must give the certificate's key. A new private key with the
// certificate, or nullptr.
Key *cert_get_private(Buffer *request);
