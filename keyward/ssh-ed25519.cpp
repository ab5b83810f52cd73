// Ed25519 keys and signatures.
#include "ssh-ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "log.h"
#include "xmalloc.h"

// Reads string A and checks its length; the new block goes to the caller.
static char *get_public_bytes(Buffer *b)
{
    uint32_t len;
    char *a = buffer_get_string(b, &len);
    if (a != nullptr && len != ED25519_PUBLIC_LEN) {
        error("ssh_ed25519: public key of %u bytes", len);
        xfree(a);
        return nullptr;
    }
    return a;
}

// The key is made from A alone.
Key *ssh_ed25519_get_public(Buffer *b)
{
    char *a = get_public_bytes(b);
    if (a == nullptr)
        return nullptr;
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char *>(a),
                                                 ED25519_PUBLIC_LEN);
    xfree(a);
    return pkey != nullptr ? key_new(KEYTYPE_ED25519, 0, pkey) : nullptr;
}

// The key is made from the seed alone; the public half it derives must equal both copies of A.
Key *ssh_ed25519_get_private(Buffer *b)
{
    char *a = get_public_bytes(b);
    if (a == nullptr)
        return nullptr;
    uint32_t len;
    char *ka = buffer_get_string(b, &len);
    Key *key = nullptr;
    if (ka == nullptr) {
        xfree(a);
        return nullptr;
    }
    if (len != ED25519_SEED_LEN + ED25519_PUBLIC_LEN || memcmp(ka + ED25519_SEED_LEN, a, ED25519_PUBLIC_LEN) != 0) {
        error("ssh_ed25519: private key field does not hold the public key");
    } else {
        EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char *>(ka),
                                                      ED25519_SEED_LEN);
        unsigned char derived[ED25519_PUBLIC_LEN];
        size_t dlen = sizeof derived;
        if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, derived, &dlen) != 1 || dlen != ED25519_PUBLIC_LEN ||
            CRYPTO_memcmp(derived, a, ED25519_PUBLIC_LEN) != 0) {
            ERR_clear_error();
            error("ssh_ed25519: seed does not give the public key");
            EVP_PKEY_free(pkey);
        } else {
            key = key_new(KEYTYPE_ED25519, 0, pkey);
        }
    }
    buffer_free_string(ka, len);
    xfree(a);
    return key;
}

// The 32 bytes of A.
int ssh_ed25519_put_public(Buffer *b, const Key *key)
{
    if (key == nullptr || key->type != KEYTYPE_ED25519 || key->pkey == nullptr)
        return 0;
    unsigned char a[ED25519_PUBLIC_LEN];
    size_t len = sizeof a;
    if (EVP_PKEY_get_raw_public_key(key->pkey, a, &len) != 1 || len != ED25519_PUBLIC_LEN)
        return 0;
    buffer_put_string(b, a, ED25519_PUBLIC_LEN);
    return 1;
}

// Ed25519 hashes the data itself, so no digest is named.
int ssh_ed25519_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                     uint32_t data_length)
{
    if (key == nullptr || key->type != KEYTYPE_ED25519 || key->pkey == nullptr) {
        error("ssh_ed25519_sign: no Ed25519 key");
        return -1;
    }
    unsigned char *sig = nullptr;
    size_t len = 0;
    if (!evpkey_sign(key->pkey, nullptr, data, data_length, &sig, &len) || len != ED25519_SIGNATURE_LEN) {
        ERR_clear_error();
        error("ssh_ed25519_sign: cannot sign");
        if (sig != nullptr)
            xfree(sig);
        return -1;
    }
    evpkey_store_signature("ssh-ed25519", sig, ED25519_SIGNATURE_LEN, signature, signature_length);
    explicit_bzero(sig, len);
    xfree(sig);
    return 0;
}
