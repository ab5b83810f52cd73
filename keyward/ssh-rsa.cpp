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
