// Session bindings as ssh sends them: a host key, a session id, the host key's
// signature over it and whether the session forwards the agent. Each refusal the
// agent makes is a case of its own; a refused binding leaves the connection bound.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <string>

#include "agent.h"
#include "connection.h"
#include "key.h"
#include "session.h"
#include "testkeys.h"
#include "xmalloc.h"

// Feeds hand-built session-bind frames to an agent slot and checks the reply, the log line and the
// state left in slot.session. A host key and a session id go through blob_of, sign and bind_frame
// to become one frame, and feed hands its bytes to the agent. The fixture makes fresh keys and one
// slot for each test. Bindings pile up in that slot, so the order of frames within a test matters.
static std::string blob_of(const Key *k)
{
    unsigned char *b = nullptr;
    uint32_t len = 0;
    key_to_blob(k, &b, &len);
    std::string s(reinterpret_cast<char *>(b), len);
    xfree(b);
    return s;
}

// The host key's signature over data, as flags ask.
static std::string sign(const Key *k, const std::string &data, uint32_t flags = 0)
{
    unsigned char *sig = nullptr;
    uint32_t len = 0;
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a string.
    EXPECT_EQ(key_sign(k, &sig, &len, reinterpret_cast<const unsigned char *>(data.data()),
                       static_cast<uint32_t>(data.size()), flags),
              0);
    std::string s(reinterpret_cast<char *>(sig), len);
    xfree(sig);
    return s;
}

// A session-bind extension frame.
static std::string bind_frame(const Key *host, const std::string &sid, const std::string &sig, bool forwarding)
{
    // After the type byte come four length-prefixed strings and one bare flag byte. With an
    // Ed25519 host key the fields up to the blob's length take 4 + 1 + 28 + 4 = 37 bytes, and the
    // blob itself takes 51.
    return frame(SSH_AGENTC_EXTENSION, wire_string("session-bind@openssh.com") + wire_string(blob_of(host)) +
                                           wire_string(sid) + wire_string(sig) + std::string(1, forwarding ? 1 : 0));
}

class Sessions : public testing::Test
{
  protected:
    void SetUp() override
    {
        ed = test_generated_key(KEYTYPE_ED25519, 0);
        ec = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
        rsa = test_key(TEST_RSA2048, KEYTYPE_RSA);
        // Same type as ed but a different pair, so its signatures have the right form and fail
        // only on verification.
        other = test_generated_key(KEYTYPE_ED25519, 0);
        test_slot_init(&slot);
    }
    void TearDown() override
    {
        key_free(ed);
        key_free(ec);
        key_free(rsa);
        key_free(other);
        test_slot_free(&slot);
    }
    // Binds the slot with key's good signature over sid.
    std::string bind(const Key *k, const std::string &sid, bool forwarding, uint32_t flags = 0)
    {
        // The signature covers the session id alone; the forwarding flag is not part of the signed
        // data.
        return feed(&slot, bind_frame(k, sid, sign(k, sid, flags), forwarding));
    }
    Key *ed, *ec, *rsa, *other;
    SocketSlot slot;
};

TEST_F(Sessions, GoodBindingsOfEachHostKeyTypeAreRecordedInOrder)
{
    EXPECT_FALSE(connection_is_bound(&slot));
    EXPECT_EQ(bind(ed, std::string(32, 'a'), true), SUCCESS_REPLY);
    EXPECT_TRUE(connection_is_bound(&slot));
    EXPECT_EQ(bind(ec, std::string(48, 'b'), true), SUCCESS_REPLY);
    EXPECT_EQ(bind(rsa, std::string(64, 'c'), true, SSH_AGENT_RSA_SHA2_256), SUCCESS_REPLY);
    // The same host key is accepted again because the id is new. This binding comes last since one
    // without forwarding ends the series.
    EXPECT_EQ(bind(rsa, std::string(64, 'd'), false, SSH_AGENT_RSA_SHA2_512), SUCCESS_REPLY);
    // ASSERT stops the test here on a wrong count, before bindings[3] is read.
    ASSERT_EQ(slot.session.count, 4);
    EXPECT_TRUE(key_equal(slot.session.bindings[0].host_key, ed));
    EXPECT_TRUE(key_equal(slot.session.bindings[3].host_key, rsa));
    EXPECT_EQ(slot.session.bindings[3].forwarding, 0);
    EXPECT_EQ(slot.session.bind_failed, 0);
}

TEST_F(Sessions, RefusedBindings)
{
    std::string sid(32, 's');
    struct {
        const char *what;
        std::string first;  // a binding made before, or empty
        std::string frame;  // the binding refused
        // Text expected right after the "refused: " prefix, which tells apart refusals that share
        // one reply.
        const char *log;
    } cases[] = {
        {"bad signature", "", bind_frame(ed, sid, sign(ed, sid + "x"), true), "bad signature"},
        {"another key's signature", "", bind_frame(ed, sid, sign(other, sid), true), "bad signature"},
        {"RSA over SHA-1", "", bind_frame(rsa, sid, sign(rsa, sid, 0), true), "bad signature"},
        {"id of 129 bytes", "", bind_frame(ed, std::string(129, 'l'), sign(ed, std::string(129, 'l')), true),
         "session id too long"},
        {"repeated id", bind_frame(ed, sid, sign(ed, sid), true), bind_frame(ec, sid, sign(ec, sid), true),
         "session id already bound"},
        {"after one for authentication", bind_frame(ed, sid, sign(ed, sid), false),
         bind_frame(ec, "other", sign(ec, "other"), false), "binding after one for authentication"},
        {"cut short", "", bind_frame(ed, sid, sign(ed, sid), true).substr(0, 60), "malformed request"},
        {"byte after the flag", "", bind_frame(ed, sid, sign(ed, sid), true) + "x", "malformed request"},
    };
    for (auto &c : cases) {
        // SetUp or the previous case left a live slot. Starting afresh gives each case no bindings
        // and a zero bind_failed.
        test_slot_free(&slot);
        test_slot_init(&slot);
        // A frame cut short or grown keeps its declared length right for the test.
        std::string f = c.frame;
        // The old length is dropped and recomputed: the frame cut to 60 bytes gets length 56 and
        // ends inside the host key blob. With its old length it would count as incomplete and get
        // no reply, and the added "x" would be taken for the start of another frame.
        std::string body = f.substr(4);
        f = be32(static_cast<uint32_t>(body.size())) + body;
        if (!c.first.empty()) {
            // Fed before the capture starts, so the log searched below holds only the refusal's
            // output.
            ASSERT_EQ(feed(&slot, c.first), SUCCESS_REPLY) << c.what;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(feed(&slot, f), FAILURE_REPLY) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("session-bind@openssh.com refused: ") + c.log), std::string::npos)
            << c.what << ": " << log;
        // Holds even where no binding succeeded before: a refused attempt alone makes the
        // connection count as bound.
        EXPECT_TRUE(connection_is_bound(&slot)) << c.what;
        EXPECT_EQ(slot.session.bind_failed, 1) << c.what;
    }
}

TEST_F(Sessions, AtMostSixteenBindings)
{
    // Distinct ids and forwarding set to true keep the repeated-id and after-authentication
    // refusals out of the way, so the limit is the only rule left to hit.
    for (int i = 0; i < SESSION_MAX_BINDINGS; i++)
        ASSERT_EQ(bind(ed, "id" + std::to_string(i), true), SUCCESS_REPLY) << i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bind(ed, "one more", true), FAILURE_REPLY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too many bindings"), std::string::npos);
    // The refused binding is not recorded, so the count stays at the limit.
    EXPECT_EQ(slot.session.count, SESSION_MAX_BINDINGS);
}
