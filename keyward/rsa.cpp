// RSA keys on the library's generic keys: construction, the checks of added keys,
// protocol 1 add fields and the challenge decryption.
#include "rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "log.h"
#include "xmalloc.h"

// Public numbers only.
Key *rsa_key_from_public(int type, const BIGNUM *n, const BIGNUM *e)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr)
        fatal("rsa_key_from_public: out of memory");
    EVP_PKEY *pkey = nullptr;
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
        pkey = evpkey_from_params("RSA", EVP_PKEY_PUBLIC_KEY, bld);
    OSSL_PARAM_BLD_free(bld);
    return pkey != nullptr ? key_new(type, 0, pkey) : nullptr;
}

// 1 when a * b == 1 modulo m (m above 1).
static int inverts(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BIGNUM *scratch, BN_CTX *ctx)
{
    return !BN_is_zero(m) && !BN_is_one(m) && BN_mod_mul(scratch, a, b, m, ctx) && BN_is_one(scratch);
}

// Checks the private numbers against n and e and derives dmp1 and dmq1 into the
// outputs; 1 when they make up one consistent key, else 0 with a reason logged.
static int rsa_check_private(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *iqmp, const BIGNUM *p,
                             const BIGNUM *q, BIGNUM *dmp1, BIGNUM *dmq1)
{
    if (BN_num_bits(n) > RSA_MAX_MODULUS_BITS) {
        error("rsa_check_private: modulus of %d bits above %d", BN_num_bits(n), RSA_MAX_MODULUS_BITS);
        return 0;
    }
    BN_CTX *ctx = BN_CTX_secure_new();
    BIGNUM *scratch = BN_secure_new();
    BIGNUM *pm1 = BN_secure_new();
    BIGNUM *qm1 = BN_secure_new();
    if (ctx == nullptr || scratch == nullptr || pm1 == nullptr || qm1 == nullptr)
        fatal("rsa_check_private: out of memory");
    int ok = 0;
    // Primes that give no CRT exponent (1 or below) or whose product is not n get the
    // line the agent has always logged for bad primes. Every other number lies below n
    // (and iqmp below p), which also bounds what each signature costs: a longer e alone
    // would make every one take seconds.
    if (BN_cmp(p, BN_value_one()) <= 0 || BN_cmp(q, BN_value_one()) <= 0 || BN_cmp(p, n) >= 0 || BN_cmp(q, n) >= 0 ||
        !BN_mul(scratch, p, q, ctx) || BN_cmp(scratch, n) != 0)
        error("process_add_identity: bad RSA primes");
    else if (BN_cmp(e, BN_value_one()) <= 0 || BN_cmp(e, n) >= 0 || BN_is_zero(d) || BN_cmp(d, n) >= 0 ||
             BN_cmp(iqmp, p) >= 0)
        error("rsa_check_private: e, d or iqmp out of range");
    else if (!BN_sub(pm1, p, BN_value_one()) || !BN_sub(qm1, q, BN_value_one()) || !inverts(d, e, pm1, scratch, ctx) ||
             !inverts(d, e, qm1, scratch, ctx))
        error("rsa_check_private: d does not match e");
    else if (!inverts(iqmp, q, p, scratch, ctx))
        error("rsa_check_private: iqmp is not the inverse of q");
    else
        ok = BN_mod(dmp1, d, pm1, ctx) && BN_mod(dmq1, d, qm1, ctx);
    BN_clear_free(scratch);
    BN_clear_free(pm1);
    BN_clear_free(qm1);
    BN_CTX_free(ctx);
    return ok;
}

// Checks the numbers, then builds the key with all eight of them.
Key *rsa_key_from_private(int type, const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *iqmp,
                          const BIGNUM *p, const BIGNUM *q)
{
    BIGNUM *dmp1 = BN_secure_new();
    BIGNUM *dmq1 = BN_secure_new();
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (dmp1 == nullptr || dmq1 == nullptr || bld == nullptr)
        fatal("rsa_key_from_private: out of memory");
    EVP_PKEY *pkey = nullptr;
    if (rsa_check_private(n, e, d, iqmp, p, q, dmp1, dmq1) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp))
        pkey = evpkey_from_params("RSA", EVP_PKEY_KEYPAIR, bld);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(dmp1);
    BN_clear_free(dmq1);
    return pkey != nullptr ? key_new(type, 0, pkey) : nullptr;
}

// Reads n and e back out of the key object.
int rsa_key_public_numbers(const Key *key, BIGNUM **n, BIGNUM **e)
{
    *n = nullptr;
    *e = nullptr;
    if (key == nullptr || (key->type != KEYTYPE_RSA1 && key->type != KEYTYPE_RSA) || key->pkey == nullptr)
        return 0;
    if (EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_N, n) &&
        EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, e))
        return 1;
    BN_free(*n);
    BN_free(*e);
    *n = nullptr;
    *e = nullptr;
    return 0;
}

// The primes arrive as q then p in the crypto library's naming.
Key *rsa1_get_private_key(Buffer *request)
{
    uint32_t bits;
    BIGNUM *nums[6];  // n, e, d, iqmp, q, p
    if (!buffer_get_int(request, &bits) || !buffer_get_bignums(request, nums, 6))
        return nullptr;
    Key *key = rsa_key_from_private(KEYTYPE_RSA1, nums[0], nums[1], nums[2], nums[3], nums[5], nums[4]);
    for (BIGNUM *n : nums)
        BN_clear_free(n);
    return key;
}

// Private decryption with PKCS #1 v1.5 padding; the work areas are wiped.
int rsa_private_decrypt(BIGNUM *out, const BIGNUM *in, const Key *key)
{
    int is_rsa = key != nullptr && (key->type == KEYTYPE_RSA1 || key->type == KEYTYPE_RSA) && key->pkey != nullptr;
    int olen = is_rsa ? EVP_PKEY_get_size(key->pkey) : 0;
    int ilen = BN_num_bytes(in);
    if (olen <= 0 || ilen <= 0) {
        error("rsa_private_decrypt() failed");
        return -1;
    }
    unsigned char *outbuf = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(olen)));
    unsigned char *inbuf = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(ilen)));
    BN_bn2bin(in, inbuf);
    size_t len = static_cast<size_t>(olen);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
    int ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_decrypt(ctx, outbuf, &len, inbuf, static_cast<size_t>(ilen)) == 1 && len > 0;
    EVP_PKEY_CTX_free(ctx);
    int result = -1;
    if (ok) {
        BN_bin2bn(outbuf, static_cast<int>(len), out);
        result = static_cast<int>(len);
    } else {
        ERR_clear_error();
        error("rsa_private_decrypt() failed");
    }
    explicit_bzero(outbuf, static_cast<size_t>(olen));
    explicit_bzero(inbuf, static_cast<size_t>(ilen));
    xfree(outbuf);
    xfree(inbuf);
    return result;
}
