// Protocol 1 identities and the RSA challenge.
#include "protocol1.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "agent.h"
#include "identity.h"
#include "request.h"
#include "rsa.h"
#include "testkeys.h"

// Drives the agent's protocol 1 RSA requests through one socket slot, feeding framed bytes in and
// comparing the reply bytes that come out. Before each test the identity tables are reset and a
// 1024-bit key is added as "p1 key", so a test body starts with exactly that identity held. The
// helpers build requests from the same key: its public numbers, and a challenge encrypted to it.
// Most tests need only feed(); the confirmation test also calls the request handler on the slot's
// buffers itself, because the user's answer is passed in through the request context.
class Protocol1 : public testing::Test
{
  protected:
    SocketSlot slot;
    EVP_PKEY *rsa = nullptr;

    void SetUp() override
    {
        identity_tables_init();
        test_slot_init(&slot);
        rsa = test_pkey(TEST_RSA1024_A);
        // A fatal failure here makes gtest skip the test body, so no test runs without the held
        // key; TearDown still runs.
        ASSERT_EQ(feed(&slot, frame(SSH_AGENTC_ADD_RSA_IDENTITY, add_rsa1_payload(rsa, "p1 key"))), SUCCESS_REPLY);
    }
    void TearDown() override
    {
        test_slot_free(&slot);
        identity_tables_init();
        EVP_PKEY_free(rsa);
    }
    // e and n of the test key in protocol 1 form.
    std::string public_part()
    {
        return rsa1_public(rsa);
    }
    // The plaintext encrypted to the key with PKCS #1 v1.5, as a protocol 1 number.
    std::string encrypt(const std::string &plain)
    {
        std::string out(static_cast<size_t>(EVP_PKEY_get_size(rsa)), '\0');
        // Goes in as the room available (128 bytes for a 1024-bit key) and comes back as the bytes
        // written.
        size_t len = out.size();
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa, nullptr);
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                   reinterpret_cast<const unsigned char *>(plain.data()), plain.size()),
                  1);
        EVP_PKEY_CTX_free(ctx);
        // A BIGNUM keeps no leading zero bytes, so a ciphertext that happens to start with zero is
        // encoded by its real bit length.
        BIGNUM *c = BN_bin2bn(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(len), nullptr);
        std::string s = bignum1(c);
        BN_free(c);
        return s;
    }
};

static std::string md5(const std::string &data)
{
    unsigned char d[16];
    unsigned int len;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(d), 16);
}

TEST_F(Protocol1, ListingShowsBitsENAndComment)
{
    // Type byte 2, one key, then its bit count, e, n and comment. The length put in front when
    // comparing covers the type byte too.
    std::string body = std::string(1, '\x02') + be32(1) + be32(1024) + rsa1_public(rsa) + wire_string("p1 key");
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_REQUEST_RSA_IDENTITIES, "")),
              be32(static_cast<uint32_t>(body.size())) + body);
    // The version 2 listing does not show it.
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REQUEST_IDENTITIES, "")),
              std::string("\x00\x00\x00\x05\x0c\x00\x00\x00\x00", 9));
}

TEST_F(Protocol1, ChallengeResponse)
{
    std::string session(16, '\0');
    for (int i = 0; i < 16; i++)
        session[static_cast<size_t>(i)] = static_cast<char>(0xa0 + i);
    // A full 32-byte challenge needs no padding; the shorter ones show that leading zeros are
    // restored before hashing.
    for (size_t len : {32ul, 20ul, 1ul}) {
        std::string plain(len, '\0');
        for (size_t i = 0; i < len; i++)
            plain[i] = static_cast<char>(0x11 + i);
        std::string request = be32(1024) + public_part() + encrypt(plain) + session + be32(1);
        // The hash covers 48 bytes: the challenge right-aligned in 32, then the 16-byte session
        // id. For len 20 that is 12 zero bytes, 20 of plaintext and 16 of session id.
        std::string expected = md5(std::string(32 - len, '\0') + plain + session);
        // 17 is the type byte 4 plus the 16 digest bytes.
        EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_RSA_CHALLENGE, request)), be32(17) + "\x04" + expected) << len;
    }
}

TEST_F(Protocol1, ChallengeFailures)
{
    std::string plain(32, 'p');
    std::string session(16, 's');
    // Stops before the session id and response type, so the cases below can leave out or change
    // either one.
    std::string base = be32(1024) + public_part() + encrypt(plain);
    EVP_PKEY *other = test_pkey(TEST_RSA1024_B);
    BIGNUM *g = BN_new();
    // 127 bytes of 0x55 make a 1015-bit number, below the 1024-bit modulus, so its size alone does
    // not rule it out as a ciphertext.
    BN_bin2bn(reinterpret_cast<const unsigned char *>(std::string(127, '\x55').data()), 127, g);
    std::string garbage = bignum1(g);
    BN_free(g);
    std::string cases[] = {
        base,                                                                         // older form without session id
        base + session + be32(0),                                                     // response type 0
        base + session,                                                               // response type missing
        base.substr(0, 40),                                                           // numbers cut short
        be32(1024) + rsa1_public(other) + encrypt(plain) + session + be32(1),         // key not held
        be32(1024) + public_part() + std::string("\x00\x00", 2) + session + be32(1),  // challenge of zero
        be32(1024) + public_part() + garbage + session + be32(1),                     // not decryptable
    };
    // One slot takes all the cases in turn, so a failed challenge must also leave the input in
    // step for the next request.
    for (const auto &c : cases)
        EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_RSA_CHALLENGE, c)), FAILURE_REPLY);
    EVP_PKEY_free(other);
    // A key held only as a protocol 2 identity does not answer protocol 1 challenges.
    feed(&slot, frame(SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES, ""));
    // The same key as the fixture's, so base still matches it and only the table holding it
    // differs.
    EVP_PKEY *r2 = test_pkey(TEST_RSA1024_A);
    feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add_rsa2_payload(r2, "v2")));
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_RSA_CHALLENGE, base + session + be32(1))), FAILURE_REPLY);
    EVP_PKEY_free(r2);
}

TEST_F(Protocol1, RemoveWithWrongBitCountStillRemoves)
{
    testing::internal::CaptureStderr();
    // The key is found by its numbers; the announced bit count leads to no more than the warning.
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_REMOVE_RSA_IDENTITY, be32(999) + public_part())), SUCCESS_REPLY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: identity keysize mismatch: actual 1024, announced 999\r\n");
    EXPECT_EQ(identity_table_for(1)->count, 0);
    // The right bit count does not help now, as the first request already took the key out.
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_REMOVE_RSA_IDENTITY, be32(1024) + public_part())), FAILURE_REPLY);
}

TEST_F(Protocol1, AddedKeyGetsItsCrtExponents)
{
    // Null on entry makes OpenSSL allocate the numbers, which the test then owns and frees below.
    BIGNUM *dmp1 = nullptr, *dmq1 = nullptr;
    Key *held = (*identity_nth(1, 0)).key;
    ASSERT_EQ(EVP_PKEY_get_bn_param(held->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dmp1), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(held->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dmq1), 1);
    // The add request carries d and the primes but not these exponents, so the agent has to derive
    // d mod (p-1) and d mod (q-1) itself.
    BIGNUM *want_dmp1 = test_param(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BIGNUM *want_dmq1 = test_param(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    ASSERT_NE(want_dmp1, nullptr);
    ASSERT_NE(want_dmq1, nullptr);
    EXPECT_EQ(BN_cmp(dmp1, want_dmp1), 0);
    EXPECT_EQ(BN_cmp(dmq1, want_dmq1), 0);
    for (BIGNUM *b : {dmp1, dmq1, want_dmp1, want_dmq1})
        BN_clear_free(b);
    // Primes that give no exponent (p = 1) are refused instead of stored.
    std::string d = param_bignum1(rsa, OSSL_PKEY_PARAM_RSA_D);
    BIGNUM *one = BN_new();
    // With p = 1 the modulus p-1 is 0, and d mod 0 has no result.
    BN_one(one);
    std::string bad = be32(1024) + param_bignum1(rsa, OSSL_PKEY_PARAM_RSA_N) +
                      param_bignum1(rsa, OSSL_PKEY_PARAM_RSA_E) + d + d + bignum1(one) + bignum1(one) +
                      wire_string("bad");
    BN_free(one);
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_ADD_RSA_IDENTITY, bad)), FAILURE_REPLY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "process_add_identity: bad RSA primes\r\nprocess_add_identity: key refused\r\n");
    // The one left is the key from SetUp.
    EXPECT_EQ(identity_table_for(1)->count, 1);
}

TEST_F(Protocol1, ConfirmedKeyAnswersTheChallengeOnlyOnceAllowed)
{
    // A constrained add of the held key gives it the confirm constraint.
    ASSERT_EQ(feed(&slot, frame(SSH_AGENTC_ADD_RSA_ID_CONSTRAINED, add_rsa1_payload(rsa, "again") + "\x02")),
              SUCCESS_REPLY);
    std::string plain(32, 'q'), session(16, 's');
    std::string challenge =
        frame(SSH_AGENTC_RSA_CHALLENGE, be32(1024) + public_part() + encrypt(plain) + session + be32(1));
    // Held: nothing answered, the request stays at the front of the input.
    EXPECT_EQ(feed(&slot, challenge), "");
    EXPECT_EQ(buffer_len(&slot.input), challenge.size());
    uint32_t size = 0;
    ASSERT_EQ(request_take_frame(&slot.input, &size), FRAME_READY);
    RequestContext ctx = request_context(0);
    ASSERT_EQ(request_handle(&slot.input, size, &slot.output, &ctx), REQUEST_CONFIRM);
    // The comment from the first add stays; "again" from the constrained add does not replace it.
    EXPECT_STREQ(ctx.confirm_comment, "p1 key");
    // The held request consumed no input, so the same size is valid for a second call, now with an
    // answer in a fresh context.
    ctx = request_context(0);
    ctx.confirm_answer = CONFIRM_ALLOWED;
    ASSERT_EQ(request_handle(&slot.input, size, &slot.output, &ctx), REQUEST_DONE);
    // Feeding nothing just collects the reply that the direct call left in the slot's output.
    EXPECT_EQ(feed(&slot, ""), be32(17) + "\x04" + md5(plain + session));
    // Refused, the same challenge fails.
    buffer_append(&slot.input, challenge.data(), static_cast<uint32_t>(challenge.size()));
    // The earlier permission covered one use, so this needs its own answer; size still fits
    // because the same frame was appended.
    ctx = request_context(0);
    ctx.confirm_answer = CONFIRM_REFUSED;
    // A refusal also completes the request: the status is done and the client gets a failure
    // reply.
    ASSERT_EQ(request_handle(&slot.input, size, &slot.output, &ctx), REQUEST_DONE);
    EXPECT_EQ(feed(&slot, ""), FAILURE_REPLY);
}
