// Generic keys of the crypto library: construction from parameters and signing.
#include "evpkey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>

#include "xmalloc.h"

// Stores value most significant byte first, as the wire's uint32.
static void put_u32(unsigned char *out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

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

// One-shot digest-and-sign into a block of the key's largest signature size.
int evpkey_sign(EVP_PKEY *pkey, const EVP_MD *md, const unsigned char *data, uint32_t data_length, unsigned char **sig,
                size_t *sig_length)
{
    *sig = nullptr;
    *sig_length = 0;
    int size = EVP_PKEY_get_size(pkey);
    if (size <= 0)
        return 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char *block = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(size)));
    size_t len = static_cast<size_t>(size);
    int ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
             EVP_DigestSign(ctx, block, &len, data, data_length) == 1 && len > 0 && len <= static_cast<size_t>(size);
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        explicit_bzero(block, static_cast<size_t>(size));
        xfree(block);
        return 0;
    }
    *sig = block;
    *sig_length = len;
    return 1;
}

// Writes both length-prefixed fields straight into the new block.
void evpkey_store_signature(const char *name, const unsigned char *body, uint32_t body_length,
                            unsigned char **signature, uint32_t *signature_length)
{
    uint32_t name_length = static_cast<uint32_t>(strlen(name));
    uint32_t length = 4 + name_length + 4 + body_length;
    if (signature != nullptr) {
        unsigned char *out = static_cast<unsigned char *>(xmalloc(length));
        put_u32(out, name_length);
        memcpy(out + 4, name, name_length);
        put_u32(out + 4 + name_length, body_length);
        memcpy(out + 8 + name_length, body, body_length);
        *signature = out;
    }
    if (signature_length != nullptr)
        *signature_length = length;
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

// One-shot verification; a refusal is an answer, not an error to keep queued.
int evpkey_verify(EVP_PKEY *pkey, const EVP_MD *md, const unsigned char *data, uint32_t data_length,
                  const unsigned char *sig, size_t sig_length)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return 0;
    int ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, sig, sig_length, data, data_length) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// Reads one length-prefixed field of the view at *pos; 1 when it lies within length.
static int view_string(const unsigned char *blob, uint32_t length, uint32_t *pos, const unsigned char **field,
                       uint32_t *field_length)
{
    if (length - *pos < 4)
        return 0;
    uint32_t n = static_cast<uint32_t>(blob[*pos]) << 24 | static_cast<uint32_t>(blob[*pos + 1]) << 16 |
                 static_cast<uint32_t>(blob[*pos + 2]) << 8 | blob[*pos + 3];
    *pos += 4;
    if (n > length - *pos)
        return 0;
    *field = blob + *pos;
    *field_length = n;
    *pos += n;
    return 1;
}

int evpkey_split_signature(const unsigned char *blob, uint32_t length, const unsigned char **name,
                           uint32_t *name_length, const unsigned char **body, uint32_t *body_length)
{
    uint32_t pos = 0;
    return view_string(blob, length, &pos, name, name_length) && view_string(blob, length, &pos, body, body_length) &&
           pos == length;
}

int evpkey_name_is(const unsigned char *name, uint32_t name_length, const char *text)
{
    return name_length == strlen(text) && memcmp(name, text, name_length) == 0;
}
