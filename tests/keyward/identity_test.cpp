// Identity tables and the protocol 2 handlers, fed through the request framing.
#include "identity.h"

#include <gtest/gtest.h>

#include "agent.h"
#include "testkeys.h"

// Sends whole framed requests through feed and compares the replies byte for byte, looking into
// the tables only where a reply does not show the state. Protocol 1 and protocol 2 keys sit in
// separate tables shared by the process, so the fixture resets them before and after each test.
// The three OpenSSL keys belong to the fixture; requests carry their numbers as bytes, so freeing
// them does not touch the agent's copies.
class Identities : public testing::Test
{
  protected:
    SocketSlot slot;
    EVP_PKEY *rsa_a = nullptr, *rsa_b = nullptr;
    EVP_PKEY *dsa = nullptr;

    void SetUp() override
    {
        identity_tables_init();
        test_slot_init(&slot);
        rsa_a = test_pkey(TEST_RSA1024_A);
        rsa_b = test_pkey(TEST_RSA1024_B);
        dsa = test_pkey(TEST_DSA1024);
    }
    void TearDown() override
    {
        test_slot_free(&slot);
        identity_tables_init();
        EVP_PKEY_free(rsa_a);
        EVP_PKEY_free(rsa_b);
        EVP_PKEY_free(dsa);
    }
    std::string list2()
    {
        return feed(&slot, frame(SSH2_AGENTC_REQUEST_IDENTITIES, ""));
    }
    std::string add_rsa(const EVP_PKEY *r, const std::string &comment, const std::string &name = "ssh-rsa")
    {
        return feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add_rsa2_payload(r, comment, name)));
    }
};

TEST_F(Identities, EmptyListing)
{
    // The length 5 covers the type byte 0x0c and a four-byte count of 0. The explicit 9 keeps the
    // zero bytes in the string.
    EXPECT_EQ(list2(), std::string("\x00\x00\x00\x05\x0c\x00\x00\x00\x00", 9));
}

TEST_F(Identities, AddListAndDuplicateKeepsFirstComment)
{
    EXPECT_EQ(add_rsa(rsa_a, "first"), SUCCESS_REPLY);
    // Adding a held key again succeeds without a second entry and without changing the stored
    // comment, as the listing with "first" shows.
    EXPECT_EQ(add_rsa(rsa_a, "second"), SUCCESS_REPLY);
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add_dsa2_payload(dsa, "dsa key", "dsa"))), SUCCESS_REPLY);
    std::string body = std::string(1, '\x0c') + be32(2) + wire_string(rsa_blob(rsa_a)) + wire_string("first") +
                       wire_string(dsa_blob(dsa)) + wire_string("dsa key");
    EXPECT_EQ(list2(), be32(static_cast<uint32_t>(body.size())) + body);
    EXPECT_EQ(identity_table_for(2)->count, 2);
    EXPECT_EQ(identity_table_for(1)->count, 0);
}

TEST_F(Identities, CommentWithZeroByteIsListedCut)
{
    EXPECT_EQ(add_rsa(rsa_a, std::string("ab\0cd", 5)), SUCCESS_REPLY);
    std::string body = std::string(1, '\x0c') + be32(1) + wire_string(rsa_blob(rsa_a)) + wire_string("ab");
    EXPECT_EQ(list2(), be32(static_cast<uint32_t>(body.size())) + body);
}

TEST_F(Identities, UnsupportedTypeFailsAndOnlyItsFrameIsDropped)
{
    for (const char *name : {"rsa1", "ssh-ed25519"}) {
        std::string bad = frame(SSH2_AGENTC_ADD_IDENTITY, wire_string(name) + wire_string(std::string(32, 'k')));
        std::string good = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
        // Both requests arrive in one go, so the listing is answered correctly only if the failed
        // add drops exactly its own frame, including the part after the type name that was not
        // understood.
        EXPECT_EQ(feed(&slot, bad + good), FAILURE_REPLY + std::string("\x00\x00\x00\x05\x0c\x00\x00\x00\x00", 9))
            << name;
    }
}

TEST_F(Identities, RemoveMiddleKeepsOrder)
{
    add_rsa(rsa_a, "a");
    feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add_dsa2_payload(dsa, "d")));
    add_rsa(rsa_b, "b");
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(dsa_blob(dsa)))), SUCCESS_REPLY);
    // The same request fails the second time because the key is gone by then.
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(dsa_blob(dsa)))), FAILURE_REPLY);
    IdentityTable *tab = identity_table_for(2);
    ASSERT_EQ(tab->count, 2);
    // Removal closes the gap, so b moves from index 2 to index 1 and no hole is left between them.
    EXPECT_STREQ((*identity_nth(2, 0)).comment, "a");
    EXPECT_STREQ((*identity_nth(2, 1)).comment, "b");
    // A blob that is no usable key, or cut short, is a failure.
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(wire_string("rsa1")))), FAILURE_REPLY);
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(rsa_blob(rsa_a).substr(0, 20)))),
              FAILURE_REPLY);
    EXPECT_EQ(tab->count, 2);
}

TEST_F(Identities, RemoveAllTouchesOnlyItsVersion)
{
    add_rsa(rsa_a, "v2");
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_ADD_RSA_IDENTITY, add_rsa1_payload(rsa_b, "v1"))), SUCCESS_REPLY);
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REMOVE_ALL_IDENTITIES, "")), SUCCESS_REPLY);
    EXPECT_EQ(identity_table_for(2)->count, 0);
    EXPECT_EQ(identity_table_for(1)->count, 1);
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES, "")), SUCCESS_REPLY);
    // Removing everything from an empty table still counts as success.
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES, "")), SUCCESS_REPLY);
    EXPECT_EQ(identity_table_for(1)->count, 0);
}

TEST_F(Identities, SignRequests)
{
    add_rsa(rsa_a, "rsa");
    feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add_dsa2_payload(dsa, "dsa")));
    feed(&slot, frame(SSH_AGENTC_ADD_RSA_IDENTITY, add_rsa1_payload(rsa_b, "v1 only")));
    // A signature normally comes with its type name: 4 + 7 for ssh-dss, 4 for the inner length and
    // 40 for the DSA numbers make 55. Flag bit 0 asks for the bare 40 bytes. For RSA the flag
    // changes nothing, and 4 + 7 + 4 + 128 gives 143. 0xfffffffe has bit 0 clear and so acts like
    // 0.
    struct {
        std::string blob;
        uint32_t flags;
        size_t sig_len;  // 0: failure expected
    } cases[] = {
        {dsa_blob(dsa), 0, 55},          {dsa_blob(dsa), 1, 40},
        {dsa_blob(dsa), 0xfffffffe, 55},                           // only bit 0 counts
        {rsa_blob(rsa_a), 1, 143},       {rsa_blob(rsa_b), 0, 0},  // held only in the version 1 table
        {wire_string("rsa1"), 0, 0},     {rsa_blob(rsa_a).substr(0, 30), 0, 0},
    };
    for (const auto &c : cases) {
        std::string reply =
            feed(&slot, frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(c.blob) + wire_string("data") + be32(c.flags)));
        if (c.sig_len == 0) {
            EXPECT_EQ(reply, FAILURE_REPLY);
        } else {
            ASSERT_EQ(reply.size(), 4 + 1 + 4 + c.sig_len);
            // The frame's length covers the type byte, the signature's length field and the
            // signature, so 55 becomes 60 and the whole reply has 64 bytes.
            EXPECT_EQ(reply.substr(0, 9),
                      be32(static_cast<uint32_t>(5 + c.sig_len)) + "\x0e" + be32(static_cast<uint32_t>(c.sig_len)));
        }
    }
}

// One signature, one line: the fingerprint, the comment and the program, whose texts
// are shown escaped so that neither can start a line of its own.
TEST_F(Identities, KeyUseLineEscapesCommentAndProgram)
{
    add_rsa(rsa_a, "laptop\nkey used: forged");
    char program[] = "/tmp/evil\nkey used: forged";
    slot.client.pid = 4242;
    slot.client.program = program;
    // Started after the add, because the whole log is compared below and must hold the line for
    // the signature alone.
    testing::internal::CaptureStderr();
    std::string reply =
        feed(&slot, frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(rsa_blob(rsa_a)) + wire_string("data") + be32(0)));
    std::string log = testing::internal::GetCapturedStderr();
    // program is a local array, so the slot must stop pointing at it before the test returns and
    // TearDown frees the slot.
    slot.client.program = "unknown";
    EXPECT_EQ(reply.substr(4, 1), "\x0e");
    std::string fp = identity_nth(2, 0)->fingerprint;
    // Each newline becomes the four characters \x0a, which keeps everything on one line; comparing
    // the full text also rules out a second line.
    EXPECT_EQ(log,
              "key used: " + fp + " \"laptop\\x0akey used: forged\" by pid 4242 (/tmp/evil\\x0akey used: forged)\r\n");
}

// A number with the given small value.
static BIGNUM *small(unsigned long v)
{
    BIGNUM *n = BN_new();
    BN_set_word(n, v);
    return n;
}

TEST_F(Identities, NonsenseKeysFailToSignWithoutEndingTheAgent)
{
    struct {
        const char *what;
        std::string add;
        std::string blob;
    } cases[3];
    {
        BIGNUM *z = small(0);
        cases[0] = {"rsa zero",
                    wire_string("ssh-rsa") + mpint(z) + mpint(z) + mpint(z) + mpint(z) + mpint(z) + mpint(z) +
                        wire_string("c"),
                    wire_string("ssh-rsa") + mpint(z) + mpint(z)};
        // 15 is 3 * 5, and 3 * 3 = 9 leaves 1 modulo 2 * 4 = 8, so modulus and exponents agree and
        // the key must be refused all the same. The add request has n before e, the public blob e
        // before n.
        BIGNUM *n = small(15), *e = small(3), *d = small(3), *p = small(3), *q = small(5);
        cases[1] = {"rsa tiny",
                    wire_string("ssh-rsa") + mpint(n) + mpint(e) + mpint(d) + mpint(p) + mpint(p) + mpint(q) +
                        wire_string("c"),
                    wire_string("ssh-rsa") + mpint(e) + mpint(n)};
        // The public value fits the private one, as 2 to the power 1 modulo 23 is 2, which leaves
        // the q of 1 as the reason to refuse.
        BIGNUM *one = small(1), *dp = small(23), *g = small(2);
        cases[2] = {"dsa q=1",
                    wire_string("ssh-dss") + mpint(dp) + mpint(one) + mpint(g) + mpint(g) + mpint(one) +
                        wire_string("c"),
                    wire_string("ssh-dss") + mpint(dp) + mpint(one) + mpint(g) + mpint(g)};
        // The request strings already hold the bytes of these numbers, so they can go before the
        // requests are sent.
        for (BIGNUM *b : {z, n, e, d, p, q, one, dp, g})
            BN_free(b);
    }
    // Keys whose private numbers do not make up their public part (or whose DSA q is
    // no subgroup order) are refused when added, and nothing signs for them.
    for (const auto &c : cases) {
        EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, c.add)), FAILURE_REPLY) << c.what;
        // With the add refused no key matches this blob, so signing fails at the lookup and the
        // odd numbers never reach a signature.
        EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(c.blob) + wire_string("data") + be32(0))),
                  FAILURE_REPLY)
            << c.what;
    }
    EXPECT_EQ(identity_table_for(2)->count, 0);
}
