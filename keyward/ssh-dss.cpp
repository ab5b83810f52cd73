// ssh-dss signatures over the SHA-1 digest of the data.
#include "ssh-dss.h"

#include <openssl/evp.h>
#include <string.h>

#include "buffer.h"
#include "bufaux.h"
#include "log.h"
#include "xmalloc.h"

uint32_t datafellows = 0;

// SHA-1 of data into digest (20 bytes); 1 on success.
static int sha1_digest(const unsigned char *data, uint32_t data_length, unsigned char *digest, unsigned int *dlen)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit(md, EVP_sha1()) && EVP_DigestUpdate(md, data, data_length) &&
             EVP_DigestFinal(md, digest, dlen);
    EVP_MD_CTX_free(md);
    return ok;
}

// Hands a copy of the finished blob to the caller's outputs.
static void store_signature(const unsigned char *blob, uint32_t len, unsigned char **signature,
                            uint32_t *signature_length)
{
    if (signature != nullptr) {
        *signature = static_cast<unsigned char *>(xmalloc(len));
        memcpy(*signature, blob, len);
    }
    if (signature_length != nullptr)
        *signature_length = len;
}

// Signs the SHA-1 digest with DSA and lays r and s out right-aligned in 20 bytes each.
int ssh_dss_sign(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                 uint32_t data_length)
{
    if (key == nullptr || key->type != KEYTYPE_DSA || key->dsa == nullptr) {
        error("ssh_dss_sign: no DSA key");
        return -1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!sha1_digest(data, data_length, digest, &dlen)) {
        error("ssh_dss_sign: SHA-1 digest failed");
        return -1;
    }
    DSA_SIG *sig = DSA_do_sign(digest, static_cast<int>(dlen), key->dsa);
    explicit_bzero(digest, sizeof digest);
    if (sig == nullptr) {
        // The numbers came from a client: a key they do not make up fails the request only.
        error("ssh_dss_sign: cannot sign");
        return -1;
    }
    const BIGNUM *r, *s;
    DSA_SIG_get0(sig, &r, &s);
    int rlen = BN_num_bytes(r);
    int slen = BN_num_bytes(s);
    if (rlen > INTBLOB_LEN || slen > INTBLOB_LEN) {
        error("bad sig size %d %d", rlen, slen);
        DSA_SIG_free(sig);
        return -1;
    }
    log_debug1("sig size %d %d", rlen, slen);
    unsigned char sigblob[SIGBLOB_LEN];
    memset(sigblob, 0, sizeof sigblob);
    BN_bn2bin(r, sigblob + SIGBLOB_LEN - INTBLOB_LEN - rlen);
    BN_bn2bin(s, sigblob + SIGBLOB_LEN - slen);
    DSA_SIG_free(sig);

    if (datafellows & SSH_BUG_SIGBLOB) {
        log_debug1("datafellows");
        store_signature(sigblob, SIGBLOB_LEN, signature, signature_length);
    } else {
        Buffer b;
        buffer_init(&b);
        buffer_put_cstring(&b, "ssh-dss");
        buffer_put_string(&b, sigblob, SIGBLOB_LEN);
        store_signature(buffer_ptr(&b), buffer_len(&b), signature, signature_length);
        buffer_free(&b);
    }
    explicit_bzero(sigblob, sizeof sigblob);
    return 0;
}
