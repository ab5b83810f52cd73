// Digest inputs for a token and the blobs of its signatures.
#include "tokensig.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <string.h>

#include "bufaux.h"
#include "evpkey.h"
#include "helpermsg.h"
#include "log.h"
#include "xmalloc.h"

// The DER of DigestInfo before the digest, per RSA signature variant.
static const unsigned char SHA1_PREFIX[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                            0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
static const unsigned char SHA256_PREFIX[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
static const unsigned char SHA512_PREFIX[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct RsaVariant {
    const char *name;
    const EVP_MD *(*md)();
    const unsigned char *prefix;
    uint32_t prefix_len;
};

// The RSA variant the flags ask for; SHA-512 wins over SHA-256, as for keys held here.
static RsaVariant rsa_variant(uint32_t flags)
{
    if (flags & SSH_AGENT_RSA_SHA2_512)
        return {"rsa-sha2-512", EVP_sha512, SHA512_PREFIX, sizeof SHA512_PREFIX};
    if (flags & SSH_AGENT_RSA_SHA2_256)
        return {"rsa-sha2-256", EVP_sha256, SHA256_PREFIX, sizeof SHA256_PREFIX};
    return {"ssh-rsa", EVP_sha1, SHA1_PREFIX, sizeof SHA1_PREFIX};
}

// An ECDSA curve's digest and the size of r and s.
static int ecdsa_params(int nid, const EVP_MD **md, uint32_t *field_bytes)
{
    switch (nid) {
    case NID_X9_62_prime256v1:
        *md = EVP_sha256();
        *field_bytes = 32;
        return 1;
    case NID_secp384r1:
        *md = EVP_sha384();
        *field_bytes = 48;
        return 1;
    case NID_secp521r1:
        *md = EVP_sha512();
        *field_bytes = 66;
        return 1;
    default: return 0;
    }
}

uint32_t tokensig_input(const Key *key, uint32_t flags, const unsigned char *data, uint32_t data_length,
                        unsigned char *input, uint32_t *mechanism)
{
    const EVP_MD *md = nullptr;
    uint32_t prefix_len = 0;
    uint32_t field_bytes = 0;
    if (key->type == KEYTYPE_RSA) {
        RsaVariant v = rsa_variant(flags);
        md = v.md();
        memcpy(input, v.prefix, v.prefix_len);
        prefix_len = v.prefix_len;
        *mechanism = HELPER_MECH_RSA_PKCS;
    } else if (key->type == KEYTYPE_ECDSA && ecdsa_params(key->ecdsa_nid, &md, &field_bytes)) {
        *mechanism = HELPER_MECH_ECDSA;
    } else {
        return 0;
    }
    unsigned int dlen = 0;
    if (EVP_Digest(data, data_length, input + prefix_len, &dlen, md, nullptr) != 1)
        return 0;
    return prefix_len + dlen;
}

// string name, string (mpint r, mpint s).
static int ecdsa_blob(const Key *key, const unsigned char *raw, uint32_t raw_length, unsigned char **signature,
                      uint32_t *signature_length)
{
    const EVP_MD *md;
    uint32_t field_bytes;
    if (!ecdsa_params(key->ecdsa_nid, &md, &field_bytes) || raw_length != 2 * field_bytes) {
        error("token signature: %u bytes for a %d-bit ECDSA key", raw_length, key_bits(key));
        return -1;
    }
    BIGNUM *r = BN_bin2bn(raw, static_cast<int>(field_bytes), nullptr);
    BIGNUM *s = BN_bin2bn(raw + field_bytes, static_cast<int>(field_bytes), nullptr);
    // Zero is never part of a valid signature: such an answer is a broken token's.
    int ok = r != nullptr && s != nullptr && !BN_is_zero(r) && !BN_is_zero(s);
    if (ok) {
        Buffer body;
        buffer_init(&body);
        buffer_put_bignum2(&body, r);
        buffer_put_bignum2(&body, s);
        evpkey_store_signature(key_algorithm_name(key), buffer_ptr(&body), buffer_len(&body), signature,
                               signature_length);
        buffer_free(&body);
    }
    BN_free(r);
    BN_free(s);
    return ok ? 0 : -1;
}

// A token may drop leading zero bytes of the signature; the blob carries exactly k bytes.
static int rsa_blob(const Key *key, uint32_t flags, const unsigned char *raw, uint32_t raw_length,
                    unsigned char **signature, uint32_t *signature_length)
{
    uint32_t k = static_cast<uint32_t>(key_bits(key) + 7) / 8;
    if (raw_length > k || k == 0) {
        error("token signature: %u bytes for a %d-bit RSA key", raw_length, key_bits(key));
        return -1;
    }
    unsigned char *padded = static_cast<unsigned char *>(xmalloc(k));
    memset(padded, 0, k - raw_length);
    memcpy(padded + (k - raw_length), raw, raw_length);
    evpkey_store_signature(rsa_variant(flags).name, padded, k, signature, signature_length);
    xfree(padded);
    return 0;
}

int tokensig_blob(const Key *key, uint32_t flags, const unsigned char *raw, uint32_t raw_length,
                  unsigned char **signature, uint32_t *signature_length)
{
    if (key->type == KEYTYPE_RSA)
        return rsa_blob(key, flags, raw, raw_length, signature, signature_length);
    if (key->type == KEYTYPE_ECDSA)
        return ecdsa_blob(key, raw, raw_length, signature, signature_length);
    return -1;
}
