// Key comparison, names, fingerprints and the dispatch of blobs, add fields and
// signatures through the method table of each key's algorithm.
#include "key.h"

#include <openssl/evp.h>
#include <string.h>

#include "bufaux.h"
#include "cert.h"
#include "evpkey.h"
#include "keyalg.h"
#include "log.h"
#include "xmalloc.h"

// Same type (so protocol 1 and 2 keys never match), same curve, equal public parts;
// a certificate is the same certificate byte for byte.
int key_equal(const Key *a, const Key *b)
{
    if (a == nullptr || b == nullptr || a->type != b->type)
        return 0;
    if (a->type < KEYTYPE_RSA1 || a->type > KEYTYPE_ED25519)
        fatal("key_equal: bad key type %d", a->type);
    if (a->pkey == nullptr || b->pkey == nullptr || a->ecdsa_nid != b->ecdsa_nid)
        return 0;
    if ((a->cert == nullptr) != (b->cert == nullptr))
        return 0;
    if (a->cert != nullptr)
        return a->cert->blob_len == b->cert->blob_len && memcmp(a->cert->blob, b->cert->blob, a->cert->blob_len) == 0;
    return EVP_PKEY_eq(a->pkey, b->pkey) == 1;
}

// The key inside a certificate counts, not the certificate.
int key_equal_public(const Key *a, const Key *b)
{
    if (a == nullptr || b == nullptr || a->type != b->type || a->ecdsa_nid != b->ecdsa_nid || a->pkey == nullptr ||
        b->pkey == nullptr)
        return 0;
    return EVP_PKEY_eq(a->pkey, b->pkey) == 1;
}

// Modulus, prime or curve size in bits.
int key_bits(const Key *key)
{
    if (key->pkey == nullptr || key->type == KEYTYPE_UNSPEC)
        return 0;
    const KeyMethod *m = keyalg_of(key);
    return m != nullptr ? m->bits(key) : EVP_PKEY_get_bits(key->pkey);
}

// Algorithm name as written in blobs.
const char *key_algorithm_name(const Key *key)
{
    const KeyMethod *m = keyalg_of(key);
    if (m == nullptr)
        return "ssh-unknown";
    return key->cert != nullptr ? m->cert_name : m->name;
}

// Maps a key type name, exact and case-sensitive.
int key_type_from_name(const char *name)
{
    if (strcmp(name, "rsa1") == 0)
        return KEYTYPE_RSA1;
    const KeyMethod *m = keyalg_by_name(name);
    if (m == nullptr)
        m = keyalg_by_cert_name(name);
    if (m != nullptr)
        return m->type;
    log_debug2("key_type_from_name: unknown key type '%s'", name);
    return KEYTYPE_UNSPEC;
}

// Rebuilds a public key from its blob; a blob cut short or a refused key gives none.
Key *key_from_blob(const unsigned char *blob, uint32_t length)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, blob, length);
    Key *key = nullptr;
    uint32_t name_len = 0;
    char *name = buffer_get_string(&b, &name_len);
    if (name == nullptr) {
        buffer_free(&b);
        return nullptr;
    }
    const KeyMethod *m = keyalg_by_name(name);
    if (m != nullptr) {
        key = m->get_public(&b, m);
        if (key != nullptr && buffer_len(&b) > 0)
            error("key_from_blob: remaining bytes in key blob %d", static_cast<int>(buffer_len(&b)));
    } else if (keyalg_by_cert_name(name) != nullptr) {
        key = cert_from_blob(blob, length, nullptr);
    } else if (strcmp(name, "rsa1") == 0) {
        error("key_from_blob: cannot handle type %s", name);
    } else {
        key = key_new(KEYTYPE_UNSPEC, 0, nullptr);
        if (buffer_len(&b) > 0)
            error("key_from_blob: remaining bytes in key blob %d", static_cast<int>(buffer_len(&b)));
    }
    buffer_free_string(name, name_len);
    buffer_free(&b);
    return key;
}

// The plain blob; a protocol 1 key is written as the "ssh-rsa" blob of its numbers
// only when rsa1_as_rsa is set (for its fingerprint).
static uint32_t plain_blob(const Key *key, unsigned char **blob, uint32_t *length, int rsa1_as_rsa)
{
    if (key == nullptr) {
        error("key_to_blob: key == NULL");
        return 0;
    }
    const KeyMethod *m = rsa1_as_rsa && key->type == KEYTYPE_RSA1 ? keyalg_by_name("ssh-rsa") : keyalg_of(key);
    Buffer b;
    buffer_init(&b);
    int ok = 0;
    if (m != nullptr) {
        buffer_put_cstring(&b, m->name);
        ok = m->put_public(&b, key);
    }
    if (!ok) {
        error("key_to_blob: illegal key type %d", key->type);
        buffer_free(&b);
        return 0;
    }
    uint32_t len = buffer_len(&b);
    evpkey_store_block(buffer_ptr(&b), len, blob, length);
    buffer_free(&b);
    return len;
}

uint32_t key_to_plain_blob(const Key *key, unsigned char **blob, uint32_t *length)
{
    return plain_blob(key, blob, length, 0);
}

// A certificate is named by its own blob; a plain key by its name and public fields.
uint32_t key_to_blob(const Key *key, unsigned char **blob, uint32_t *length)
{
    if (key != nullptr && key->cert != nullptr) {
        evpkey_store_block(key->cert->blob, key->cert->blob_len, blob, length);
        return key->cert->blob_len;
    }
    return key_to_plain_blob(key, blob, length);
}

// SHA-256 of the plain blob in unpadded base64 behind "SHA256:".
char *key_fingerprint(const Key *key)
{
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    if (plain_blob(key, &blob, &blen, 1) == 0)
        return nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    int ok = EVP_Digest(blob, blen, digest, &dlen, EVP_sha256(), nullptr) == 1;
    xfree(blob);
    if (!ok)
        return nullptr;
    static const char PREFIX[] = "SHA256:";
    const uint32_t prefix_len = sizeof PREFIX - 1;
    char *text = static_cast<char *>(xmalloc(prefix_len + 4 * ((dlen + 2) / 3) + 1));
    memcpy(text, PREFIX, prefix_len);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text + prefix_len), digest, static_cast<int>(dlen));
    while (n > 0 && text[prefix_len + static_cast<uint32_t>(n) - 1] == '=')
        n--;
    text[prefix_len + static_cast<uint32_t>(n)] = '\0';
    return text;
}

// Reads the type name, then the private fields of that type (after the certificate for one).
Key *key_get_private2(Buffer *request)
{
    uint32_t len;
    char *name = buffer_get_string(request, &len);
    if (name == nullptr)
        return nullptr;
    Key *key = nullptr;
    const KeyMethod *m = keyalg_by_name(name);
    if (m != nullptr)
        key = m->get_private(request, m);
    else if (keyalg_by_cert_name(name) != nullptr)
        key = cert_get_private(request);
    xfree(name);
    return key;
}

// Dispatches to the signer of the key's algorithm; a certificate signs with its key.
int key_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
             uint32_t data_length, uint32_t flags)
{
    const KeyMethod *m = keyalg_of(key);
    if (m == nullptr) {
        error("key_sign: illegal key type %d", key->type);
        return -1;
    }
    return m->sign(key, signature, signature_length, data, data_length, flags);
}

int key_verify(const Key *key, const unsigned char *signature, uint32_t signature_length, const unsigned char *data,
               uint32_t data_length)
{
    const KeyMethod *m = keyalg_of(key);
    return m != nullptr && m->verify(key, signature, signature_length, data, data_length);
}
