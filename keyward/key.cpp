// Key records, names, comparison and protocol 2 public-key blobs.
#include "key.h"

#include <string.h>

#include "bufaux.h"
#include "log.h"
#include "rsa.h"
#include "ssh-dss.h"
#include "ssh-rsa.h"
#include "xmalloc.h"

// New record with zero-valued public numbers.
Key *key_new(int type)
{
    Key *k = static_cast<Key *>(xmalloc(sizeof(Key)));
    k->type = type;
    k->rsa = nullptr;
    k->dsa = nullptr;
    switch (type) {
    case KEYTYPE_RSA1:
    case KEYTYPE_RSA:
        k->rsa = RSA_new();
        if (k->rsa == nullptr || !RSA_set0_key(k->rsa, BN_new(), BN_new(), nullptr))
            fatal("key_new: RSA_new failed");
        break;
    case KEYTYPE_DSA:
        k->dsa = DSA_new();
        if (k->dsa == nullptr || !DSA_set0_pqg(k->dsa, BN_new(), BN_new(), BN_new()) ||
            !DSA_set0_key(k->dsa, BN_new(), nullptr))
            fatal("key_new: DSA_new failed");
        break;
    case KEYTYPE_UNSPEC: break;
    default: fatal("key_new: bad key type %d", type);
    }
    return k;
}

// Releases objects and record; RSA_free and DSA_free clear the private numbers.
void key_free(Key *key)
{
    switch (key->type) {
    case KEYTYPE_RSA1:
    case KEYTYPE_RSA:
        if (key->rsa != nullptr)
            RSA_free(key->rsa);
        key->rsa = nullptr;
        break;
    case KEYTYPE_DSA:
        if (key->dsa != nullptr)
            DSA_free(key->dsa);
        key->dsa = nullptr;
        break;
    case KEYTYPE_UNSPEC: break;
    default: fatal("key_free: bad key type %d", key->type);
    }
    xfree(key);
}

// Same type and equal public numbers; protocol 1 and 2 keys never match.
int key_equal(const Key *a, const Key *b)
{
    if (a == nullptr || b == nullptr || a->type != b->type)
        return 0;
    switch (a->type) {
    case KEYTYPE_RSA1:
    case KEYTYPE_RSA: {
        if (a->rsa == nullptr || b->rsa == nullptr)
            return 0;
        const BIGNUM *na, *ea, *nb, *eb;
        RSA_get0_key(a->rsa, &na, &ea, nullptr);
        RSA_get0_key(b->rsa, &nb, &eb, nullptr);
        return BN_cmp(ea, eb) == 0 && BN_cmp(na, nb) == 0;
    }
    case KEYTYPE_DSA: {
        if (a->dsa == nullptr || b->dsa == nullptr)
            return 0;
        const BIGNUM *pa, *qa, *ga, *ya, *pb, *qb, *gb, *yb;
        DSA_get0_pqg(a->dsa, &pa, &qa, &ga);
        DSA_get0_pqg(b->dsa, &pb, &qb, &gb);
        DSA_get0_key(a->dsa, &ya, nullptr);
        DSA_get0_key(b->dsa, &yb, nullptr);
        return BN_cmp(pa, pb) == 0 && BN_cmp(qa, qb) == 0 && BN_cmp(ga, gb) == 0 && BN_cmp(ya, yb) == 0;
    }
    default: fatal("key_equal: bad key type %d", a->type);
    }
}

// Modulus or prime size in bits.
int key_bits(const Key *key)
{
    switch (key->type) {
    case KEYTYPE_RSA1:
    case KEYTYPE_RSA: return key->rsa != nullptr ? BN_num_bits(RSA_get0_n(key->rsa)) : 0;
    case KEYTYPE_DSA: return key->dsa != nullptr ? BN_num_bits(DSA_get0_p(key->dsa)) : 0;
    default: return 0;
    }
}

// Algorithm name as written in blobs.
const char *key_algorithm_name(const Key *key)
{
    switch (key->type) {
    case KEYTYPE_RSA: return "ssh-rsa";
    case KEYTYPE_DSA: return "ssh-dss";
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
        {"ssh-rsa", KEYTYPE_RSA}, {"ssh-dss", KEYTYPE_DSA},
    };
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0)
            return n.type;
    log_debug2("key_type_from_name: unknown key type '%s'", name);
    return KEYTYPE_UNSPEC;
}

// Replaces n and e.
void key_set_rsa_public(Key *key, BIGNUM *n, BIGNUM *e)
{
    RSA_set0_key(key->rsa, n, e, nullptr);
}

// Sets d, p, q, iqmp, then dmp1 and dmq1 from them.
int key_set_rsa_private(Key *key, BIGNUM *d, BIGNUM *iqmp, BIGNUM *p, BIGNUM *q)
{
    RSA_set0_key(key->rsa, nullptr, nullptr, d);
    RSA_set0_factors(key->rsa, p, q);
    RSA_set0_crt_params(key->rsa, BN_new(), BN_new(), iqmp);
    return rsa_derive_crt_exponents(key->rsa);
}

// Replaces the DSA numbers.
void key_set_dsa(Key *key, BIGNUM *p, BIGNUM *q, BIGNUM *g, BIGNUM *pub_key, BIGNUM *priv_key)
{
    DSA_set0_pqg(key->dsa, p, q, g);
    DSA_set0_key(key->dsa, pub_key, priv_key);
}

// Rebuilds a public key from its blob; a blob cut short gives no key.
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
    BIGNUM *nums[4];
    switch (type) {
    case KEYTYPE_RSA:
        if (buffer_get_bignums2(&b, nums, 2)) {
            key = key_new(KEYTYPE_RSA);
            key_set_rsa_public(key, nums[1], nums[0]);
        }
        break;
    case KEYTYPE_DSA:
        if (buffer_get_bignums2(&b, nums, 4)) {
            key = key_new(KEYTYPE_DSA);
            key_set_dsa(key, nums[0], nums[1], nums[2], nums[3], nullptr);
        }
        break;
    case KEYTYPE_UNSPEC: key = key_new(KEYTYPE_UNSPEC); break;
    default: error("key_from_blob: cannot handle type %s", name); break;
    }
    if (key != nullptr && buffer_len(&b) > 0)
        error("key_from_blob: remaining bytes in key blob %d", static_cast<int>(buffer_len(&b)));
    buffer_free_string(name, name_len);
    buffer_free(&b);
    return key;
}

// Writes the public numbers of an RSA or DSA key in blob order.
uint32_t key_to_blob(const Key *key, unsigned char **blob, uint32_t *length)
{
    if (key == nullptr) {
        error("key_to_blob: key == NULL");
        return 0;
    }
    Buffer b;
    switch (key->type) {
    case KEYTYPE_RSA: {
        const BIGNUM *n, *e;
        RSA_get0_key(key->rsa, &n, &e, nullptr);
        buffer_init(&b);
        buffer_put_cstring(&b, key_algorithm_name(key));
        buffer_put_bignum2(&b, e);
        buffer_put_bignum2(&b, n);
        break;
    }
    case KEYTYPE_DSA: {
        const BIGNUM *p, *q, *g, *y;
        DSA_get0_pqg(key->dsa, &p, &q, &g);
        DSA_get0_key(key->dsa, &y, nullptr);
        buffer_init(&b);
        buffer_put_cstring(&b, key_algorithm_name(key));
        buffer_put_bignum2(&b, p);
        buffer_put_bignum2(&b, q);
        buffer_put_bignum2(&b, g);
        buffer_put_bignum2(&b, y);
        break;
    }
    default: error("key_to_blob: illegal key type %d", key->type); return 0;
    }
    uint32_t len = buffer_len(&b);
    if (blob != nullptr) {
        *blob = static_cast<unsigned char *>(xmalloc(len));
        memcpy(*blob, buffer_ptr(&b), len);
    }
    if (length != nullptr)
        *length = len;
    buffer_free(&b);
    return len;
}

// Dispatches to the signer of the key's type.
int key_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
             uint32_t data_length)
{
    switch (key->type) {
    case KEYTYPE_DSA: return ssh_dss_sign(key, signature, signature_length, data, data_length);
    case KEYTYPE_RSA: return ssh_rsa_sign(key, signature, signature_length, data, data_length);
    default: error("key_sign: illegal key type %d", key->type); return -1;
    }
}
