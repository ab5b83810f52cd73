// Requests as the loop hands them over, at times given by the test: the lock and its
// delay, constrained adds and lifetimes, confirmation, extension and smartcard requests.
#include "request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "agent.h"
#include "allowlist.h"
#include "identity.h"
#include "lock.h"
#include "provider.h"
#include "session.h"
#include "testkeys.h"

static const std::string EMPTY_LIST2 = std::string("\x00\x00\x00\x05\x0c\x00\x00\x00\x00", 9);
static const std::string EMPTY_LIST1 = std::string("\x00\x00\x00\x05\x02\x00\x00\x00\x00", 9);

class Requests : public testing::Test
{
  protected:
    Buffer input, output;
    EVP_PKEY *rsa = nullptr;
    int status = REQUEST_DONE;
    RequestContext ctx;
    void SetUp() override
    {
        identity_tables_init();
        default_lifetime = 0;
        buffer_init(&input);
        buffer_init(&output);
        rsa = test_pkey(TEST_RSA1024_A);
    }
    void TearDown() override
    {
        buffer_free(&input);
        buffer_free(&output);
        identity_tables_init();
        lock_wipe(&agent_lock);
        default_lifetime = 0;
        EVP_PKEY_free(rsa);
    }
    // Hands the request to the handlers at time now; returns the framed reply (empty
    // when the request is held, in which case it stays in the input).
    std::string at(int64_t now, const std::string &req, int answer = CONFIRM_NOT_ASKED)
    {
        if (buffer_len(&input) == 0)
            buffer_append(&input, req.data(), static_cast<uint32_t>(req.size()));
        uint32_t size = 0;
        EXPECT_EQ(request_take_frame(&input, &size), FRAME_READY);
        ctx = request_context(now);
        ctx.confirm_answer = answer;
        status = request_handle(&input, size, &output, &ctx);
        std::string out(reinterpret_cast<char *>(buffer_ptr(&output)), buffer_len(&output));
        buffer_consume(&output, buffer_len(&output));
        return out;
    }
    std::string list2(int64_t now)
    {
        return at(now, frame(SSH2_AGENTC_REQUEST_IDENTITIES, ""));
    }
    std::string add(int64_t now, const std::string &comment, const std::string &constraints = "", int type = 0)
    {
        unsigned int t = type ? static_cast<unsigned int>(type)
                              : (constraints.empty() ? SSH2_AGENTC_ADD_IDENTITY : SSH2_AGENTC_ADD_ID_CONSTRAINED);
        return at(now, frame(t, add_rsa2_payload(rsa, comment) + constraints));
    }
    std::string sign(int64_t now, int answer = CONFIRM_NOT_ASKED)
    {
        return at(now, frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(rsa_blob(rsa)) + wire_string("data") + be32(0)),
                  answer);
    }
    std::string pass(unsigned int type, int64_t now, const std::string &p)
    {
        return at(now, frame(type, wire_string(p)));
    }
    const Identity &held()
    {
        return (*identity_nth(2, 0));
    }
};

TEST_F(Requests, LockedAgentListsNothingAndRefusesKeyUse)
{
    ASSERT_EQ(add(0, "k"), SUCCESS_REPLY);
    ASSERT_EQ(pass(SSH_AGENTC_LOCK, 0, "pw"), SUCCESS_REPLY);
    EXPECT_EQ(list2(0), EMPTY_LIST2);
    EXPECT_EQ(at(0, frame(SSH_AGENTC_REQUEST_RSA_IDENTITIES, "")), EMPTY_LIST1);
    EXPECT_EQ(sign(0), FAILURE_REPLY);
    EXPECT_EQ(add(0, "again"), FAILURE_REPLY);
    EXPECT_EQ(add(0, "again", "\x02"), FAILURE_REPLY);
    EXPECT_EQ(at(0, frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(rsa_blob(rsa)))), FAILURE_REPLY);
    EXPECT_EQ(at(0, frame(SSH2_AGENTC_REMOVE_ALL_IDENTITIES, "")), FAILURE_REPLY);
    EXPECT_EQ(at(0, frame(SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES, "")), FAILURE_REPLY);
    EXPECT_EQ(at(0, frame(SSH_AGENTC_ADD_RSA_IDENTITY, add_rsa1_payload(rsa, "p1"))), FAILURE_REPLY);
    EXPECT_EQ(pass(SSH_AGENTC_LOCK, 0, "pw"), FAILURE_REPLY);
    EXPECT_EQ(identity_table_for(2)->count, 1);
    EXPECT_EQ(identity_table_for(1)->count, 0);
    ASSERT_EQ(pass(SSH_AGENTC_UNLOCK, 0, "pw"), SUCCESS_REPLY);
    EXPECT_EQ(sign(0).substr(4, 1), "\x0e");
    EXPECT_EQ(pass(SSH_AGENTC_UNLOCK, 0, "pw"), FAILURE_REPLY);
}

TEST_F(Requests, WrongUnlockHoldsTheNextAttemptUntilItsDelay)
{
    ASSERT_EQ(pass(SSH_AGENTC_LOCK, 0, "pw"), SUCCESS_REPLY);
    EXPECT_EQ(pass(SSH_AGENTC_UNLOCK, 1000, "no"), FAILURE_REPLY);
    // The next attempt, right or wrong, is held until 1100.
    EXPECT_EQ(pass(SSH_AGENTC_UNLOCK, 1050, "pw"), "");
    EXPECT_EQ(status, REQUEST_WAIT);
    EXPECT_EQ(ctx.wait_until, 1100);
    EXPECT_GT(buffer_len(&input), 0u);
    // Other requests are not held meanwhile.
    Buffer keep = input;
    buffer_init(&input);
    EXPECT_EQ(list2(1050), EMPTY_LIST2);
    buffer_free(&input);
    input = keep;
    // At its time the held attempt is judged.
    EXPECT_EQ(pass(SSH_AGENTC_UNLOCK, 1100, "pw"), SUCCESS_REPLY);
    EXPECT_EQ(buffer_len(&input), 0u);
}

TEST_F(Requests, LifetimeEndsAtItsTimeWithoutRequests)
{
    ASSERT_EQ(add(1000, "short", "\x01" + be32(2)), SUCCESS_REPLY);
    EXPECT_EQ(request_next_deadline(), 3000);
    EXPECT_NE(list2(2999), EMPTY_LIST2);
    request_expire(3000);
    EXPECT_EQ(identity_table_for(2)->count, 0);
    EXPECT_EQ(request_next_deadline(), 0);
    // An expired key is never used, even when no pass of the loop removed it yet.
    ASSERT_EQ(add(5000, "short", "\x01" + be32(1)), SUCCESS_REPLY);
    EXPECT_EQ(sign(6000), FAILURE_REPLY);
}

// However a key with a lifetime leaves (removed, removed with all, or its lifetime
// replaced), it leaves the queue of lifetimes and the blob index with it: no later
// end of lifetime touches it, and the same key added again is found and used.
TEST_F(Requests, KeysLeaveTheLifetimeQueueAndTheIndexWithTheirTable)
{
    const std::string remove = frame(SSH2_AGENTC_REMOVE_IDENTITY, wire_string(rsa_blob(rsa)));
    const std::string remove_all = frame(SSH2_AGENTC_REMOVE_ALL_IDENTITIES, "");
    struct {
        const char *what;
        std::string request;
        int held_after;
    } cases[] = {
        {"removed", remove, 0},
        {"removed with all", remove_all, 0},
        {"lifetime replaced", frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add_rsa2_payload(rsa, "again") + "\x02"), 1},
    };
    for (const auto &c : cases) {
        identity_tables_init();
        ASSERT_EQ(add(1000, "timed", "\x01" + be32(2)), SUCCESS_REPLY) << c.what;
        ASSERT_EQ(at(1500, c.request), SUCCESS_REPLY) << c.what;
        EXPECT_EQ(identity_table_for(2)->count, c.held_after) << c.what;
        EXPECT_EQ(request_next_deadline(), 0) << c.what;
        request_expire(10000);
        EXPECT_EQ(identity_table_for(2)->count, c.held_after) << c.what;
        EXPECT_EQ(sign(10000, CONFIRM_ALLOWED).substr(4, 1), c.held_after ? "\x0e" : "\x05") << c.what;
        ASSERT_EQ(add(20000, "back"), SUCCESS_REPLY) << c.what;
        EXPECT_EQ(identity_table_for(2)->count, 1) << c.what;
        EXPECT_EQ(sign(20000, CONFIRM_ALLOWED).substr(4, 1), "\x0e") << c.what;
        EXPECT_EQ(at(20000, remove), SUCCESS_REPLY) << c.what;
        EXPECT_EQ(sign(20000, CONFIRM_ALLOWED), FAILURE_REPLY) << c.what;
    }
}

TEST_F(Requests, DefaultLifetimeGoesToKeysAddedWithoutOne)
{
    default_lifetime = 5;
    ASSERT_EQ(add(1000, "plain"), SUCCESS_REPLY);
    EXPECT_EQ(held().expire_at, 6000);
    ASSERT_EQ(add(2000, "plain", "\x02"), SUCCESS_REPLY);
    EXPECT_EQ(held().expire_at, 7000);
    EXPECT_EQ(held().confirm, 1);
    ASSERT_EQ(add(2000, "plain", "\x01" + be32(60)), SUCCESS_REPLY);
    EXPECT_EQ(held().expire_at, 62000);
}

TEST_F(Requests, ConstrainedAddOfAHeldKeyReplacesItsConstraints)
{
    ASSERT_EQ(add(0, "first"), SUCCESS_REPLY);
    EXPECT_EQ(held().expire_at, 0);
    ASSERT_EQ(add(0, "second", "\x01" + be32(60)), SUCCESS_REPLY);
    EXPECT_EQ(held().expire_at, 60000);
    EXPECT_EQ(held().confirm, 0);
    ASSERT_EQ(add(0, "third", "\x02"), SUCCESS_REPLY);
    EXPECT_EQ(held().expire_at, 0);
    EXPECT_EQ(held().confirm, 1);
    // A plain add changes nothing.
    ASSERT_EQ(add(0, "fourth"), SUCCESS_REPLY);
    EXPECT_EQ(held().confirm, 1);
    EXPECT_EQ(identity_table_for(2)->count, 1);
    EXPECT_STREQ(held().comment, "first");
}

TEST_F(Requests, ConstraintsTheAgentCannotHonourRefuseTheAdd)
{
    for (const std::string &c : {std::string("\x03"), std::string("\x01\x00", 2),
                                 "\xff" + wire_string("restrict-destination-v00@openssh.com") + be32(0)}) {
        EXPECT_EQ(add(0, "k", c), FAILURE_REPLY);
        EXPECT_EQ(identity_table_for(2)->count, 0);
    }
    // A held key keeps its constraints when a constrained add of it is refused.
    ASSERT_EQ(add(0, "k", "\x02"), SUCCESS_REPLY);
    EXPECT_EQ(add(0, "k", "\x01" + be32(9) + "\x09"), FAILURE_REPLY);
    EXPECT_EQ(held().confirm, 1);
    EXPECT_EQ(held().expire_at, 0);
}

TEST_F(Requests, ProtocolOneConstrainedAdd)
{
    ASSERT_EQ(at(1000, frame(SSH_AGENTC_ADD_RSA_ID_CONSTRAINED, add_rsa1_payload(rsa, "p1") + "\x01" + be32(3))),
              SUCCESS_REPLY);
    ASSERT_EQ(identity_table_for(1)->count, 1);
    EXPECT_EQ((*identity_nth(1, 0)).expire_at, 4000);
    request_expire(4000);
    EXPECT_EQ(identity_table_for(1)->count, 0);
}

TEST_F(Requests, ConfirmedKeyWaitsForTheUsersAnswer)
{
    ASSERT_EQ(add(0, "asked", "\x02"), SUCCESS_REPLY);
    EXPECT_EQ(sign(0), "");
    EXPECT_EQ(status, REQUEST_CONFIRM);
    EXPECT_STREQ(ctx.confirm_comment, "asked");
    EXPECT_EQ(ctx.confirm_key, held().key);
    EXPECT_GT(buffer_len(&input), 0u);
    // Allowed: this one use signs.
    EXPECT_EQ(sign(0, CONFIRM_ALLOWED).substr(4, 1), "\x0e");
    EXPECT_EQ(buffer_len(&input), 0u);
    // The next use asks again; refused, it fails.
    EXPECT_EQ(sign(0), "");
    EXPECT_EQ(status, REQUEST_CONFIRM);
    EXPECT_EQ(sign(0, CONFIRM_REFUSED), FAILURE_REPLY);
}

TEST_F(Requests, ExtensionsBeyondQueryAndBindingFail)
{
    // A binding needs a connection to be kept with (the session tests feed one).
    testing::internal::CaptureStderr();
    EXPECT_EQ(at(0, frame(SSH_AGENTC_EXTENSION, wire_string("session-bind@openssh.com") + "data")), FAILURE_REPLY);
    EXPECT_EQ(at(0, frame(SSH_AGENTC_EXTENSION, wire_string("no-such@example.com"))), FAILURE_REPLY);
    EXPECT_EQ(at(0, frame(SSH_AGENTC_EXTENSION, wire_string("bad\nname"))), FAILURE_REPLY);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("unsupported extension \"no-such@example.com\""), std::string::npos) << log;
    EXPECT_NE(log.find("unsupported extension \"bad\\x0aname\""), std::string::npos) << log;
    // query names what is understood.
    std::string reply = at(0, frame(SSH_AGENTC_EXTENSION, wire_string("query")));
    std::string body =
        std::string(1, '\x1d') + wire_string("query") + wire_string("query") + wire_string("session-bind@openssh.com");
    EXPECT_EQ(reply, be32(static_cast<uint32_t>(body.size())) + body);
}

// Smartcard requests that must fail before any helper is started: each gets the
// failure reply and at most one log line, and no provider is left behind.
TEST_F(Requests, SmartcardRequestsRefusedBeforeAnyHelper)
{
    char dir[] = "/tmp/provider-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string outside = std::string(dir) + "/libsofthsm2.so";
    FILE *f = fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string lifetime = std::string("\x01") + be32(5);
    struct Case {
        const char *name;
        unsigned int type;
        std::string payload;
        const char *logged;  // what the one log line says, "" for none
    } cases[] = {
        {"no PIN", SSH_AGENTC_ADD_SMARTCARD_KEY, wire_string(outside), ""},
        {"empty path", SSH_AGENTC_ADD_SMARTCARD_KEY, wire_string("") + wire_string("1234"), ""},
        {"unresolvable path", SSH_AGENTC_ADD_SMARTCARD_KEY, wire_string("reader") + wire_string("1234"),
         "refusing PKCS#11 add of \"reader\": No such file or directory"},
        {"outside the allow-list", SSH_AGENTC_ADD_SMARTCARD_KEY, wire_string(outside) + wire_string("1234"),
         "is not an allowed provider"},
        {"constrained, outside", SSH_AGENTC_ADD_SMARTCARD_KEY_CONSTRAINED,
         wire_string(outside) + wire_string("1234") + lifetime, "is not an allowed provider"},
        {"unknown constraint", SSH_AGENTC_ADD_SMARTCARD_KEY_CONSTRAINED,
         wire_string(outside) + wire_string("1234") + "\x09", "Unknown constraint type 9"},
        {"remove of nothing loaded", SSH_AGENTC_REMOVE_SMARTCARD_KEY, wire_string(outside) + wire_string(""),
         "provider not loaded"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(at(0, frame(c.type, c.payload)), FAILURE_REPLY) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.logged[0] == '\0')
            EXPECT_EQ(err, "") << c.name;
        else
            EXPECT_NE(err.find(c.logged), std::string::npos) << c.name << ": " << err;
        EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
    }
    // A locked agent refuses even an allowed provider, before looking at it.
    ASSERT_EQ(pass(SSH_AGENTC_LOCK, 0, "pw"), SUCCESS_REPLY);
    testing::internal::CaptureStderr();
    for (unsigned int type :
         {SSH_AGENTC_ADD_SMARTCARD_KEY, SSH_AGENTC_REMOVE_SMARTCARD_KEY, SSH_AGENTC_ADD_SMARTCARD_KEY_CONSTRAINED})
        EXPECT_EQ(at(0, frame(type, wire_string("/usr/lib/softhsm/libsofthsm2.so") + wire_string("1234"))),
                  FAILURE_REPLY)
            << type;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(provider_any(), 0);
    unlink(outside.c_str());
    rmdir(dir);
}

// A connection bound to a session (forwarded, or used by ssh) may not add providers:
// refused before the allow-list is even looked at, unless -P named the providers.
TEST_F(Requests, BoundConnectionAddsProvidersOnlyWithAnExplicitList)
{
    SessionState bound;
    session_init(&bound);
    bound.bind_failed = 1;
    ASSERT_EQ(session_is_bound(&bound), 1);
    const std::string req = frame(SSH_AGENTC_ADD_SMARTCARD_KEY, wire_string("/tmp") + wire_string("1234"));
    auto handle_bound = [&]() {
        buffer_append(&input, req.data(), static_cast<uint32_t>(req.size()));
        uint32_t size = 0;
        EXPECT_EQ(request_take_frame(&input, &size), FRAME_READY);
        ctx = request_context(0);
        ctx.session = &bound;
        testing::internal::CaptureStderr();
        request_handle(&input, size, &output, &ctx);
        std::string out(reinterpret_cast<char *>(buffer_ptr(&output)), buffer_len(&output));
        buffer_consume(&output, buffer_len(&output));
        EXPECT_EQ(out, FAILURE_REPLY);
        return testing::internal::GetCapturedStderr();
    };
    std::string log = handle_bound();
    EXPECT_NE(log.find("refusing PKCS#11 add of \"/tmp\": the connection is bound"), std::string::npos) << log;
    // With -P the bound connection gets as far as the list (which refuses /tmp).
    provider_patterns_given = 1;
    log = handle_bound();
    provider_patterns_given = 0;
    EXPECT_NE(log.find("/tmp is not an allowed provider"), std::string::npos) << log;
    EXPECT_EQ(provider_any(), 0);
    session_clear(&bound);
}
