// Certificates: the decoder of certificate blobs (every field, nothing after, every
// cut refused), adds that carry a certificate and only the private fields, and the
// identity a certificate makes in lists, signatures and removals.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "agent.h"
#include "bufaux.h"
#include "cert.h"
#include "identity.h"
#include "key.h"
#include "testkeys.h"
#include "xmalloc.h"

// The public blob of a key as a string.
static std::string blob_of(const Key *k)
{
    // key_to_blob hands over an allocated blob; it is copied by length, since a blob may hold zero
    // bytes, and then released.
    unsigned char *b = nullptr;
    uint32_t len = 0;
    key_to_blob(k, &b, &len);
    std::string s(reinterpret_cast<char *>(b), len);
    xfree(b);
    return s;
}

// The high half goes first, so serial 7 is be32(0) followed by be32(7).
static std::string be64(uint64_t v)
{
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// The fields of a certificate after its key, each of which a case may replace.
struct CertFields {
    // Each member holds finished wire bytes, its own length prefix included where it has one, so a
    // case can break the framing as well as the value.
    std::string serial = be64(7);
    std::string type = be32(SSH2_CERT_TYPE_USER);
    std::string key_id = wire_string("alice@example");
    // A list within one string: the outer length covers the two inner strings, each with a length
    // of its own.
    std::string principals = wire_string(wire_string("alice") + wire_string("root"));
    // The widest range there is, from 0 to the largest 64-bit value.
    std::string validity = be64(0) + be64(~0ull);
    // Options are pairs of name and data, and here the data is itself a wrapped string, hence
    // three levels. An option without a value, such as permit-pty below, still carries an empty
    // data string.
    std::string critical = wire_string(wire_string("force-command") + wire_string(wire_string("true")));
    std::string extensions = wire_string(wire_string("permit-pty") + wire_string(""));
    std::string reserved = wire_string("");
    std::string ca_key = wire_string("CA-KEY-BLOB");
    std::string signature = wire_string(wire_string("ssh-ed25519") + wire_string(std::string(64, 's')));
    std::string trailer;
};

// A certificate of the key with the given fields; the CA signature is not checked by the agent.
static std::string cert_of(const Key *k, const CertFields &f = CertFields())
{
    // The plain blob begins with its own name, which the certificate replaces. Skipping the 4-byte
    // length and the name, 4 + 7 = 11 bytes for ssh-rsa, leaves just the public fields, which go
    // in after the nonce.
    std::string plain = blob_of(k);
    std::string name = key_algorithm_name(k);
    std::string cert_name = name == "ssh-rsa"   ? "ssh-rsa-cert-v01@openssh.com"
                            : name == "ssh-dss" ? "ssh-dss-cert-v01@openssh.com"
                                                : name + "-cert-v01@openssh.com";
    // The order is fixed by the format, as fields carry no tags. The trailer is empty unless a
    // case wants bytes after the signature.
    return wire_string(cert_name) + wire_string("nonce-nonce-nonce") + plain.substr(4 + name.size()) + f.serial +
           f.type + f.key_id + f.principals + f.validity + f.critical + f.extensions + f.reserved + f.ca_key +
           f.signature + f.trailer;
}

// The private fields that follow a certificate in an add, per key type.
static std::string private_fields_of(const Key *k)
{
    switch (k->type) {
    case KEYTYPE_ED25519: {
        std::string a = ed25519_public(k);
        // The private part is the seed followed by the public key again, 32 + 32 = 64 bytes, after
        // the public key on its own.
        return wire_string(a) + wire_string(ed25519_seed(k) + a);
    }
    case KEYTYPE_ECDSA: return ecdsa_private(k);
    case KEYTYPE_DSA: return param_mpint(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    default: {
        std::string s;
        // The agent reads these by position: private exponent, inverse of q, then p and q. The
        // modulus and public exponent are left out because the certificate already holds them.
        for (const char *p : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1,
                              OSSL_PKEY_PARAM_RSA_FACTOR2})
            s += param_mpint(k->pkey, p);
        return s;
    }
    }
}

// A new certificate key decoded from bytes, or nullptr.
static Key *decode(const std::string &blob)
{
    // The length is passed explicitly because blobs hold zero bytes. A key that comes back belongs
    // to the caller, who releases it with key_free.
    return cert_from_blob(reinterpret_cast<const unsigned char *>(blob.data()), static_cast<uint32_t>(blob.size()),
                          nullptr);
}

// Gives each test one key of every kind and a fresh client slot. The identity tables are shared by
// the whole process, so they are set up again both before and after a test; otherwise identities
// added in one would upset the counts of the next.
class Certificates : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Tests pick keys by position, so the order matters: 0 must stay the Ed25519 key and 4 the
        // RSA key.
        keys = {test_generated_key(KEYTYPE_ED25519, 0),
                test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1),
                test_generated_key(KEYTYPE_ECDSA, NID_secp384r1),
                test_generated_key(KEYTYPE_ECDSA, NID_secp521r1),
                test_key(TEST_RSA2048, KEYTYPE_RSA),
                test_key(TEST_DSA1024, KEYTYPE_DSA)};
        identity_tables_init();
        test_slot_init(&slot);
    }
    void TearDown() override
    {
        for (Key *k : keys)
            key_free(k);
        test_slot_free(&slot);
        identity_tables_init();
    }
    std::vector<Key *> keys;
    SocketSlot slot;
};

TEST_F(Certificates, EveryKeyTypeDecodesAndKeepsItsBlob)
{
    for (Key *k : keys) {
        std::string cert = cert_of(k);
        Key *c = decode(cert);
        ASSERT_NE(c, nullptr) << key_algorithm_name(k);
        EXPECT_EQ(blob_of(c), cert);
        // The suffix has to begin exactly where the plain name ends: for ssh-ed25519 it is found
        // at position 11.
        EXPECT_EQ(std::string(key_algorithm_name(c)).find("-cert-v01@openssh.com"),
                  std::string(key_algorithm_name(k)).size());
        EXPECT_STREQ(c->cert->key_id, "alice@example");
        EXPECT_EQ(c->cert->cert_type, SSH2_CERT_TYPE_USER);
        // The fingerprint is the plain key's, and the same key found through key_from_blob.
        char *f1 = key_fingerprint(c), *f2 = key_fingerprint(k);
        EXPECT_STREQ(f1, f2);
        xfree(f1);
        xfree(f2);
        Key *again =
            key_from_blob(reinterpret_cast<const unsigned char *>(cert.data()), static_cast<uint32_t>(cert.size()));
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(key_equal(again, c));
        // Equality takes the certificate into account, so a certified key and its plain key differ
        // even though their fingerprints agree. That lets both be held as separate identities.
        EXPECT_FALSE(key_equal(again, k));
        key_free(again);
        key_free(c);
    }
}

TEST_F(Certificates, MalformedBlobsAreRefused)
{
    // The Ed25519 certificate name has 32 characters, the number the last case strips together
    // with its 4-byte length in order to put another name in front.
    Key *k = keys[0];
    struct {
        const char *what;
        std::string blob;
    } cases[] = {
        {"byte after the signature", cert_of(k,
                                             [] {
                                                 CertFields f;
                                                 f.trailer = "x";
                                                 return f;
                                             }())},
        {"certificate type 3", cert_of(k,
                                       [] {
                                           CertFields f;
                                           // Only 1, a user, and 2, a host, are certificate types.
                                           f.type = be32(3);
                                           return f;
                                       }())},
        {"principal cut", cert_of(k,
                                  [] {
                                      CertFields f;
                                      // The outer length of 6 is right, but the principal inside
                                      // claims 9 bytes and has 2. The list must therefore be
                                      // walked, not just skipped by its length.
                                      f.principals = wire_string(be32(9) + "ab");
                                      return f;
                                  }())},
        {"option without data", cert_of(k,
                                        [] {
                                            CertFields f;
                                            // A name with no data string after it, which differs
                                            // from a name with empty data.
                                            f.critical = wire_string(wire_string("x"));
                                            return f;
                                        }())},
        {"extension length past the end", cert_of(k,
                                                  [] {
                                                      CertFields f;
                                                      // Claims 1000 bytes where the reserved field, CA key
                                                      // and signature that follow come to 4 + 15 + 87 =
                                                      // 106.
                                                      f.extensions = be32(1000);
                                                      return f;
                                                  }())},
        {"empty CA key", cert_of(k,
                                 [] {
                                     CertFields f;
                                     // Well framed but empty; the decoder wants some bytes here
                                     // although it does not check the signature.
                                     f.ca_key = wire_string("");
                                     return f;
                                 }())},
        {"empty signature", cert_of(k,
                                    [] {
                                        CertFields f;
                                        f.signature = wire_string("");
                                        return f;
                                    }())},
        {"plain name", blob_of(k)},
        {"unknown certificate type name", wire_string("ssh-foo-cert-v01@openssh.com") + cert_of(k).substr(4 + 32)},
    };
    // Keeps whatever the refusals print out of the test output; the captured text is dropped at
    // the end.
    testing::internal::CaptureStderr();
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.blob), nullptr) << c.what;
    // Every cut of a good certificate is refused.
    for (Key *key : keys) {
        std::string good = cert_of(key);
        // Runs from the empty blob up to one byte short, since the full length would decode. Every
        // cut fails because no field is optional and the signature comes last.
        for (size_t n = 0; n < good.size(); n++)
            EXPECT_EQ(decode(good.substr(0, n)), nullptr) << key_algorithm_name(key) << " cut at " << n;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(Certificates, AddTakesThePublicHalfFromTheCertificate)
{
    for (size_t i = 0; i < keys.size(); i++) {
        Key *k = keys[i];
        std::string cert = cert_of(k);
        // Takes the name from the certificate's first string: its length is in the first 4 bytes
        // and its characters start at offset 4.
        std::string name = cert.substr(4, get_u32(reinterpret_cast<const unsigned char *>(cert.data())));
        // The order of an add: key type name, whole certificate, private fields, comment. The
        // public half appears in the certificate, from which the agent must rebuild the full key.
        std::string add = wire_string(name) + wire_string(cert) + private_fields_of(k) + wire_string("cert comment");
        EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add)), SUCCESS_REPLY) << name;
        // The private fields of another key of the same type are refused.
        Key *other = k->type == KEYTYPE_RSA   ? test_key(TEST_RSA1024_A, KEYTYPE_RSA)
                     : k->type == KEYTYPE_DSA ? nullptr
                                              : test_generated_key(k->type, k->ecdsa_nid);
        if (other != nullptr) {
            testing::internal::CaptureStderr();
            std::string bad = wire_string(name) + wire_string(cert) + private_fields_of(other) + wire_string("x");
            EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, bad)), FAILURE_REPLY) << name;
            testing::internal::GetCapturedStderr();
            key_free(other);
        }
        // The plain key beside it is an identity of its own.
        EXPECT_EQ(identity_table_for(2)->count, static_cast<int>(i + 1));
    }
    // Listed by the certificate blob and comment; signed with; removed by the blob.
    std::string list = feed(&slot, frame(SSH2_AGENTC_REQUEST_IDENTITIES, ""));
    for (Key *k : keys) {
        std::string cert = cert_of(k);
        // Searching for the blob with its length prefix shows that it is listed as one complete
        // string.
        EXPECT_NE(list.find(wire_string(cert.substr(0, cert.size()))), std::string::npos) << key_algorithm_name(k);
    }
    for (Key *k : keys) {
        // Takes the first identity each time, because the one before it was removed at the end of
        // the previous round. The loop over keys only supplies the number of rounds. The blob is
        // copied out before the removal.
        std::string listed = blob_of((*identity_nth(2, 0)).key);
        // The RSA hash flag is sent for every key type, so the other types have to answer with a
        // signature in spite of it.
        std::string sig = feed(&slot, frame(SSH2_AGENTC_SIGN_REQUEST,
                                            wire_string(listed) + wire_string("data") + be32(SSH_AGENT_RSA_SHA2_512)));
        ASSERT_GT(sig.size(), 5u);
        // The reply opens with a 4-byte frame length, so its message type is at offset 4.
        EXPECT_EQ(static_cast<unsigned char>(sig[4]), SSH2_AGENT_SIGN_RESPONSE);
        EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(listed))), SUCCESS_REPLY);
        (void)k;
    }
    EXPECT_EQ(identity_table_for(2)->count, 0);
}

TEST_F(Certificates, RsaCertificateSignsWithSha2AndVerifiesWithItsKey)
{
    Key *k = keys[4];
    std::string cert = cert_of(k);
    std::string add = wire_string("ssh-rsa-cert-v01@openssh.com") + wire_string(cert) + private_fields_of(k) +
                      wire_string("rsa cert");
    ASSERT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add)), SUCCESS_REPLY);
    for (uint32_t flags : {SSH_AGENT_RSA_SHA2_256, SSH_AGENT_RSA_SHA2_512}) {
        // The request names the certificate blob, not the plain key, since that is the identity
        // the agent holds.
        std::string reply =
            feed(&slot, frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(cert) + wire_string("to sign") + be32(flags)));
        ASSERT_GT(reply.size(), 9u);
        // Skips 4 bytes of frame length, 1 of message type and 4 of the signature string's length,
        // 9 in all. The check above ensures there is something past them.
        std::string sig = reply.substr(9);
        // The signature starts with its algorithm name: 4 bytes of length, then 12 characters for
        // either hash. It is the plain rsa-sha2 name, without the certificate suffix.
        EXPECT_EQ(sig.substr(4, 12), flags == SSH_AGENT_RSA_SHA2_256 ? "rsa-sha2-256" : "rsa-sha2-512");
        // Verified with the plain key: the certificate changes which identity is asked for, not
        // the key that signs. The last argument is the length of the signed text.
        EXPECT_TRUE(key_verify(k, reinterpret_cast<const unsigned char *>(sig.data()),
                               static_cast<uint32_t>(sig.size()), reinterpret_cast<const unsigned char *>("to sign"),
                               7));
    }
}
