// ssh-dss keys and their signatures over the SHA-1 digest of the data.
#include "ssh-dss.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "log.h"
#include "xmalloc.h"

static const char *const DSA_PARAM_NAMES[5] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                               OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY};

// The checks of an added key's numbers (p, q, g, y, x), each bounding what a
// signature costs or proving that x is y's: 1 when they hold, else 0 after an ERROR line.
static int dss_check_private(BIGNUM *const *nums)
{
    const BIGNUM *p = nums[0], *q = nums[1], *g = nums[2], *y = nums[3], *x = nums[4];
    int qbits = BN_num_bits(q);
    if (BN_num_bits(p) > DSA_MAX_MODULUS_BITS) {
        error("ssh_dss_get_private: p of %d bits above %d", BN_num_bits(p), DSA_MAX_MODULUS_BITS);
        return 0;
    }
    if (qbits != 160 && qbits != 224 && qbits != 256) {
        error("ssh_dss_get_private: q of %d bits", qbits);
        return 0;
    }
    if (BN_cmp(g, BN_value_one()) <= 0 || BN_cmp(g, p) >= 0 || BN_is_zero(x) || BN_cmp(x, q) >= 0) {
        error("ssh_dss_get_private: g or x out of range");
        return 0;
    }
    BN_CTX *ctx = BN_CTX_secure_new();
    BIGNUM *gx = BN_secure_new();
    if (ctx == nullptr || gx == nullptr)
        fatal("ssh_dss_get_private: out of memory");
    int ok = BN_mod_exp_mont_consttime(gx, g, x, p, ctx, nullptr) && BN_cmp(gx, y) == 0;
    BN_clear_free(gx);
    BN_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        error("ssh_dss_get_private: y is not g^x mod p");
    }
    return ok;
}

// Builds the key from count numbers (4 public, 5 with the private one) and releases them.
static Key *dss_key_of(BIGNUM **nums, int count)
{
    Key *key = nullptr;
    if (count == 4 || dss_check_private(nums)) {
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        if (bld == nullptr)
            fatal("ssh_dss_get: out of memory");
        int ok = 1;
        for (int i = 0; i < count; i++)
            ok = ok && OSSL_PARAM_BLD_push_BN(bld, DSA_PARAM_NAMES[i], nums[i]);
        EVP_PKEY *pkey = nullptr;
        if (ok)
            pkey = evpkey_from_params("DSA", count == 5 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld);
        OSSL_PARAM_BLD_free(bld);
        if (pkey != nullptr)
            key = key_new(KEYTYPE_DSA, 0, pkey);
    }
    for (int i = 0; i < count; i++)
        BN_clear_free(nums[i]);
    return key;
}

// Reads count numbers (4 public, 5 with the private one) and builds the key from them.
static Key *dss_get_numbers(Buffer *b, int count)
{
    BIGNUM *nums[5];
    if (!buffer_get_bignums2(b, nums, count))
        return nullptr;
    return dss_key_of(nums, count);
}

// x after a certificate; the other four numbers come from its key.
Key *ssh_dss_get_private_of(Buffer *b, const Key *pub)
{
    if (pub == nullptr || pub->type != KEYTYPE_DSA || pub->pkey == nullptr)
        return nullptr;
    BIGNUM *nums[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int ok = 1;
    for (int i = 0; i < 4; i++)
        ok = ok && EVP_PKEY_get_bn_param(pub->pkey, DSA_PARAM_NAMES[i], &nums[i]);
    if (ok && buffer_get_bignums2(b, &nums[4], 1))
        return dss_key_of(nums, 5);
    for (BIGNUM *n : nums)
        BN_clear_free(n);
    return nullptr;
}

// The four public numbers of a blob.
Key *ssh_dss_get_public(Buffer *b)
{
    return dss_get_numbers(b, 4);
}

// The public numbers and priv_key of an add.
Key *ssh_dss_get_private(Buffer *b)
{
    return dss_get_numbers(b, 5);
}

// p, q, g, pub_key read back from the key object.
int ssh_dss_put_public(Buffer *b, const Key *key)
{
    if (key == nullptr || key->type != KEYTYPE_DSA || key->pkey == nullptr)
        return 0;
    BIGNUM *nums[4] = {nullptr, nullptr, nullptr, nullptr};
    int ok = 1;
    for (int i = 0; i < 4; i++)
        ok = ok && EVP_PKEY_get_bn_param(key->pkey, DSA_PARAM_NAMES[i], &nums[i]);
    for (int i = 0; i < 4; i++) {
        if (ok)
            buffer_put_bignum2(b, nums[i]);
        BN_free(nums[i]);
    }
    return ok;
}

// Turns the library's DER signature into r and s right-aligned in 20 bytes each; 1 on success.
static int dss_sigblob(const unsigned char *der, size_t der_length, unsigned char *sigblob)
{
    const unsigned char *p = der;
    DSA_SIG *sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der_length));
    if (sig == nullptr) {
        error("ssh_dss_sign: cannot sign");
        return 0;
    }
    const BIGNUM *r, *s;
    DSA_SIG_get0(sig, &r, &s);
    int rlen = BN_num_bytes(r);
    int slen = BN_num_bytes(s);
    int ok = rlen <= INTBLOB_LEN && slen <= INTBLOB_LEN;
    if (!ok) {
        error("bad sig size %d %d", rlen, slen);
    } else {
        log_debug1("sig size %d %d", rlen, slen);
        memset(sigblob, 0, SIGBLOB_LEN);
        BN_bn2bin(r, sigblob + SIGBLOB_LEN - INTBLOB_LEN - rlen);
        BN_bn2bin(s, sigblob + SIGBLOB_LEN - slen);
    }
    DSA_SIG_free(sig);
    return ok;
}

// Signs the SHA-1 digest with DSA and lays r and s out in 40 bytes, framed unless the old form is asked for.
int ssh_dss_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length, uint32_t flags)
{
    if (key == nullptr || key->type != KEYTYPE_DSA || key->pkey == nullptr) {
        error("ssh_dss_sign: no DSA key");
        return -1;
    }
    unsigned char *der = nullptr;
    size_t der_length = 0;
    if (!evpkey_sign(key->pkey, EVP_sha1(), data, data_length, &der, &der_length)) {
        // The numbers came from a client: a key they do not make up fails the request only.
        ERR_clear_error();
        error("ssh_dss_sign: cannot sign");
        return -1;
    }
    unsigned char sigblob[SIGBLOB_LEN];
    int ok = dss_sigblob(der, der_length, sigblob);
    explicit_bzero(der, der_length);
    xfree(der);
    if (!ok)
        return -1;
    if (flags & SSH_AGENT_OLD_SIGNATURE) {
        log_debug1("datafellows");
        evpkey_store_block(sigblob, SIGBLOB_LEN, signature, signature_length);
    } else {
        evpkey_store_signature("ssh-dss", sigblob, SIGBLOB_LEN, signature, signature_length);
    }
    explicit_bzero(sigblob, sizeof sigblob);
    return 0;
}

// The table entries take the method; DSA needs nothing of it.
static Key *dss_get_public(Buffer *b, const KeyMethod *)
{
    return ssh_dss_get_public(b);
}

static Key *dss_get_private(Buffer *b, const KeyMethod *)
{
    return ssh_dss_get_private(b);
}

// Host keys of DSA are not verified: no binding rests on them.
static int dss_verify(const Key *, const unsigned char *, uint32_t, const unsigned char *, uint32_t)
{
    return 0;
}

// Bits of p.
static int dss_bits(const Key *key)
{
    return EVP_PKEY_get_bits(key->pkey);
}

const KeyMethod SSH_DSS_METHOD = {
    "ssh-dss",       "ssh-dss-cert-v01@openssh.com", KEYTYPE_DSA,  0,          dss_get_public, ssh_dss_put_public,
    dss_get_private, ssh_dss_get_private_of,         ssh_dss_sign, dss_verify, dss_bits,
};
