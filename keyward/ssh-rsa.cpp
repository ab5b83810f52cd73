// ssh-rsa signatures: RSA_sign over SHA-1, padded to the modulus length.
#include "ssh-rsa.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <string.h>

#include "buffer.h"
#include "bufaux.h"
#include "log.h"
#include "xmalloc.h"

// Signs the SHA-1 digest (PKCS #1 v1.5 DigestInfo) and writes the blob with exactly k signature bytes.
int ssh_rsa_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length)
{
    if (key == nullptr || key->type != KEYTYPE_RSA || key->rsa == nullptr) {
        error("ssh_rsa_sign: no RSA key");
        return -1;
    }
    const int nid = NID_sha1;
    const EVP_MD *evp_md = EVP_get_digestbyname(OBJ_nid2sn(nid));
    if (evp_md == nullptr) {
        error("ssh_rsa_sign: EVP_get_digestbynid %d failed", nid);
        return -1;
    }
    int k = RSA_size(key->rsa);
    if (k <= 0) {
        error("ssh_rsa_sign: no RSA key");
        return -1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit(md, evp_md) && EVP_DigestUpdate(md, data, data_length) &&
             EVP_DigestFinal(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    if (!ok) {
        error("ssh_rsa_sign: SHA-1 digest failed");
        return -1;
    }
    unsigned char *sig = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(k)));
    unsigned int len = 0;
    // Errors of earlier calls stay queued in the library: the report names this call's own.
    ERR_clear_error();
    ok = RSA_sign(nid, digest, dlen, sig, &len, key->rsa);
    memset(digest, 'd', sizeof digest);
    if (ok != 1) {
        unsigned long e = ERR_get_error();
        error("ssh_rsa_sign: RSA_sign failed: %s", ERR_error_string(e, nullptr));
        explicit_bzero(sig, static_cast<size_t>(k));
        xfree(sig);
        return -1;
    }
    unsigned int uk = static_cast<unsigned int>(k);
    if (len < uk) {
        log_debug1("slen %d > len %d", k, static_cast<int>(len));
        memmove(sig + uk - len, sig, len);
        memset(sig, 0, uk - len);
    } else if (len > uk) {
        error("ssh_rsa_sign: slen %d slen2 %d", k, static_cast<int>(len));
        explicit_bzero(sig, uk);
        xfree(sig);
        return -1;
    }
    Buffer b;
    buffer_init(&b);
    buffer_put_cstring(&b, "ssh-rsa");
    buffer_put_string(&b, sig, uk);
    uint32_t blen = buffer_len(&b);
    if (signature != nullptr) {
        *signature = static_cast<unsigned char *>(xmalloc(blen));
        memcpy(*signature, buffer_ptr(&b), blen);
    }
    if (signature_length != nullptr)
        *signature_length = blen;
    buffer_free(&b);
    memset(sig, 's', uk);
    xfree(sig);
    log_debug2("ssh_rsa_sign: done");
    return 0;
}
