// Signatures of every key type, checked with the crypto library's verifiers and,
// for Ed25519, against a published test vector.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <string>

#include "bufaux.h"
#include "key.h"
#include "ssh-dss.h"
#include "ssh-ecdsa.h"
#include "ssh-ed25519.h"
#include "ssh-rsa.h"
#include "testkeys.h"
#include "xmalloc.h"

// Signs data and returns the blob, or "" on failure.
static std::string sign(const Key *k, const std::string &data, uint32_t flags = 0)
{
    unsigned char *sig = nullptr;
    uint32_t len = 0;
    // A failed signing becomes an empty string, which no good signature can be, so callers compare
    // with "".
    if (key_sign(k, &sig, &len, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<uint32_t>(data.size()), flags) != 0)
        return {};
    std::string s(reinterpret_cast<char *>(sig), len);
    xfree(sig);
    return s;
}

// Verifies a library-form (DER for DSA and ECDSA) signature with the key's public part.
static bool verifies(const Key *k, const EVP_MD *md, const std::string &data, const std::string &sig)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The digest is null for Ed25519, which takes no separate one. Comparing with 1 turns both a
    // mismatch (0) and a malformed signature (negative) into false.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, k->pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // Many callers expect verification to fail, and a failure can leave entries in the library's
    // error queue. Clearing it keeps them out of later checks.
    ERR_clear_error();
    return ok;
}

// DER form of r and s given as big-endian magnitudes.
static std::string der_of(const std::string &r, const std::string &s)
{
    // DSA and ECDSA signatures share one DER form, a sequence of two integers, so the ECDSA type
    // serves both.
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so ECDSA_SIG_free below releases them
    // too. BN_bin2bn drops leading zero bytes, which lets padded DSA halves through unchanged in
    // value.
    ECDSA_SIG_set0(sig,
                   BN_bin2bn(reinterpret_cast<const unsigned char *>(r.data()), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()), nullptr));
    unsigned char *der = nullptr;
    // With der null, the library allocates the output itself, hence OPENSSL_free.
    int len = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Verifies a 40-byte r || s value with the DSA verifier over SHA-1.
static bool dsa_verifies(const Key *k, const std::string &data, const std::string &raw)
{
    // The size test comes first because substr(20) throws on a string shorter than 20 bytes. Bytes
    // 0 to 19 are r and 20 to 39 are s.
    return raw.size() == 40 && verifies(k, EVP_sha1(), data, der_of(raw.substr(0, 20), raw.substr(20)));
}

TEST(Signature, DsaFramedAndRaw)
{
    Key *k = test_key(TEST_DSA1024, KEYTYPE_DSA);
    for (const std::string &data : {std::string(), std::string("session data to sign")}) {
        // The RSA digest flags must not affect a DSA key: name, length and the SHA-1 digest stay
        // the same for each of them.
        for (uint32_t flags : {0u, SSH_AGENT_RSA_SHA2_256, SSH_AGENT_RSA_SHA2_512}) {
            std::string framed = sign(k, data, flags);
            // 4 + 7 for the name, 4 for the length and 40 for r and s make 55; the signature
            // proper starts at offset 15.
            ASSERT_EQ(framed.size(), 55u);
            EXPECT_EQ(framed.substr(0, 15), wire_string("ssh-dss") + be32(40));
            EXPECT_TRUE(dsa_verifies(k, data, framed.substr(15)));
        }
        // The old-signature flag drops the name and length and leaves the bare 40 bytes, even with
        // an RSA flag set beside it.
        std::string raw = sign(k, data, SSH_AGENT_OLD_SIGNATURE | SSH_AGENT_RSA_SHA2_512);
        ASSERT_EQ(raw.size(), 40u);
        EXPECT_TRUE(dsa_verifies(k, data, raw));
        // A changed message must fail, which shows that the checks above depend on the data.
        EXPECT_FALSE(dsa_verifies(k, data + "x", raw));
    }
    key_free(k);
}

TEST(Signature, DsaShortHalvesAreRightAligned)
{
    // About one signature in 128 has an r or s of 19 bytes or fewer: find one.
    Key *k = test_key(TEST_DSA1024, KEYTYPE_DSA);
    bool seen = false;
    // At one hit in 128, missing all 3000 tries has a chance of about 6 in 100 billion.
    for (int i = 0; i < 3000 && !seen; i++) {
        std::string data = "data " + std::to_string(i);
        std::string raw = sign(k, data, SSH_AGENT_OLD_SIGNATURE);
        ASSERT_EQ(raw.size(), 40u);
        // A short r or s must be padded in front, so its zero shows at offset 0 or 20. Padding at
        // the end would multiply the value by 256 and the check below would fail.
        if (raw[0] == '\0' || raw[20] == '\0') {
            seen = true;
            EXPECT_TRUE(dsa_verifies(k, data, raw));
        }
    }
    EXPECT_TRUE(seen);
    key_free(k);
}

// The flags pick name and digest; 0x04 wins over 0x02; other bits change nothing.
TEST(Signature, RsaNameAndDigestFollowTheFlags)
{
    // Each row gives the flags, the name expected in the blob and the digest the signature must
    // verify with. The row with 0x08 and the top bit covers bits that select nothing; the last row
    // sets every bit, so 0x04 decides.
    struct {
        uint32_t flags;
        const char *name;
        const EVP_MD *md;
    } cases[] = {
        {0, "ssh-rsa", EVP_sha1()},
        {SSH_AGENT_OLD_SIGNATURE, "ssh-rsa", EVP_sha1()},
        {0x08 | 0x80000000u, "ssh-rsa", EVP_sha1()},
        {SSH_AGENT_RSA_SHA2_256, "rsa-sha2-256", EVP_sha256()},
        {SSH_AGENT_RSA_SHA2_256 | SSH_AGENT_OLD_SIGNATURE, "rsa-sha2-256", EVP_sha256()},
        {SSH_AGENT_RSA_SHA2_512, "rsa-sha2-512", EVP_sha512()},
        {SSH_AGENT_RSA_SHA2_512 | SSH_AGENT_RSA_SHA2_256, "rsa-sha2-512", EVP_sha512()},
        {0xffffffffu, "rsa-sha2-512", EVP_sha512()},
    };
    // Two modulus sizes, giving signatures of 128 and 256 bytes.
    for (const char *pem : {TEST_RSA1024_A, TEST_RSA2048}) {
        Key *k = test_key(pem, KEYTYPE_RSA);
        uint32_t modlen = static_cast<uint32_t>(EVP_PKEY_get_size(k->pkey));
        for (const auto &c : cases) {
            std::string blob = sign(k, "hello", c.flags);
            // The header's length follows the name: 4 + 7 + 4 = 15 bytes for "ssh-rsa" and 4 + 12
            // + 4 = 20 for "rsa-sha2-256".
            std::string head = wire_string(c.name) + be32(modlen);
            // The length has to be right before the blob is split at head.size(), so a mismatch
            // ends the test.
            ASSERT_EQ(blob.size(), head.size() + modlen) << c.flags;
            EXPECT_EQ(blob.substr(0, head.size()), head) << c.flags;
            std::string sig = blob.substr(head.size());
            EXPECT_TRUE(verifies(k, c.md, "hello", sig)) << c.flags;
            EXPECT_FALSE(verifies(k, c.md, "hellO", sig)) << c.flags;
            for (const EVP_MD *other : {EVP_sha1(), EVP_sha256(), EVP_sha512()}) {
                // The library returns the same pointer for a digest on each call, so comparing
                // pointers is enough to skip the right one.
                if (other != c.md) {
                    EXPECT_FALSE(verifies(k, other, "hello", sig)) << c.flags;
                }
            }
        }
        key_free(k);
    }
}

// An RSA signature is as long as the modulus, and a leading zero byte belongs to it. Writing it as
// a plain number would drop that byte and give 127 bytes instead of 128.
TEST(Signature, RsaWithLeadingZeroStillTakesKBytes)
{
    // One signature in 256 starts with a zero byte: search for one.
    Key *k = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    bool seen = false;
    // This signature scheme uses no randomness and both key and messages are fixed, so each run
    // finds its hit at the same message.
    for (int i = 0; i < 4000 && !seen; i++) {
        std::string data = "msg " + std::to_string(i);
        std::string blob = sign(k, data);
        ASSERT_EQ(blob.size(), 15u + 128u);
        // Offset 15 is the first signature byte, after the name and the length.
        if (blob[15] == '\0') {
            seen = true;
            EXPECT_TRUE(verifies(k, EVP_sha1(), data, blob.substr(15)));
        }
    }
    EXPECT_TRUE(seen);
    key_free(k);
}

// Reads string name, then string (mpint r, mpint s) from an ECDSA signature blob.
static bool split_ecdsa(const std::string &blob, std::string *name, std::string *r, std::string *s)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, blob.data(), static_cast<uint32_t>(blob.size()));
    uint32_t nlen = 0, ilen = 0;
    char *n = buffer_get_string(&b, &nlen);
    // The second string is read only if the first was there. Both pointers are released at the
    // end, whatever the outcome.
    char *inner = n != nullptr ? buffer_get_string(&b, &ilen) : nullptr;
    // Nothing may follow the inner string; leftover bytes make the blob invalid.
    bool ok = inner != nullptr && buffer_len(&b) == 0;
    if (ok) {
        *name = std::string(n, nlen);
        Buffer ib;
        buffer_init(&ib);
        buffer_append(&ib, inner, ilen);
        BIGNUM *nums[2];
        // The numbers are set only when this read succeeds, so they are used and freed only in the
        // branch below. The inner string must also be used up exactly.
        ok = buffer_get_bignums2(&ib, nums, 2) && buffer_len(&ib) == 0;
        if (ok) {
            std::string parts[2];
            for (int i = 0; i < 2; i++) {
                // BN_num_bytes gives the shortest length, so the zero byte an mpint may carry for
                // its sign is gone. The result is the plain magnitude that der_of takes.
                parts[i].resize(static_cast<size_t>(BN_num_bytes(nums[i])));
                BN_bn2bin(nums[i], reinterpret_cast<unsigned char *>(parts[i].data()));
                BN_free(nums[i]);
            }
            *r = parts[0];
            *s = parts[1];
        }
        buffer_free(&ib);
    }
    if (n != nullptr)
        xfree(n);
    if (inner != nullptr)
        xfree(inner);
    buffer_free(&b);
    return ok;
}

TEST(Signature, EcdsaOverTheCurvesDigest)
{
    // The digest depends on the curve alone: P-256 goes with SHA-256, P-384 with SHA-384 and P-521
    // with SHA-512. The flags in the inner loop must not change that.
    struct {
        int nid;
        const char *name;
        const EVP_MD *md;
    } cases[] = {{NID_X9_62_prime256v1, "ecdsa-sha2-nistp256", EVP_sha256()},
                 {NID_secp384r1, "ecdsa-sha2-nistp384", EVP_sha384()},
                 {NID_secp521r1, "ecdsa-sha2-nistp521", EVP_sha512()}};
    for (const auto &c : cases) {
        Key *k = test_generated_key(KEYTYPE_ECDSA, c.nid);
        for (const std::string &data : {std::string(), std::string("ecdsa data")}) {
            for (uint32_t flags : {0u, SSH_AGENT_OLD_SIGNATURE, SSH_AGENT_RSA_SHA2_512}) {
                std::string name, r, s;
                ASSERT_TRUE(split_ecdsa(sign(k, data, flags), &name, &r, &s)) << c.name;
                EXPECT_EQ(name, c.name);
                // The wire form holds two mpints while the library's verifier wants DER, so r and
                // s are encoded again.
                std::string der = der_of(r, s);
                EXPECT_TRUE(verifies(k, c.md, data, der)) << c.name;
                EXPECT_FALSE(verifies(k, c.md, data + "x", der)) << c.name;
            }
        }
        key_free(k);
    }
}

// The first Ed25519 test vector of its defining document (empty message), with the
// key added the way clients add it.
TEST(Signature, Ed25519KnownVector)
{
    std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    std::string a = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::string expected = unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
                                 "9701cf9b46bd25bf5f0595bbe24"
                                 "655141438e7a100b");
    // The private field is one 64-byte string, the 32-byte seed followed by the public key, and
    // the public key also stands before it in a field of its own.
    std::string fields = wire_string("ssh-ed25519") + wire_string(a) + wire_string(seed + a);
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, fields.data(), static_cast<uint32_t>(fields.size()));
    Key *k = key_get_private2(&b);
    // The buffer goes before the key is used, so the key must not depend on the buffer's memory.
    buffer_free(&b);
    ASSERT_NE(k, nullptr);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared, and no flag may
    // alter them.
    for (uint32_t flags : {0u, SSH_AGENT_OLD_SIGNATURE, SSH_AGENT_RSA_SHA2_256 | SSH_AGENT_RSA_SHA2_512})
        EXPECT_EQ(sign(k, "", flags), wire_string("ssh-ed25519") + wire_string(expected));
    std::string other = sign(k, "another message");
    ASSERT_EQ(other.size(), 4 + 11 + 4 + 64u);
    // The signature follows 4 + 11 bytes of name and 4 of length, hence offset 19.
    EXPECT_TRUE(verifies(k, nullptr, "another message", other.substr(19)));
    key_free(k);
}

TEST(Signature, WrongKeysFail)
{
    // The record holds a complete RSA key and differs from a signing key only in its type, so the
    // refusals below come from the type.
    Key *r1 = test_key(TEST_RSA1024_A, KEYTYPE_RSA1);
    EXPECT_EQ(sign(r1, "x"), "");  // protocol 1 keys do not sign
    // The signers are called directly with null outputs, so each must check the key type before it
    // writes a result.
    EXPECT_EQ(ssh_rsa_sign(r1, nullptr, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(ssh_dss_sign(r1, nullptr, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(ssh_ecdsa_sign(r1, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ssh_ed25519_sign(r1, nullptr, nullptr, nullptr, 0), -1);
    // A record without any library key must be refused as well.
    Key *u = key_new(KEYTYPE_UNSPEC, 0, nullptr);
    EXPECT_EQ(sign(u, "x"), "");
    key_free(u);
    key_free(r1);
}

// An RSA key of the numbers given as small integers (n = p * q, e * d = 1 modulo p - 1 and q - 1).
static Key *tiny_rsa(unsigned long n, unsigned long e, unsigned long d, unsigned long p, unsigned long q)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *nums[8];
    // The order matches names below: n, e, d, the two primes, d reduced for each prime, and the
    // coefficient. For d = 3, p = 5 and q = 3 the reduced exponents are 3 and 1.
    unsigned long values[8] = {n, e, d, p, q, d % (p - 1), d % (q - 1), 0};
    // Searches for the inverse of q modulo p by trial, which is fine for numbers this small. With
    // p = 5 and q = 3 it finds 2, since 2 * 3 = 6 leaves 1.
    for (unsigned long inv = 1; inv < p; inv++)
        if (inv * q % p == 1)
            values[7] = inv;
    const char *names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (int i = 0; i < 8; i++) {
        nums[i] = BN_new();
        BN_set_word(nums[i], values[i]);
        // The builder keeps a reference to the number until OSSL_PARAM_BLD_to_param runs, so the
        // numbers are freed only at the end.
        OSSL_PARAM_BLD_push_BN(bld, names[i], nums[i]);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // On failure pkey stays null and the function returns nullptr, which the caller has to check.
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : nums)
        BN_free(b);
    return pkey != nullptr ? key_new(KEYTYPE_RSA, 0, pkey) : nullptr;
}

TEST(Signature, RsaFailureReportsItsOwnLibraryError)
{
    // A modulus far too small for the SHA-1 DigestInfo; an unrelated error is left queued first.
    Key *k = tiny_rsa(15, 3, 3, 5, 3);
    ASSERT_NE(k, nullptr);
    // This entry is the oldest in the queue, the one ERR_get_error would return first, so a signer
    // that simply reads the queue would report it.
    ERR_raise(ERR_LIB_BN, BN_R_NO_INVERSE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sign(k, "data"), "");
    std::string log = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so the message must begin
    // with this text.
    EXPECT_EQ(log.rfind("ssh_rsa_sign: RSA_sign failed: error:", 0), 0u) << log;
    EXPECT_EQ(log.find("no inverse"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    // Removes whatever the failed signing or the planted error left queued, so later tests start
    // with an empty queue.
    ERR_clear_error();
    key_free(k);
}
