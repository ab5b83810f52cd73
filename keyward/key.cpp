// Key records, names, comparison, fingerprints and the dispatch of blobs, add
// fields and signatures to the module of each algorithm.
#include "key.h"

#include <openssl/evp.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "log.h"
#include "ssh-dss.h"
#include "ssh-ecdsa.h"
#include "ssh-ed25519.h"
#include "ssh-rsa.h"
#include "xmalloc.h"

// New record around pkey.
Key *key_new(int type, int ecdsa_nid, EVP_PKEY *pkey)
{
    if (type < KEYTYPE_RSA1 || type > KEYTYPE_ED25519)
        fatal("key_new: bad key type %d", type);
    Key *k = static_cast<Key *>(xmalloc(sizeof(Key)));
    k->type = type;
    k->ecdsa_nid = type == KEYTYPE_ECDSA ? ecdsa_nid : 0;
    k->pkey = pkey;
    return k;
}

// Releases object and record; the library clears the private parts of every key type it frees.
void key_free(Key *key)
{
    if (key->type < KEYTYPE_RSA1 || key->type > KEYTYPE_ED25519)
        fatal("key_free: bad key type %d", key->type);
    EVP_PKEY_free(key->pkey);
    key->pkey = nullptr;
    xfree(key);
}

// Same type (so protocol 1 and 2 keys never match), same curve, equal public parts.
int key_equal(const Key *a, const Key *b)
{
    if (a == nullptr || b == nullptr || a->type != b->type)
        return 0;
    if (a->type < KEYTYPE_RSA1 || a->type > KEYTYPE_ED25519)
        fatal("key_equal: bad key type %d", a->type);
    if (a->pkey == nullptr || b->pkey == nullptr || a->ecdsa_nid != b->ecdsa_nid)
        return 0;
    return EVP_PKEY_eq(a->pkey, b->pkey) == 1;
}

// Modulus, prime or curve size in bits.
int key_bits(const Key *key)
{
    if (key->pkey == nullptr || key->type == KEYTYPE_UNSPEC)
        return 0;
    return EVP_PKEY_get_bits(key->pkey);
}

// Algorithm name as written in blobs.
const char *key_algorithm_name(const Key *key)
{
    switch (key->type) {
    case KEYTYPE_RSA: return "ssh-rsa";
    case KEYTYPE_DSA: return "ssh-dss";
    case KEYTYPE_ED25519: return "ssh-ed25519";
    case KEYTYPE_ECDSA: {
        const char *name = ssh_ecdsa_name(key->ecdsa_nid);
        return name != nullptr ? name : "ssh-unknown";
    }
    default: return "ssh-unknown";
    }
}

// Maps a key type name, exact and case-sensitive.
int key_type_from_name(const char *name)
{
    static const struct {
        const char *name;
        int type;
    } names[] = {
        {"rsa1", KEYTYPE_RSA1},   {"rsa", KEYTYPE_RSA},     {"dsa", KEYTYPE_DSA},
        {"ssh-rsa", KEYTYPE_RSA}, {"ssh-dss", KEYTYPE_DSA}, {"ssh-ed25519", KEYTYPE_ED25519},
    };
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0)
            return n.type;
    if (ssh_ecdsa_nid_from_name(name) != -1)
        return KEYTYPE_ECDSA;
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
    int type = key_type_from_name(name);
    switch (type) {
    case KEYTYPE_RSA: key = ssh_rsa_get_public(&b); break;
    case KEYTYPE_DSA: key = ssh_dss_get_public(&b); break;
    case KEYTYPE_ECDSA: key = ssh_ecdsa_get_public(&b, ssh_ecdsa_nid_from_name(name)); break;
    case KEYTYPE_ED25519: key = ssh_ed25519_get_public(&b); break;
    case KEYTYPE_UNSPEC: key = key_new(KEYTYPE_UNSPEC, 0, nullptr); break;
    default: error("key_from_blob: cannot handle type %s", name); break;
    }
    if (key != nullptr && buffer_len(&b) > 0)
        error("key_from_blob: remaining bytes in key blob %d", static_cast<int>(buffer_len(&b)));
    buffer_free_string(name, name_len);
    buffer_free(&b);
    return key;
}

// Writes the name and the public fields of a protocol 2 key in blob order.
uint32_t key_to_blob(const Key *key, unsigned char **blob, uint32_t *length)
{
    if (key == nullptr) {
        error("key_to_blob: key == NULL");
        return 0;
    }
    Buffer b;
    buffer_init(&b);
    buffer_put_cstring(&b, key_algorithm_name(key));
    int ok = 0;
    switch (key->type) {
    case KEYTYPE_RSA: ok = ssh_rsa_put_public(&b, key); break;
    case KEYTYPE_DSA: ok = ssh_dss_put_public(&b, key); break;
    case KEYTYPE_ECDSA: ok = ssh_ecdsa_put_public(&b, key); break;
    case KEYTYPE_ED25519: ok = ssh_ed25519_put_public(&b, key); break;
    default: break;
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

// SHA-256 of the blob in unpadded base64 behind "SHA256:".
char *key_fingerprint(const Key *key)
{
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    if (key_to_blob(key, &blob, &blen) == 0)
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

// Reads the type name, then the private fields of that type.
Key *key_get_private2(Buffer *request)
{
    uint32_t len;
    char *name = buffer_get_string(request, &len);
    if (name == nullptr)
        return nullptr;
    int type = key_type_from_name(name);
    Key *key = nullptr;
    switch (type) {
    case KEYTYPE_RSA: key = ssh_rsa_get_private(request); break;
    case KEYTYPE_DSA: key = ssh_dss_get_private(request); break;
    case KEYTYPE_ECDSA: key = ssh_ecdsa_get_private(request, ssh_ecdsa_nid_from_name(name)); break;
    case KEYTYPE_ED25519: key = ssh_ed25519_get_private(request); break;
    default: break;
    }
    xfree(name);
    return key;
}

// Dispatches to the signer of the key's type.
int key_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
             uint32_t data_length, uint32_t flags)
{
    switch (key->type) {
    case KEYTYPE_DSA: return ssh_dss_sign(key, signature, signature_length, data, data_length, flags);
    case KEYTYPE_RSA: return ssh_rsa_sign(key, signature, signature_length, data, data_length, flags);
    case KEYTYPE_ECDSA: return ssh_ecdsa_sign(key, signature, signature_length, data, data_length);
    case KEYTYPE_ED25519: return ssh_ed25519_sign(key, signature, signature_length, data, data_length);
    default: error("key_sign: illegal key type %d", key->type); return -1;
    }
}
