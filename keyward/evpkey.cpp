// Generic keys of the crypto library: construction from parameters and signing.
#include "evpkey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>

#include "bufaux.h"
#include "buffer.h"
#include "xmalloc.h"

// Overwrites every value of a parameter list, then releases it.
static void params_clear_free(OSSL_PARAM *params)
{
    if (params == nullptr)
        return;
    for (OSSL_PARAM *p = params; p->key != nullptr; p++)
        if (p->data != nullptr)
            OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
}

// Builds the parameter list, makes the key from it and wipes the list.
EVP_PKEY *evpkey_from_params(const char *type, int selection, OSSL_PARAM_BLD *bld)
{
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *pkey = nullptr;
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &pkey, selection, params) <= 0) {
        // A refused key is the client's fault: its reasons stay out of later reports.
        ERR_clear_error();
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    params_clear_free(params);
    return pkey;
}

// One-shot digest-and-sign: asks for the length first, then signs into a block of it.
int evpkey_sign(EVP_PKEY *pkey, const EVP_MD *md, const unsigned char *data, uint32_t data_length, unsigned char **sig,
                size_t *sig_length)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t len = 0;
    int ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
             EVP_DigestSign(ctx, nullptr, &len, data, data_length) == 1 && len > 0 && len <= UINT32_MAX;
    unsigned char *block = nullptr;
    if (ok) {
        block = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(len)));
        ok = EVP_DigestSign(ctx, block, &len, data, data_length) == 1;
        if (!ok) {
            explicit_bzero(block, len);
            xfree(block);
            block = nullptr;
        }
    }
    EVP_MD_CTX_free(ctx);
    *sig = block;
    *sig_length = ok ? len : 0;
    return ok;
}

// Frames the signature body under its name in a temporary buffer, then copies it out.
void evpkey_store_signature(const char *name, const unsigned char *body, uint32_t body_length,
                            unsigned char **signature, uint32_t *signature_length)
{
    Buffer b;
    buffer_init(&b);
    buffer_put_cstring(&b, name);
    buffer_put_string(&b, body, body_length);
    evpkey_store_block(buffer_ptr(&b), buffer_len(&b), signature, signature_length);
    buffer_free(&b);
}

// Hands a copy of the bytes to the caller's outputs.
void evpkey_store_block(const unsigned char *bytes, uint32_t length, unsigned char **block, uint32_t *block_length)
{
    if (block != nullptr) {
        *block = static_cast<unsigned char *>(xmalloc(length));
        memcpy(*block, bytes, length);
    }
    if (block_length != nullptr)
        *block_length = length;
}
