// What a token is asked to sign and the signature blobs made of its answers: a token's
// raw RSA or ECDSA signature must give exactly the blob the agent makes with a key of
// its own.
#include "tokensig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <string>

#include "bufaux.h"
#include "helpermsg.h"
#include "testkeys.h"
#include "xmalloc.h"

static std::string str(const unsigned char *p, uint32_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

// The raw PKCS #1 v1.5 signature of a DigestInfo, as a token makes it.
static std::string raw_rsa(const Key *key, const unsigned char *input, uint32_t len)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    unsigned char sig[1024];
    size_t slen = sizeof sig;
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig, &slen, input, len), 1);
    EVP_PKEY_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(sig), slen);
}

TEST(TokenSignature, RsaBlobsEqualTheAgentsOwn)
{
    Key *key = test_key(TEST_RSA2048, KEYTYPE_RSA);
    const std::string data = "data to be signed";
    const unsigned char *d = reinterpret_cast<const unsigned char *>(data.data());
    struct Case {
        uint32_t flags;
        std::string prefix;  // hexadecimal DigestInfo head
    } cases[] = {
        {0, "3021300906052b0e03021a05000414"},
        {SSH_AGENT_RSA_SHA2_256, "3031300d060960864801650304020105000420"},
        {SSH_AGENT_RSA_SHA2_512, "3051300d060960864801650304020305000440"},
        {SSH_AGENT_RSA_SHA2_256 | SSH_AGENT_RSA_SHA2_512, "3051300d060960864801650304020305000440"},
    };
    for (const auto &c : cases) {
        unsigned char input[TOKENSIG_MAX_INPUT];
        uint32_t mech = 0;
        uint32_t len = tokensig_input(key, c.flags, d, static_cast<uint32_t>(data.size()), input, &mech);
        ASSERT_GT(len, 0u);
        EXPECT_EQ(mech, static_cast<uint32_t>(HELPER_MECH_RSA_PKCS));
        EXPECT_EQ(str(input, static_cast<uint32_t>(c.prefix.size() / 2)), unhex(c.prefix)) << c.flags;
        std::string raw = raw_rsa(key, input, len);
        unsigned char *blob = nullptr, *own = nullptr;
        uint32_t blen = 0, olen = 0;
        ASSERT_EQ(tokensig_blob(key, c.flags, reinterpret_cast<const unsigned char *>(raw.data()),
                                static_cast<uint32_t>(raw.size()), &blob, &blen),
                  0);
        ASSERT_EQ(key_sign(key, &own, &olen, d, static_cast<uint32_t>(data.size()), c.flags), 0);
        EXPECT_EQ(str(blob, blen), str(own, olen)) << c.flags;
        xfree(blob);
        xfree(own);
    }
    key_free(key);
}

// A token that drops a leading zero byte still gives a blob of the modulus length;
// one longer than the modulus is refused.
TEST(TokenSignature, RsaLengths)
{
    Key *key = test_key(TEST_RSA2048, KEYTYPE_RSA);
    std::string raw(255, '\x11');
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    ASSERT_EQ(tokensig_blob(key, 0, reinterpret_cast<const unsigned char *>(raw.data()), 255, &blob, &blen), 0);
    EXPECT_EQ(str(blob, blen), wire_string("ssh-rsa") + wire_string(std::string(1, '\0') + raw));
    xfree(blob);
    std::string longer(257, '\x11');
    EXPECT_EQ(tokensig_blob(key, 0, reinterpret_cast<const unsigned char *>(longer.data()), 257, &blob, &blen), -1);
    key_free(key);
}

// r and s as a token gives them (each of the field's size) from the agent's own
// signature: the rebuilt blob is the agent's, byte for byte, on every curve.
TEST(TokenSignature, EcdsaBlobsEqualTheAgentsOwn)
{
    struct Case {
        int nid;
        uint32_t field, digest;
    } cases[] = {{NID_X9_62_prime256v1, 32, 32}, {NID_secp384r1, 48, 48}, {NID_secp521r1, 66, 64}};
    for (const auto &c : cases) {
        Key *key = test_generated_key(KEYTYPE_ECDSA, c.nid);
        const unsigned char data[] = "abc";
        unsigned char input[TOKENSIG_MAX_INPUT];
        uint32_t mech = 0;
        EXPECT_EQ(tokensig_input(key, 0, data, 3, input, &mech), c.digest);
        EXPECT_EQ(mech, static_cast<uint32_t>(HELPER_MECH_ECDSA));
        for (int round = 0; round < 8; round++) {
            unsigned char *own = nullptr;
            uint32_t olen = 0;
            ASSERT_EQ(key_sign(key, &own, &olen, data, 3, 0), 0);
            Buffer b, inner;
            buffer_init(&b);
            buffer_init(&inner);
            buffer_append(&b, own, olen);
            char *name = buffer_get_string(&b, nullptr);
            uint32_t ilen = 0;
            char *body = buffer_get_string(&b, &ilen);
            buffer_append(&inner, body, ilen);
            BIGNUM *r = BN_new(), *s = BN_new();
            ASSERT_TRUE(buffer_get_bignum2(&inner, r) && buffer_get_bignum2(&inner, s));
            std::string raw(2 * c.field, '\0');
            BN_bn2binpad(r, reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(c.field));
            BN_bn2binpad(s, reinterpret_cast<unsigned char *>(raw.data()) + c.field, static_cast<int>(c.field));
            unsigned char *blob = nullptr;
            uint32_t blen = 0;
            ASSERT_EQ(tokensig_blob(key, 0, reinterpret_cast<const unsigned char *>(raw.data()),
                                    static_cast<uint32_t>(raw.size()), &blob, &blen),
                      0);
            EXPECT_EQ(str(blob, blen), str(own, olen)) << c.nid;
            EXPECT_EQ(tokensig_blob(key, 0, reinterpret_cast<const unsigned char *>(raw.data()),
                                    static_cast<uint32_t>(raw.size() - 1), &blob, &blen),
                      -1);
            // A zero r (or s) is a broken token's answer, never a signature.
            std::string zero_r = std::string(c.field, '\0') + raw.substr(c.field);
            EXPECT_EQ(tokensig_blob(key, 0, reinterpret_cast<const unsigned char *>(zero_r.data()),
                                    static_cast<uint32_t>(zero_r.size()), &blob, &blen),
                      -1);
            xfree(blob);
            xfree(own);
            xfree(name);
            xfree(body);
            BN_free(r);
            BN_free(s);
            buffer_free(&b);
            buffer_free(&inner);
        }
        key_free(key);
    }
}

// Keys a token never signs with get no input.
TEST(TokenSignature, OtherKeysGetNoInput)
{
    Key *key = test_generated_key(KEYTYPE_ED25519, 0);
    unsigned char input[TOKENSIG_MAX_INPUT];
    uint32_t mech = 0;
    EXPECT_EQ(tokensig_input(key, 0, reinterpret_cast<const unsigned char *>("x"), 1, input, &mech), 0u);
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    EXPECT_EQ(tokensig_blob(key, 0, input, 64, &blob, &blen), -1);
    key_free(key);
}
