// Keys: names, comparison, bit sizes and protocol 2 blobs.
#include "key.h"

#include <gtest/gtest.h>

#include "testkeys.h"
#include "xmalloc.h"

// Blob bytes of a key, as the agent writes them.
static std::string blob_of(const Key *k)
{
    unsigned char *blob = nullptr;
    uint32_t len = 0;
    if (key_to_blob(k, &blob, &len) == 0)
        return {};
    std::string s(reinterpret_cast<char *>(blob), len);
    xfree(blob);
    return s;
}

static Key *from_blob(const std::string &s)
{
    return key_from_blob(reinterpret_cast<const unsigned char *>(s.data()), static_cast<uint32_t>(s.size()));
}

TEST(Key, TypeNames)
{
    struct {
        const char *name;
        int type;
    } cases[] = {{"rsa1", KEYTYPE_RSA1},          {"rsa", KEYTYPE_RSA},     {"dsa", KEYTYPE_DSA},
                 {"ssh-rsa", KEYTYPE_RSA},        {"ssh-dss", KEYTYPE_DSA}, {"SSH-RSA", KEYTYPE_UNSPEC},
                 {"ssh-ed25519", KEYTYPE_UNSPEC}, {"", KEYTYPE_UNSPEC}};
    for (const auto &c : cases)
        EXPECT_EQ(key_type_from_name(c.name), c.type) << c.name;
}

TEST(Key, BlobRoundTripsAndBits)
{
    struct {
        const char *pem;
        int type;
        int bits;
        const char *name;
    } cases[] = {{TEST_RSA1024_A, KEYTYPE_RSA, 1024, "ssh-rsa"},
                 {TEST_RSA2048, KEYTYPE_RSA, 2048, "ssh-rsa"},
                 {TEST_DSA1024, KEYTYPE_DSA, 1024, "ssh-dss"}};
    for (const auto &c : cases) {
        Key *k = test_key(c.pem, c.type);
        EXPECT_EQ(key_bits(k), c.bits);
        EXPECT_STREQ(key_algorithm_name(k), c.name);
        std::string blob = blob_of(k);
        std::string expected = c.type == KEYTYPE_RSA ? rsa_blob(k->rsa) : dsa_blob(k->dsa);
        EXPECT_EQ(blob, expected);
        Key *back = from_blob(blob);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type, c.type);
        EXPECT_EQ(key_equal(k, back), 1);
        key_free(back);
        key_free(k);
    }
}

TEST(Key, ShortNamesAreAcceptedAndWrittenWithSshPrefix)
{
    Key *k = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    std::string blob = blob_of(k);
    std::string shortname = wire_string("rsa") + blob.substr(4 + 7);
    Key *back = from_blob(shortname);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(key_equal(k, back), 1);
    EXPECT_EQ(blob_of(back), blob);
    key_free(back);
    key_free(k);
}

TEST(Key, MalformedBlobs)
{
    Key *k = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    std::string blob = blob_of(k);
    key_free(k);

    // An unknown name gives an unusable key of no type; "rsa1" gives none.
    Key *u = from_blob(wire_string("ssh-ed25519") + wire_string(std::string(32, 'k')));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, KEYTYPE_UNSPEC);
    key_free(u);
    EXPECT_EQ(from_blob(wire_string("rsa1") + blob.substr(11)), nullptr);

    // Cut anywhere inside its fields, the blob gives no key (and no crash).
    for (size_t cut : {0ul, 3ul, 11ul, 15ul, blob.size() - 1}) {
        EXPECT_EQ(from_blob(blob.substr(0, cut)), nullptr) << cut;
    }
    // Extra bytes are reported but the key is kept.
    Key *extra = from_blob(blob + "zz");
    ASSERT_NE(extra, nullptr);
    key_free(extra);
}

TEST(Key, Equality)
{
    Key *a = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    Key *a2 = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    Key *a1 = test_key(TEST_RSA1024_A, KEYTYPE_RSA1);
    Key *b = test_key(TEST_RSA1024_B, KEYTYPE_RSA);
    Key *d = test_key(TEST_DSA1024, KEYTYPE_DSA);
    Key *d2 = test_key(TEST_DSA1024, KEYTYPE_DSA);
    EXPECT_EQ(key_equal(a, a2), 1);
    EXPECT_EQ(key_equal(a, a1), 0);  // same numbers, protocol 1 and 2
    EXPECT_EQ(key_equal(a, b), 0);
    EXPECT_EQ(key_equal(a, d), 0);
    EXPECT_EQ(key_equal(d, d2), 1);
    EXPECT_EQ(key_equal(a, nullptr), 0);
    EXPECT_EQ(key_to_blob(a1, nullptr, nullptr), 0u);  // protocol 1 keys have no blob
    for (Key *k : {a, a2, a1, b, d, d2})
        key_free(k);
}

TEST(KeyDeathTest, BadTypesAreFatal)
{
    EXPECT_EXIT(key_new(7), testing::ExitedWithCode(255), "key_new: bad key type 7");
}
