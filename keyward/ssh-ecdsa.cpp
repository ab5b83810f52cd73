// ECDSA keys over the three NIST curves and their signatures.
#include "ssh-ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "log.h"
#include "xmalloc.h"

struct Curve {
    int nid;
    const char *key_name;    // the key type name
    const char *curve_name;  // the curve field of blobs
    const char *group_name;  // the library's name of the group
    int field_bytes;         // length of X and of Y
};

static const Curve CURVES[] = {
    {NID_X9_62_prime256v1, "ecdsa-sha2-nistp256", "nistp256", "prime256v1", 32},
    {NID_secp384r1, "ecdsa-sha2-nistp384", "nistp384", "secp384r1", 48},
    {NID_secp521r1, "ecdsa-sha2-nistp521", "nistp521", "secp521r1", 66},
};

// The table entry of a nid, or nullptr.
static const Curve *curve_of(int nid)
{
    for (const Curve &c : CURVES)
        if (c.nid == nid)
            return &c;
    return nullptr;
}

// Looks the key type name up in the curve table.
int ssh_ecdsa_nid_from_name(const char *name)
{
    for (const Curve &c : CURVES)
        if (strcmp(name, c.key_name) == 0)
            return c.nid;
    return -1;
}

// The key type name of the curve's table entry.
const char *ssh_ecdsa_name(int nid)
{
    const Curve *c = curve_of(nid);
    return c != nullptr ? c->key_name : nullptr;
}

// Digest of a curve's signatures: SHA-256, SHA-384, SHA-512 by size.
static const EVP_MD *curve_digest(int nid)
{
    switch (nid) {
    case NID_X9_62_prime256v1: return EVP_sha256();
    case NID_secp384r1: return EVP_sha384();
    default: return EVP_sha512();
    }
}

// Reads the curve name and the point, checking both against the curve; the point
// block is handed back through q (released by the caller), its length through q_length.
static int get_curve_and_point(Buffer *b, const Curve *c, char **q, uint32_t *q_length)
{
    uint32_t len;
    char *curve = buffer_get_string(b, &len);
    if (curve == nullptr)
        return 0;
    int same = len == strlen(c->curve_name) && memcmp(curve, c->curve_name, len) == 0;
    xfree(curve);
    if (!same) {
        error("ssh_ecdsa: curve does not match the key type %s", c->key_name);
        return 0;
    }
    *q = buffer_get_string(b, q_length);
    if (*q == nullptr)
        return 0;
    if (*q_length != 1 + 2 * static_cast<uint32_t>(c->field_bytes) || (*q)[0] != 0x04) {
        error("ssh_ecdsa: not an uncompressed point of %s", c->curve_name);
        xfree(*q);
        *q = nullptr;
        return 0;
    }
    return 1;
}

// Builds a key of the curve from the point and, when d is given, the private number.
// The library refuses points off the curve; a private key must give the point.
static Key *ecdsa_key(const Curve *c, const char *q, uint32_t q_length, const BIGNUM *d)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr)
        fatal("ssh_ecdsa: out of memory");
    EVP_PKEY *pkey = nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c->group_name, 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q, q_length) &&
        (d == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d)))
        pkey = evpkey_from_params("EC", d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld);
    OSSL_PARAM_BLD_free(bld);
    if (pkey == nullptr) {
        error("ssh_ecdsa: not a key of %s", c->curve_name);
        return nullptr;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    int ok = ctx != nullptr && (d != nullptr ? EVP_PKEY_pairwise_check(ctx) : EVP_PKEY_public_check_quick(ctx)) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        error(d != nullptr ? "ssh_ecdsa: private key does not give the point" : "ssh_ecdsa: point not on %s",
              c->curve_name);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return key_new(KEYTYPE_ECDSA, c->nid, pkey);
}

// Curve and point, then d when the private key is wanted.
static Key *ecdsa_get(Buffer *b, int nid, int with_private)
{
    const Curve *c = curve_of(nid);
    char *q = nullptr;
    uint32_t q_length = 0;
    if (c == nullptr || !get_curve_and_point(b, c, &q, &q_length))
        return nullptr;
    Key *key = nullptr;
    BIGNUM *d = nullptr;
    if (with_private) {
        d = BN_secure_new();
        if (d == nullptr)
            fatal("ssh_ecdsa: out of memory");
    }
    if (d == nullptr || buffer_get_bignum2(b, d))
        key = ecdsa_key(c, q, q_length, d);
    BN_clear_free(d);
    xfree(q);
    return key;
}

// d after a certificate; the point is the certificate key's.
Key *ssh_ecdsa_get_private_of(Buffer *b, const Key *pub)
{
    const Curve *c = pub != nullptr && pub->type == KEYTYPE_ECDSA ? curve_of(pub->ecdsa_nid) : nullptr;
    unsigned char point[1 + 2 * 66];
    size_t len = 0;
    if (c == nullptr || pub->pkey == nullptr ||
        EVP_PKEY_get_octet_string_param(pub->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1)
        return nullptr;
    BIGNUM *d = BN_secure_new();
    if (d == nullptr)
        fatal("ssh_ecdsa: out of memory");
    Key *key = nullptr;
    if (buffer_get_bignum2(b, d))
        key = ecdsa_key(c, reinterpret_cast<const char *>(point), static_cast<uint32_t>(len), d);
    BN_clear_free(d);
    return key;
}

// Curve and point of a blob.
Key *ssh_ecdsa_get_public(Buffer *b, int nid)
{
    return ecdsa_get(b, nid, 0);
}

// Curve, point and d of an add.
Key *ssh_ecdsa_get_private(Buffer *b, int nid)
{
    return ecdsa_get(b, nid, 1);
}

// The curve name, then the point in its uncompressed form.
int ssh_ecdsa_put_public(Buffer *b, const Key *key)
{
    const Curve *c = key != nullptr && key->type == KEYTYPE_ECDSA ? curve_of(key->ecdsa_nid) : nullptr;
    if (c == nullptr || key->pkey == nullptr)
        return 0;
    unsigned char point[1 + 2 * 66];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 1 + 2 * static_cast<size_t>(c->field_bytes) || point[0] != 0x04)
        return 0;
    buffer_put_cstring(b, c->curve_name);
    buffer_put_string(b, point, static_cast<uint32_t>(len));
    return 1;
}

// Signs with the curve's digest and rewrites the library's DER r and s as two mpints.
int ssh_ecdsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                   uint32_t data_length)
{
    const Curve *c = key != nullptr && key->type == KEYTYPE_ECDSA ? curve_of(key->ecdsa_nid) : nullptr;
    if (c == nullptr || key->pkey == nullptr) {
        error("ssh_ecdsa_sign: no ECDSA key");
        return -1;
    }
    unsigned char *der = nullptr;
    size_t der_length = 0;
    if (!evpkey_sign(key->pkey, curve_digest(c->nid), data, data_length, &der, &der_length)) {
        ERR_clear_error();
        error("ssh_ecdsa_sign: cannot sign");
        return -1;
    }
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length));
    explicit_bzero(der, der_length);
    xfree(der);
    if (sig == nullptr) {
        error("ssh_ecdsa_sign: cannot sign");
        return -1;
    }
    Buffer rs;
    buffer_init(&rs);
    buffer_put_bignum2(&rs, ECDSA_SIG_get0_r(sig));
    buffer_put_bignum2(&rs, ECDSA_SIG_get0_s(sig));
    ECDSA_SIG_free(sig);
    evpkey_store_signature(c->key_name, buffer_ptr(&rs), buffer_len(&rs), signature, signature_length);
    buffer_free(&rs);
    return 0;
}

// Reads the two mpints of a signature body into the library's DER form; the new
// block goes through der (released by the caller); 1 on success.
static int ecdsa_der_of(const unsigned char *body, uint32_t body_length, unsigned char **der, int *der_length)
{
    Buffer rs;
    buffer_init(&rs);
    buffer_append(&rs, body, body_length);
    BIGNUM *nums[2];
    int got = buffer_get_bignums2(&rs, nums, 2);
    uint32_t rest = buffer_len(&rs);
    buffer_free(&rs);
    if (!got)
        return 0;
    if (rest != 0) {
        BN_free(nums[0]);
        BN_free(nums[1]);
        return 0;
    }
    ECDSA_SIG *sig = ECDSA_SIG_new();
    if (sig == nullptr || !ECDSA_SIG_set0(sig, nums[0], nums[1])) {
        BN_free(nums[0]);
        BN_free(nums[1]);
        ECDSA_SIG_free(sig);
        return 0;
    }
    *der = nullptr;
    *der_length = i2d_ECDSA_SIG(sig, der);
    ECDSA_SIG_free(sig);
    return *der_length > 0;
}

int ssh_ecdsa_verify(const Key *key, const unsigned char *signature, uint32_t signature_length,
                     const unsigned char *data, uint32_t data_length)
{
    const Curve *c = key != nullptr && key->type == KEYTYPE_ECDSA ? curve_of(key->ecdsa_nid) : nullptr;
    const unsigned char *name, *body;
    uint32_t name_len, body_len;
    if (c == nullptr || key->pkey == nullptr ||
        !evpkey_split_signature(signature, signature_length, &name, &name_len, &body, &body_len) ||
        !evpkey_name_is(name, name_len, c->key_name))
        return 0;
    unsigned char *der = nullptr;
    int der_length = 0;
    if (!ecdsa_der_of(body, body_len, &der, &der_length)) {
        ERR_clear_error();
        return 0;
    }
    int ok = evpkey_verify(key->pkey, curve_digest(c->nid), data, data_length, der, static_cast<size_t>(der_length));
    OPENSSL_free(der);
    return ok;
}

// The table entries: the method names the curve.
static Key *ecdsa_get_public(Buffer *b, const KeyMethod *m)
{
    return ssh_ecdsa_get_public(b, m->nid);
}

static Key *ecdsa_get_private(Buffer *b, const KeyMethod *m)
{
    return ssh_ecdsa_get_private(b, m->nid);
}

static int ecdsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                      uint32_t data_length, uint32_t)
{
    return ssh_ecdsa_sign(key, signature, signature_length, data, data_length);
}

// Bits of the curve's order.
static int ecdsa_bits(const Key *key)
{
    return EVP_PKEY_get_bits(key->pkey);
}

#define ECDSA_METHOD(curve, nid)                                                                                       \
    {                                                                                                                  \
        "ecdsa-sha2-" curve, "ecdsa-sha2-" curve "-cert-v01@openssh.com", KEYTYPE_ECDSA, nid, ecdsa_get_public,        \
            ssh_ecdsa_put_public, ecdsa_get_private, ssh_ecdsa_get_private_of, ecdsa_sign, ssh_ecdsa_verify,           \
            ecdsa_bits                                                                                                 \
    }

const KeyMethod SSH_ECDSA_P256_METHOD = ECDSA_METHOD("nistp256", NID_X9_62_prime256v1);
const KeyMethod SSH_ECDSA_P384_METHOD = ECDSA_METHOD("nistp384", NID_secp384r1);
const KeyMethod SSH_ECDSA_P521_METHOD = ECDSA_METHOD("nistp521", NID_secp521r1);
