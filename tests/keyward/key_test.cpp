// Keys: names, comparison, bit sizes, fingerprints and protocol 2 blobs of every type.
#include "key.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "testkeys.h"
#include "xmalloc.h"

// Blob bytes of a key, as the agent writes them.
static std::string blob_of(const Key *k)
{
    // A return of 0 means that the key has no blob, which becomes an empty string here; otherwise
    // the buffer belongs to the caller, who releases it with xfree.
    unsigned char *blob = nullptr;
    uint32_t len = 0;
    if (key_to_blob(k, &blob, &len) == 0)
        return {};
    // The length is passed along because blobs hold zero bytes, and the copy has to be made before
    // the buffer is released.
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
    // Names match whole and with their case, so "SSH-RSA" gives no type. The three curve names
    // share one type, so a caller that needs the curve must look at the key's ecdsa_nid as well.
    struct {
        const char *name;
        int type;
    } cases[] = {{"rsa1", KEYTYPE_RSA1},
                 {"rsa", KEYTYPE_RSA},
                 {"dsa", KEYTYPE_DSA},
                 {"ssh-rsa", KEYTYPE_RSA},
                 {"ssh-dss", KEYTYPE_DSA},
                 {"ssh-ed25519", KEYTYPE_ED25519},
                 {"ecdsa-sha2-nistp256", KEYTYPE_ECDSA},
                 {"ecdsa-sha2-nistp384", KEYTYPE_ECDSA},
                 {"ecdsa-sha2-nistp521", KEYTYPE_ECDSA},
                 {"ecdsa-sha2-nistp224", KEYTYPE_UNSPEC},
                 {"ecdsa", KEYTYPE_UNSPEC},
                 {"SSH-RSA", KEYTYPE_UNSPEC},
                 {"rsa-sha2-256", KEYTYPE_UNSPEC},
                 {"", KEYTYPE_UNSPEC}};
    for (const auto &c : cases)
        EXPECT_EQ(key_type_from_name(c.name), c.type) << c.name;
}

// Every protocol 2 type: the blob the agent writes, its bit size, its name, and a
// key rebuilt from the blob that equals the first.
TEST(Key, BlobRoundTripsAndBits)
{
    struct {
        Key *key;
        int bits;
        const char *name;
    } cases[] = {{test_key(TEST_RSA1024_A, KEYTYPE_RSA), 1024, "ssh-rsa"},
                 {test_key(TEST_RSA2048, KEYTYPE_RSA), 2048, "ssh-rsa"},
                 {test_key(TEST_DSA1024, KEYTYPE_DSA), 1024, "ssh-dss"},
                 {test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1), 256, "ecdsa-sha2-nistp256"},
                 {test_generated_key(KEYTYPE_ECDSA, NID_secp384r1), 384, "ecdsa-sha2-nistp384"},
                 {test_generated_key(KEYTYPE_ECDSA, NID_secp521r1), 521, "ecdsa-sha2-nistp521"},
                 {test_generated_key(KEYTYPE_ED25519, 0), 256, "ssh-ed25519"}};
    // The expected RSA and DSA blobs are built from these library keys and not from the Key under
    // test, so a number garbled on loading would show as a difference.
    EVP_PKEY *rsa_a = test_pkey(TEST_RSA1024_A), *rsa_2048 = test_pkey(TEST_RSA2048);
    EVP_PKEY *dsa = test_pkey(TEST_DSA1024);
    for (const auto &c : cases) {
        Key *k = c.key;
        ASSERT_NE(k, nullptr) << c.name;
        EXPECT_EQ(key_bits(k), c.bits) << c.name;
        EXPECT_STREQ(key_algorithm_name(k), c.name);
        std::string expected;
        switch (k->type) {
        case KEYTYPE_RSA: expected = rsa_blob(c.bits == 1024 ? rsa_a : rsa_2048); break;
        case KEYTYPE_DSA: expected = dsa_blob(dsa); break;
        case KEYTYPE_ECDSA:
            // An ECDSA blob names its curve twice, inside the algorithm name and in a field of its
            // own, and then gives the point.
            expected = wire_string(c.name) + wire_string(ecdsa_curve_name(k->ecdsa_nid)) + wire_string(ecdsa_point(k));
            // An uncompressed point is one form byte and two coordinates rounded up to whole
            // bytes: 256 bits give 1 + 2 * 32 = 65 bytes, and 521 bits give 1 + 2 * 66 = 133.
            EXPECT_EQ(ecdsa_point(k).size(), 1 + 2 * static_cast<size_t>((c.bits + 7) / 8));
            break;
        default: expected = wire_string("ssh-ed25519") + wire_string(ed25519_public(k)); break;
        }
        std::string blob = blob_of(k);
        EXPECT_EQ(blob, expected) << c.name;
        Key *back = from_blob(blob);
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(back->type, k->type);
        EXPECT_EQ(back->ecdsa_nid, k->ecdsa_nid);
        EXPECT_EQ(key_equal(k, back), 1) << c.name;
        // Writing the rebuilt key again must give the same bytes; key_equal alone would not show a
        // change in the encoding.
        EXPECT_EQ(blob_of(back), blob);
        key_free(back);
        key_free(k);
    }
    EVP_PKEY_free(rsa_a);
    EVP_PKEY_free(rsa_2048);
    EVP_PKEY_free(dsa);
}

TEST(Key, ShortNamesAreAcceptedAndWrittenWithSshPrefix)
{
    Key *k = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    std::string blob = blob_of(k);
    // The first 11 bytes are the 4-byte length and the 7 letters of "ssh-rsa"; the numbers behind
    // them stay untouched under the new name.
    std::string shortname = wire_string("rsa") + blob.substr(4 + 7);
    Key *back = from_blob(shortname);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(key_equal(k, back), 1);
    // The short name is not remembered: a key read under "rsa" is written as "ssh-rsa", so both
    // spellings lead to one blob.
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
    Key *u = from_blob(wire_string("ssh-foo") + wire_string(std::string(32, 'k')));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, KEYTYPE_UNSPEC);
    EXPECT_EQ(key_bits(u), 0);
    EXPECT_EQ(key_to_blob(u, nullptr, nullptr), 0u);
    key_free(u);
    // Dropping 11 bytes removes the old name with its length and leaves good RSA numbers, so the
    // name alone causes the refusal.
    EXPECT_EQ(from_blob(wire_string("rsa1") + blob.substr(11)), nullptr);

    // Cut anywhere inside its fields, the blob gives no key (and no crash).
    for (size_t cut : {0ul, 3ul, 11ul, 15ul, blob.size() - 1}) {
        // The cuts fall before anything, inside the first length, right after the name (4 + 7 =
        // 11), right after the next field's length (11 + 4 = 15), and one byte short of the end.
        EXPECT_EQ(from_blob(blob.substr(0, cut)), nullptr) << cut;
    }
    // Extra bytes are reported but the key is kept.
    Key *extra = from_blob(blob + "zz");
    ASSERT_NE(extra, nullptr);
    key_free(extra);
}

// Blobs of the newer types that name a key no client could hold.
TEST(Key, MalformedEcdsaAndEd25519Blobs)
{
    Key *ec = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *ec384 = test_generated_key(KEYTYPE_ECDSA, NID_secp384r1);
    std::string q = ecdsa_point(ec);
    std::string off_curve = point_off_curve(q);
    std::string compressed = point_compressed(q);
    const std::string name = wire_string("ecdsa-sha2-nistp256");
    // The first two rows pair a curve field and a point that agree with each other, so the refusal
    // must come from comparing the curve with the name. A P-256 point has 65 bytes, so its first
    // 64 lack one. The point at infinity is encoded as a single zero byte, hence the explicit
    // length of 1.
    struct {
        const char *what;
        std::string blob;
    } cases[] = {
        {"curve of another name", name + wire_string("nistp384") + wire_string(ecdsa_point(ec384))},
        {"curve field for the point's own curve",
         wire_string("ecdsa-sha2-nistp384") + wire_string("nistp256") + wire_string(q)},
        {"point off the curve", name + wire_string("nistp256") + wire_string(off_curve)},
        {"compressed point", name + wire_string("nistp256") + wire_string(compressed)},
        {"point cut short", name + wire_string("nistp256") + wire_string(q.substr(0, 64))},
        {"point at infinity", name + wire_string("nistp256") + wire_string(std::string(1, '\0'))},
        {"no point", name + wire_string("nistp256")},
        {"Ed25519 key of 31 bytes", wire_string("ssh-ed25519") + wire_string(std::string(31, 'a'))},
        {"Ed25519 key of 33 bytes", wire_string("ssh-ed25519") + wire_string(std::string(33, 'a'))},
        {"Ed25519 without its key", wire_string("ssh-ed25519")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(from_blob(c.blob), nullptr) << c.what;
    key_free(ec);
    key_free(ec384);
}

TEST(Key, Equality)
{
    Key *a = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    Key *a2 = test_key(TEST_RSA1024_A, KEYTYPE_RSA);
    Key *a1 = test_key(TEST_RSA1024_A, KEYTYPE_RSA1);
    Key *b = test_key(TEST_RSA1024_B, KEYTYPE_RSA);
    Key *d = test_key(TEST_DSA1024, KEYTYPE_DSA);
    Key *d2 = test_key(TEST_DSA1024, KEYTYPE_DSA);
    Key *e1 = test_generated_key(KEYTYPE_ED25519, 0);
    Key *e2 = test_generated_key(KEYTYPE_ED25519, 0);
    Key *c1 = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *c2 = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    // A blob carries the public part alone, so these copies lack the private key; that they equal
    // their originals shows that key_equal does not ask for private numbers.
    Key *e1_public = from_blob(blob_of(e1));
    Key *c1_public = from_blob(blob_of(c1));
    EXPECT_EQ(key_equal(a, a2), 1);
    EXPECT_EQ(key_equal(a, a1), 0);  // same numbers, protocol 1 and 2
    EXPECT_EQ(key_equal(a, b), 0);
    EXPECT_EQ(key_equal(a, d), 0);
    EXPECT_EQ(key_equal(d, d2), 1);
    EXPECT_EQ(key_equal(e1, e2), 0);
    EXPECT_EQ(key_equal(e1, e1_public), 1);
    EXPECT_EQ(key_equal(c1, c2), 0);
    EXPECT_EQ(key_equal(c1, c1_public), 1);
    EXPECT_EQ(key_equal(c1, e1), 0);
    EXPECT_EQ(key_equal(a, nullptr), 0);
    EXPECT_EQ(key_to_blob(a1, nullptr, nullptr), 0u);  // protocol 1 keys have no blob
    EXPECT_STREQ(key_algorithm_name(a1), "ssh-unknown");
    for (Key *k : {a, a2, a1, b, d, d2, e1, e2, c1, c2, e1_public, c1_public})
        key_free(k);
}

// The fingerprint of the key of the Ed25519 test vector, as ssh-keygen -l shows it
// for a public key file holding that key (checked with ssh-keygen -l).
TEST(Key, FingerprintIsSha256OfTheBlobInUnpaddedBase64)
{
    std::string a = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Key *k = from_blob(wire_string("ssh-ed25519") + wire_string(a));
    ASSERT_NE(k, nullptr);
    char *fp = key_fingerprint(k);
    ASSERT_NE(fp, nullptr);
    // SHA-256 gives 32 bytes, which base64 writes as 43 characters and one "=" of padding; the
    // padding is left off.
    EXPECT_STREQ(fp, "SHA256:bbXpuKG6zhzdmnxq256TlqzFBzRl2f6OOg722cYNbU8");
    xfree(fp);
    key_free(k);
    Key *u = from_blob(wire_string("ssh-foo"));
    // A key of no type has no blob to hash, so there is no text to release either.
    EXPECT_EQ(key_fingerprint(u), nullptr);
    key_free(u);
}

TEST(KeyDeathTest, BadTypesAreFatal)
{
    // The statement runs in a child process, so its exit leaves the other tests running; the exit
    // status and the text on standard error are both checked.
    EXPECT_EXIT(key_new(7, 0, nullptr), testing::ExitedWithCode(255), "key_new: bad key type 7");
}
