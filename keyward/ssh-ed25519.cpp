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
    // A block of the wrong length is released here, so a non-null result is exactly
    // ED25519_PUBLIC_LEN bytes and callers read that many without checking again.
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
    // The library copies the raw bytes into its key object, so the block can be released straight
    // after, whether or not a key was made.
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
    // The second field is the 32-byte seed followed by a second copy of A, 64 bytes in all.
    char *ka = buffer_get_string(b, &len);
    Key *key = nullptr;
    if (ka == nullptr) {
        xfree(a);
        return nullptr;
    }
    // The length is tested first, so the comparison stays inside the block: a field of only the
    // 32-byte seed is refused before its missing second half is read.
    if (len != ED25519_SEED_LEN + ED25519_PUBLIC_LEN || memcmp(ka + ED25519_SEED_LEN, a, ED25519_PUBLIC_LEN) != 0) {
        error("ssh_ed25519: private key field does not hold the public key");
    } else {
        EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char *>(ka),
                                                      ED25519_SEED_LEN);
        unsigned char derived[ED25519_PUBLIC_LEN];
        size_t dlen = sizeof derived;
        // Comparing the two copies of A shows only that the fields agree with each other; deriving
        // A from the seed ties the private half to them. One branch serves both a refused seed and
        // a mismatch, since EVP_PKEY_free accepts nullptr.
        if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, derived, &dlen) != 1 || dlen != ED25519_PUBLIC_LEN ||
            CRYPTO_memcmp(derived, a, ED25519_PUBLIC_LEN) != 0) {
            ERR_clear_error();
            error("ssh_ed25519: seed does not give the public key");
            EVP_PKEY_free(pkey);
        } else {
            key = key_new(KEYTYPE_ED25519, 0, pkey);
        }
    }
    // Success and both refusals meet here. ka held the seed and is released together with its
    // length, while a is public and needs only xfree.
    buffer_free_string(ka, len);
    xfree(a);
    return key;
}

// The same two fields as a plain add; the A they carry must be the certificate's.
Key *ssh_ed25519_get_private_of(Buffer *b, const Key *pub)
{
    // The certificate's key is checked before anything is read, so an unusable one leaves the
    // buffer untouched.
    unsigned char a[ED25519_PUBLIC_LEN];
    size_t len = sizeof a;
    if (pub == nullptr || pub->type != KEYTYPE_ED25519 || pub->pkey == nullptr ||
        EVP_PKEY_get_raw_public_key(pub->pkey, a, &len) != 1 || len != ED25519_PUBLIC_LEN)
        return nullptr;
    Key *key = ssh_ed25519_get_private(b);
    // The fields have so far been checked only against each other, so a consistent pair of some
    // other key would get this far. EVP_PKEY_eq can also return negative values, hence the test
    // against 1.
    if (key != nullptr && EVP_PKEY_eq(key->pkey, pub->pkey) != 1) {
        error("ssh_ed25519: private key is not the certificate's");
        key_free(key);
        key = nullptr;
    }
    return key;
}

// The 32 bytes of A.
int ssh_ed25519_put_public(Buffer *b, const Key *key)
{
    if (key == nullptr || key->type != KEYTYPE_ED25519 || key->pkey == nullptr)
        return 0;
    unsigned char a[ED25519_PUBLIC_LEN];
    size_t len = sizeof a;
    // len goes in as the room in a and comes back as the bytes written. Nothing is appended to the
    // buffer until both checks pass.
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
    // A signature of unexpected length counts as a failure too; sig is then set and has to be
    // released, whereas a failed call may leave it null.
    if (!evpkey_sign(key->pkey, nullptr, data, data_length, &sig, &len) || len != ED25519_SIGNATURE_LEN) {
        ERR_clear_error();
        error("ssh_ed25519_sign: cannot sign");
        if (sig != nullptr)
            xfree(sig);
        return -1;
    }
    // Framed as two strings: 4 + 11 bytes for the name and 4 + 64 for the signature, 83 in all.
    evpkey_store_signature("ssh-ed25519", sig, ED25519_SIGNATURE_LEN, signature, signature_length);
    explicit_bzero(sig, len);
    xfree(sig);
    return 0;
}

// Returns 1 only for a matching name, an exact body length and a valid signature; a malformed
// block gives 0 just as a wrong signature does. The body goes to the library as it stands, with no
// DER form to rebuild as for ECDSA.
int ssh_ed25519_verify(const Key *key, const unsigned char *signature, uint32_t signature_length,
                       const unsigned char *data, uint32_t data_length)
{
    const unsigned char *name, *body;
    uint32_t name_len, body_len;
    if (key == nullptr || key->type != KEYTYPE_ED25519 || key->pkey == nullptr ||
        !evpkey_split_signature(signature, signature_length, &name, &name_len, &body, &body_len) ||
        !evpkey_name_is(name, name_len, "ssh-ed25519") || body_len != ED25519_SIGNATURE_LEN)
        return 0;
    return evpkey_verify(key->pkey, nullptr, data, data_length, body, body_len);
}

// The table entries take the method; Ed25519 needs nothing of it.
static Key *ed25519_get_public(Buffer *b, const KeyMethod *)
{
    return ssh_ed25519_get_public(b);
}

static Key *ed25519_get_private(Buffer *b, const KeyMethod *)
{
    return ssh_ed25519_get_private(b);
}

// The unnamed last parameter is the request's flags: SSH_AGENT_OLD_SIGNATURE changes nothing here,
// and the signature is framed regardless.
static int ed25519_sign(const Key *key, unsigned char **signature, uint32_t *signature_length,
                        const unsigned char *data, uint32_t data_length, uint32_t)
{
    return ssh_ed25519_sign(key, signature, signature_length, data, data_length);
}

// The size is fixed for this key type, so the key is not looked at.
static int ed25519_bits(const Key *)
{
    return 256;
}

// The entries are positional and must keep the field order of KeyMethod; the 0 stands where the
// ECDSA tables carry their curve's nid.
const KeyMethod SSH_ED25519_METHOD = {
    "ssh-ed25519",       "ssh-ed25519-cert-v01@openssh.com",
    KEYTYPE_ED25519,     0,
    ed25519_get_public,  ssh_ed25519_put_public,
    ed25519_get_private, ssh_ed25519_get_private_of,
    ed25519_sign,        ssh_ed25519_verify,
    ed25519_bits,
};
