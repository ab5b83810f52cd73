// ssh-rsa keys and their signatures over SHA-1, SHA-256 or SHA-512.
#include "ssh-rsa.h"

#include <openssl/err.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "log.h"
#include "rsa.h"
#include "xmalloc.h"

// e before n, as in the blob.
Key *ssh_rsa_get_public(Buffer *b)
{
    BIGNUM *nums[2];  // e, n
    if (!buffer_get_bignums2(b, nums, 2))
        return nullptr;
    Key *key = rsa_key_from_public(KEYTYPE_RSA, nums[1], nums[0]);
    BN_free(nums[0]);
    BN_free(nums[1]);
    return key;
}

// e then n.
int ssh_rsa_put_public(Buffer *b, const Key *key)
{
    BIGNUM *n, *e;
    if (!rsa_key_public_numbers(key, &n, &e))
        return 0;
    buffer_put_bignum2(b, e);
    buffer_put_bignum2(b, n);
    BN_free(n);
    BN_free(e);
    return 1;
}

// n, e, d, iqmp, p, q; every number is cleared after the key is built from it.
Key *ssh_rsa_get_private(Buffer *b)
{
    BIGNUM *nums[6];
    if (!buffer_get_bignums2(b, nums, 6))
        return nullptr;
    Key *key = rsa_key_from_private(KEYTYPE_RSA, nums[0], nums[1], nums[2], nums[3], nums[4], nums[5]);
    for (BIGNUM *n : nums)
        BN_clear_free(n);
    return key;
}

// d, iqmp, p, q after a certificate, whose key gives n and e.
Key *ssh_rsa_get_private_of(Buffer *b, const Key *pub)
{
    BIGNUM *n, *e;
    if (!rsa_key_public_numbers(pub, &n, &e))
        return nullptr;
    BIGNUM *nums[4];  // d, iqmp, p, q
    Key *key = nullptr;
    if (buffer_get_bignums2(b, nums, 4)) {
        key = rsa_key_from_private(KEYTYPE_RSA, n, e, nums[0], nums[1], nums[2], nums[3]);
        for (BIGNUM *x : nums)
            BN_clear_free(x);
    }
    BN_free(n);
    BN_free(e);
    return key;
}

// Signs with the digest the flags pick and writes the blob with exactly k signature bytes.
int ssh_rsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length, uint32_t flags)
{
    if (key == nullptr || key->type != KEYTYPE_RSA || key->pkey == nullptr) {
        error("ssh_rsa_sign: no RSA key");
        return -1;
    }
    const char *name = "ssh-rsa";
    const EVP_MD *md = EVP_sha1();
    if (flags & SSH_AGENT_RSA_SHA2_512) {
        name = "rsa-sha2-512";
        md = EVP_sha512();
    } else if (flags & SSH_AGENT_RSA_SHA2_256) {
        name = "rsa-sha2-256";
        md = EVP_sha256();
    }
    int k = EVP_PKEY_get_size(key->pkey);
    if (k <= 0) {
        error("ssh_rsa_sign: no RSA key");
        return -1;
    }
    unsigned char *sig = nullptr;
    size_t len = 0;
    // Errors of earlier calls stay queued in the library: the report names this call's own.
    ERR_clear_error();
    if (!evpkey_sign(key->pkey, md, data, data_length, &sig, &len)) {
        unsigned long e = ERR_get_error();
        error("ssh_rsa_sign: RSA_sign failed: %s", ERR_error_string(e, nullptr));
        ERR_clear_error();
        return -1;
    }
    uint32_t uk = static_cast<uint32_t>(k);
    if (len > uk) {
        error("ssh_rsa_sign: slen %d slen2 %d", k, static_cast<int>(len));
        explicit_bzero(sig, len);
        xfree(sig);
        return -1;
    }
    unsigned char *area = static_cast<unsigned char *>(xmalloc(uk));
    memset(area, 0, uk - len);
    memcpy(area + uk - len, sig, len);
    if (len < uk)
        log_debug1("slen %d > len %d", k, static_cast<int>(len));
    explicit_bzero(sig, len);
    xfree(sig);
    evpkey_store_signature(name, area, uk, signature, signature_length);
    explicit_bzero(area, uk);
    xfree(area);
    log_debug2("ssh_rsa_sign: done");
    return 0;
}

// Only the SHA-2 forms: a host key binding signed with SHA-1 proves too little today.
int ssh_rsa_verify(const Key *key, const unsigned char *signature, uint32_t signature_length, const unsigned char *data,
                   uint32_t data_length)
{
    const unsigned char *name, *body;
    uint32_t name_len, body_len;
    if (key == nullptr || key->type != KEYTYPE_RSA || key->pkey == nullptr ||
        !evpkey_split_signature(signature, signature_length, &name, &name_len, &body, &body_len))
        return 0;
    const EVP_MD *md = nullptr;
    if (evpkey_name_is(name, name_len, "rsa-sha2-256"))
        md = EVP_sha256();
    else if (evpkey_name_is(name, name_len, "rsa-sha2-512"))
        md = EVP_sha512();
    if (md == nullptr || body_len != static_cast<uint32_t>(EVP_PKEY_get_size(key->pkey)))
        return 0;
    return evpkey_verify(key->pkey, md, data, data_length, body, body_len);
}

// The table entries take the method; RSA needs nothing of it.
static Key *rsa_get_public(Buffer *b, const KeyMethod *)
{
    return ssh_rsa_get_public(b);
}

static Key *rsa_get_private(Buffer *b, const KeyMethod *)
{
    return ssh_rsa_get_private(b);
}

// Bits of n.
static int rsa_bits(const Key *key)
{
    return EVP_PKEY_get_bits(key->pkey);
}

const KeyMethod SSH_RSA_METHOD = {
    "ssh-rsa",       "ssh-rsa-cert-v01@openssh.com",
    KEYTYPE_RSA,     0,
    rsa_get_public,  ssh_rsa_put_public,
    rsa_get_private, ssh_rsa_get_private_of,
    ssh_rsa_sign,    ssh_rsa_verify,
    rsa_bits,
};
