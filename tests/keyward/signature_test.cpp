// ssh-dss and ssh-rsa signatures, checked with the crypto library's verifiers.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "key.h"
#include "ssh-dss.h"
#include "ssh-rsa.h"
#include "testkeys.h"
#include "xmalloc.h"

// Signs data and returns the blob, or "" on failure.
static std::string sign(const Key *k, const std::string &data)
{
    unsigned char *sig = nullptr;
    uint32_t len = 0;
    if (key_sign(k, &sig, &len, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<uint32_t>(data.size())) != 0)
        return {};
    std::string s(reinterpret_cast<char *>(sig), len);
    xfree(sig);
    return s;
}

static std::string sha1(const std::string &data)
{
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// Verifies a 40-byte r || s value with the DSA verifier.
static bool dsa_verifies(const DSA *dsa, const std::string &data, const std::string &raw)
{
    if (raw.size() != 40)
        return false;
    DSA_SIG *sig = DSA_SIG_new();
    DSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()), 20, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()) + 20, 20, nullptr));
    std::string d = sha1(data);
    int ok = DSA_do_verify(reinterpret_cast<const unsigned char *>(d.data()), 20, sig, const_cast<DSA *>(dsa));
    DSA_SIG_free(sig);
    return ok == 1;
}

TEST(Signature, DsaFramedAndRaw)
{
    Key *k = test_key(TEST_DSA1024, KEYTYPE_DSA);
    for (const std::string &data : {std::string(), std::string("session data to sign")}) {
        datafellows = 0;
        std::string framed = sign(k, data);
        ASSERT_EQ(framed.size(), 55u);
        EXPECT_EQ(framed.substr(0, 15), wire_string("ssh-dss") + be32(40));
        EXPECT_TRUE(dsa_verifies(k->dsa, data, framed.substr(15)));

        datafellows = SSH_BUG_SIGBLOB;
        std::string raw = sign(k, data);
        ASSERT_EQ(raw.size(), 40u);
        EXPECT_TRUE(dsa_verifies(k->dsa, data, raw));
        EXPECT_FALSE(dsa_verifies(k->dsa, data + "x", raw));
    }
    datafellows = 0;
    key_free(k);
}

TEST(Signature, DsaShortHalvesAreRightAligned)
{
    // About one signature in 128 has an r or s of 19 bytes or fewer: find one.
    Key *k = test_key(TEST_DSA1024, KEYTYPE_DSA);
    datafellows = SSH_BUG_SIGBLOB;
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; i++) {
        std::string data = "data " + std::to_string(i);
        std::string raw = sign(k, data);
        ASSERT_EQ(raw.size(), 40u);
        if (raw[0] == '\0' || raw[20] == '\0') {
            seen = true;
            EXPECT_TRUE(dsa_verifies(k->dsa, data, raw));
        }
    }
    EXPECT_TRUE(seen);
    datafellows = 0;
    key_free(k);
}

// Verifies the k-byte PKCS #1 v1.5 SHA-1 signature.
static bool rsa_verifies(const RSA *rsa, const std::string &data, const std::string &sig)
{
    std::string d = sha1(data);
    return RSA_verify(NID_sha1, reinterpret_cast<const unsigned char *>(d.data()), 20,
                      reinterpret_cast<const unsigned char *>(sig.data()), static_cast<unsigned>(sig.size()),
                      const_cast<RSA *>(rsa)) == 1;
}

TEST(Signature, RsaIsExactlyModulusLength)
{
    for (const char *pem : {TEST_RSA1024_A, TEST_RSA2048}) {
        Key *k = test_key(pem, KEYTYPE_RSA);
        uint32_t modlen = static_cast<uint32_t>(RSA_size(k->rsa));
        for (uint32_t flags : {0u, SSH_BUG_SIGBLOB}) {
            datafellows = flags;  // no effect on RSA
            std::string blob = sign(k, "hello");
            ASSERT_EQ(blob.size(), 4 + 7 + 4 + modlen);
            EXPECT_EQ(blob.substr(0, 15), wire_string("ssh-rsa") + be32(modlen));
            EXPECT_TRUE(rsa_verifies(k->rsa, "hello", blob.substr(15)));
        }
        datafellows = 0;
        key_free(k);
    }
}

TEST(Signature, RsaWithLeadingZeroStillTakesKBytes)
{
    // One signature in 256 starts with a zero byte: search for one.
    Key *k = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    bool seen = false;
    for (int i = 0; i < 4000 && !seen; i++) {
        std::string data = "msg " + std::to_string(i);
        std::string blob = sign(k, data);
        ASSERT_EQ(blob.size(), 15u + 128u);
        if (blob[15] == '\0') {
            seen = true;
            EXPECT_TRUE(rsa_verifies(k->rsa, data, blob.substr(15)));
        }
    }
    EXPECT_TRUE(seen);
    key_free(k);
}

TEST(Signature, WrongKeysFail)
{
    Key *r1 = test_key(TEST_RSA1024_A, KEYTYPE_RSA1);
    EXPECT_EQ(sign(r1, "x"), "");  // protocol 1 keys do not sign
    EXPECT_EQ(ssh_rsa_sign(r1, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ssh_dss_sign(r1, nullptr, nullptr, nullptr, 0), -1);
    key_free(r1);
}

TEST(Signature, RsaFailureReportsItsOwnLibraryError)
{
    // A modulus far too small for the SHA-1 DigestInfo; an unrelated error is left queued first.
    Key *k = key_new(KEYTYPE_RSA);
    BIGNUM *n = BN_new(), *e = BN_new(), *d = BN_new(), *iqmp = BN_new(), *p = BN_new(), *q = BN_new();
    BN_set_word(n, 15);
    BN_set_word(e, 3);
    BN_set_word(d, 3);
    BN_set_word(iqmp, 2);
    BN_set_word(p, 5);
    BN_set_word(q, 3);
    key_set_rsa_public(k, n, e);
    ASSERT_EQ(key_set_rsa_private(k, d, iqmp, p, q), 1);
    ERR_raise(ERR_LIB_BN, BN_R_NO_INVERSE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sign(k, "data"), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("ssh_rsa_sign: RSA_sign failed: error:", 0), 0u) << log;
    EXPECT_EQ(log.find("no inverse"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    ERR_clear_error();
    key_free(k);
}
