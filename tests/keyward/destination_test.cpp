// Destination constraints: the decoder of ssh-add -h's nesting, the path matcher
// over a connection's bindings (host keys, CA keys and host certificates, users),
// the user-authentication requests a constrained key signs, and a list on a bound
// connection that leaves out keys with no path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent.h"
#include "cert.h"
#include "constraint.h"
#include "destination.h"
#include "identity.h"
#include "key.h"
#include "testkeys.h"
#include "xmalloc.h"

// Builds destination constraints byte by byte, from hop to constraint to the outer list, and hands
// them to dest_parse or, inside an add request, to the agent through feed. The fixture makes fresh
// Ed25519 keys for each test, and path turns some of them into the bindings of a session.
// dest_path_permitted and dest_sign_permitted then judge that session against the three
// constraints of usual(). Refusals that share a return value are told apart by the text captured
// from stderr. A test frees each decoded list itself with dest_free, while the keys live until
// TearDown.
static std::string blob_of(const Key *k)
{
    unsigned char *b = nullptr;
    uint32_t len = 0;
    key_to_blob(k, &b, &len);
    std::string s(reinterpret_cast<char *>(b), len);
    // The caller owns the buffer key_to_blob filled; s holds its own copy by now.
    xfree(b);
    return s;
}

static std::string be64(uint64_t v)
{
    // High half first, so be64(1) is seven zero bytes and then 01.
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// One hop as ssh-add writes it: user, host, reserved, then key and is_ca pairs.
static std::string hop(const std::string &user, const std::string &host,
                       const std::vector<std::pair<std::string, int>> &keys = {}, const std::string &reserved = "")
{
    std::string h = wire_string(user) + wire_string(host) + wire_string(reserved);
    // The second member goes out as one raw byte, which lets a test send an is_ca value such as 2
    // that is neither 0 nor 1.
    for (const auto &k : keys)
        h += wire_string(k.first) + std::string(1, static_cast<char>(k.second));
    return wire_string(h);
}

// The empty string behind the two hops is the reserved field. extra lands after it but inside the
// outer string, so the constraint's length covers the surplus bytes and a decoder has to notice
// them within the constraint.
static std::string constraint(const std::string &from, const std::string &to, const std::string &extra = "")
{
    return wire_string(from + to + wire_string("") + extra);
}

// The extension's data: the list of constraints as one string.
static std::string dest_data(const std::vector<std::string> &constraints)
{
    std::string all;
    for (const auto &c : constraints)
        all += c;
    return wire_string(all);
}

// Returns null when dest_parse refuses the data; otherwise the caller owns the result and releases
// it with dest_free. The buffer is freed before the caller looks at the result, so the decoded
// list must not point into it.
static DestConstraints *parse(const std::string &data)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, data.data(), static_cast<uint32_t>(data.size()));
    DestConstraints *d = dest_parse(&b);
    // Leftover bytes matter on success alone, where the extension's string must be taken whole so
    // that a following constraint would start at the right place.
    if (d != nullptr) {
        EXPECT_EQ(buffer_len(&b), 0u);
    }
    buffer_free(&b);
    return d;
}

// A host certificate of key for the principals, signed (as the agent sees it) by ca.
static std::string host_cert(const Key *key, const Key *ca, const std::string &principal)
{
    // The certificate has its own type name, so the plain one is cut off: 4 bytes of length and
    // the 11 characters of ssh-ed25519. What stays is the public key, still with its length in
    // front. The principal is wrapped twice because the field is a list of strings held in one
    // string. The signature is filler of 64 bytes, and SetUp depends on cert_from_blob taking the
    // blob all the same.
    std::string plain = blob_of(key);
    return wire_string("ssh-ed25519-cert-v01@openssh.com") + wire_string("nonce") + plain.substr(4 + 11) + be64(1) +
           be32(SSH2_CERT_TYPE_HOST) + wire_string("host") + wire_string(wire_string(principal)) + be64(0) +
           be64(~0ull) + wire_string("") + wire_string("") + wire_string("") + wire_string(blob_of(ca)) +
           wire_string(wire_string("ssh-ed25519") + wire_string(std::string(64, 'x')));
}

class Destinations : public testing::Test
{
  protected:
    void SetUp() override
    {
        // std::ref makes the loop assign to the members themselves; a list of plain pointers would
        // be a list of copies and leave the members unset.
        for (Key *&k : {std::ref(a), std::ref(b), std::ref(c), std::ref(ca), std::ref(user)})
            k = test_generated_key(KEYTYPE_ED25519, 0);
        std::string cert = host_cert(c, ca, "hostc.example");
        c_cert = cert_from_blob(reinterpret_cast<const unsigned char *>(cert.data()),
                                static_cast<uint32_t>(cert.size()), nullptr);
        ASSERT_NE(c_cert, nullptr);
        session_init(&s);
        // The tables are shared by the whole process, so they are emptied here and again in
        // TearDown to keep one test's keys out of the next.
        identity_tables_init();
        test_slot_init(&slot);
    }
    void TearDown() override
    {
        for (Key *k : {a, b, c, ca, user, c_cert})
            key_free(k);
        session_clear(&s);
        test_slot_free(&slot);
        identity_tables_init();
    }
    // Binds s to the host keys in order; the last binding is for authentication when auth is set.
    void path(const std::vector<const Key *> &keys, bool auth = false)
    {
        // Dropping the earlier bindings first lets a table loop call this once per row.
        session_clear(&s);
        for (size_t i = 0; i < keys.size(); i++) {
            // The session gets a copy made through the blob, so it does not depend on the caller's
            // key: PathMatcher frees oc while its copy is still bound.
            Key *copy = key_from_blob(reinterpret_cast<const unsigned char *>(blob_of(keys[i]).data()),
                                      static_cast<uint32_t>(blob_of(keys[i]).size()));
            SessionBinding *bd = &s.bindings[s.count++];
            bd->host_key = copy;
            // The ids are sid-0, sid-1 and so on by position, and the sign requests below name
            // them literally.
            std::string sid = "sid-" + std::to_string(i);
            memcpy(bd->session_id, sid.data(), sid.size());
            bd->session_id_len = static_cast<uint32_t>(sid.size());
            // With two keys and auth set, the first binding gets forwarding 1 and the second 0;
            // without auth both get 1.
            bd->forwarding = !(auth && i + 1 == keys.size());
        }
    }
    // ssh-add -h hosta -h 'hosta>bob@hostb' -h '*.example' (a CA).
    std::string usual()
    {
        // An empty from host means the machine the agent runs on. The second constraint repeats
        // hosta with its key as the from hop, which is what joins the two into a path of two hops.
        // An empty user leaves the user open, as the alice and root rows show for hosta.
        return dest_data({constraint(hop("", ""), hop("", "hosta", {{blob_of(a), 0}})),
                          constraint(hop("", "hosta", {{blob_of(a), 0}}), hop("bob", "hostb", {{blob_of(b), 0}})),
                          constraint(hop("", ""), hop("", "*.example", {{blob_of(ca), 1}}))});
    }
    Key *a, *b, *c, *ca, *user, *c_cert;
    SessionState s;
    SocketSlot slot;
};

TEST_F(Destinations, DecoderTakesTheNestingSshAddSendsAndRefusesTheRest)
{
    DestConstraints *d = parse(usual());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->count, 3);
    // The decoded items keep the order in which they were sent.
    EXPECT_STREQ(d->items[0].from.host, "");
    EXPECT_STREQ(d->items[0].to.host, "hosta");
    EXPECT_STREQ(d->items[1].to.user, "bob");
    EXPECT_EQ(d->items[2].to.keys[0].is_ca, 1);
    dest_free(d);

    std::string ka = blob_of(a);
    // Apart from the empty list, each row spoils one thing in an otherwise valid constraint, so a
    // row that is accepted points straight at the rule that no longer holds.
    struct {
        const char *what;
        std::string data;
    } bad[] = {
        {"no constraints", dest_data({})},
        {"reserved hop field", dest_data({constraint(hop("", ""), hop("", "h", {{ka, 0}}, "r"))})},
        {"reserved constraint field",
         dest_data({wire_string(hop("", "") + hop("", "h", {{ka, 0}}) + wire_string("r"))})},
        {"bytes after a constraint", dest_data({constraint(hop("", ""), hop("", "h", {{ka, 0}}), "x")})},
        {"is_ca of 2", dest_data({constraint(hop("", ""), hop("", "h", {{ka, 2}}))})},
        {"from hop with a user", dest_data({constraint(hop("u", ""), hop("", "h", {{ka, 0}}))})},
        {"from host without keys", dest_data({constraint(hop("", "x"), hop("", "h", {{ka, 0}}))})},
        {"keys for this host", dest_data({constraint(hop("", "", {{ka, 0}}), hop("", "h", {{ka, 0}}))})},
        {"to hop without keys", dest_data({constraint(hop("", ""), hop("", "h"))})},
        {"to hop without host", dest_data({constraint(hop("", ""), hop("", "", {{ka, 0}}))})},
        {"key not understood", dest_data({constraint(hop("", ""), hop("", "h", {{wire_string("ssh-foo"), 0}}))})},
        {"zero byte in a host name", dest_data({constraint(hop("", ""), hop("", std::string("h\0x", 3), {{ka, 0}}))})},
    };
    // One capture spans both loops, since the log is searched just once, for the line the row with
    // a user in its from hop causes.
    testing::internal::CaptureStderr();
    for (const auto &c : bad)
        EXPECT_EQ(parse(c.data), nullptr) << c.what;
    std::string good = usual();
    // Cuts at 0 up to one byte short of the end. Below 4 bytes the outer length itself is
    // incomplete; from there on it promises more than the buffer holds.
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_EQ(parse(good.substr(0, n)), nullptr) << "cut at " << n;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("restrict-destination-v00@openssh.com refused: from hop names a user"), std::string::npos);
}

TEST_F(Destinations, PathMatcher)
{
    DestConstraints *d = parse(usual());
    ASSERT_NE(d, nullptr);
    Key *none = nullptr;
    // A null user stands for listing keys rather than logging in. The last binding is for
    // forwarding here, so a listing also needs a constraint that leads on from that host: {a}
    // passes because the second constraint starts at hosta, {a, b} fails because none starts at
    // hostb. Every hop must match in order, which is why {b, a} fails. A key flagged as CA matches
    // certificates it signed, neither itself nor the plain key inside such a certificate.
    struct {
        const char *what;
        std::vector<const Key *> keys;
        const char *user;
        bool permitted;
        const char *host;
    } cases[] = {
        {"to hosta", {a}, "alice", true, "hosta"},
        {"to hostb directly", {b}, nullptr, false, ""},
        {"hosta then hostb as bob", {a, b}, "bob", true, "hostb"},
        {"hosta then hostb as alice", {a, b}, "alice", false, ""},
        {"a list forwarded to hosta, where hostb is permitted on", {a}, nullptr, true, "hosta"},
        {"a list forwarded to hostb, where nothing is permitted on", {a, b}, nullptr, false, ""},
        {"hosta then hostc", {a, c_cert}, nullptr, false, ""},
        {"hostb then hosta", {b, a}, nullptr, false, ""},
        {"host certificate of the CA", {c_cert}, "anyone", true, "*.example"},
        {"plain key of that certificate", {c}, nullptr, false, ""},
        {"CA key itself", {ca}, nullptr, false, ""},
        {"unknown host", {user}, nullptr, false, ""},
    };
    for (const auto &t : cases) {
        path(t.keys);
        // After a refusal host has to read as empty. After a match it is the name written in the
        // constraint, so the certificate for hostc.example yields the pattern *.example.
        const char *host = "";
        EXPECT_EQ(dest_path_permitted(d, &s, t.user, &host) == 1, t.permitted) << t.what;
        EXPECT_STREQ(host, t.host) << t.what;
    }
    // ssh on hostb logging in further lists what the path to hostb permits.
    path({a, b}, true);
    // The same two hosts with a null user were refused in the table. Now the last binding has
    // forwarding 0, so reaching hostb is enough and no constraint leading on from it is needed.
    EXPECT_EQ(dest_path_permitted(d, &s, nullptr, nullptr), 1);
    // A certificate for a name outside the pattern, and a failed binding.
    std::string other = host_cert(c, ca, "hostc.elsewhere");
    // Signed by the same CA as c_cert, so the name alone decides: hostc.elsewhere does not fit
    // *.example.
    Key *oc = cert_from_blob(reinterpret_cast<const unsigned char *>(other.data()), static_cast<uint32_t>(other.size()),
                             nullptr);
    path({oc});
    EXPECT_EQ(dest_path_permitted(d, &s, nullptr, nullptr), 0);
    key_free(oc);
    path({a});
    // The path to hosta was permitted for a null user in the table, so the flag alone turns the
    // answer to 0.
    s.bind_failed = 1;
    EXPECT_EQ(dest_path_permitted(d, &s, nullptr, nullptr), 0);
    path({});
    // With no bindings the matcher is expected to answer 0 as well, although the agent still lists
    // a constrained key on an unbound connection, as a later test shows.
    EXPECT_EQ(dest_path_permitted(d, &s, nullptr, nullptr), 0);
    (void)none;
    dest_free(d);
}

// What ssh asks to sign for a login: the host-bound publickey request.
static std::string userauth(const std::string &sid, const std::string &user, const std::string &key_blob,
                            const std::string *host_blob)
{
    // Field order is session id, message number 50 for a user authentication request, user,
    // service, method, a true byte saying that a signature goes with it, algorithm and key. The
    // host key follows only under the host-bound method name, so a null host_blob changes both the
    // name and the tail.
    std::string r = wire_string(sid) + std::string(1, 50) + wire_string(user) + wire_string("ssh-connection") +
                    wire_string(host_blob != nullptr ? "publickey-hostbound-v00@openssh.com" : "publickey") +
                    std::string(1, 1) + wire_string("ssh-ed25519") + wire_string(key_blob);
    if (host_blob != nullptr)
        r += wire_string(*host_blob);
    return r;
}

TEST_F(Destinations, SignOnlyUserAuthenticationForTheLastBoundSession)
{
    DestConstraints *d = parse(usual());
    ASSERT_NE(d, nullptr);
    std::string ub = blob_of(user), ha = blob_of(a), hb = blob_of(b);
    // The last binding is the login itself, so the session id has to be sid-0 for {a} and sid-1
    // for {a, b}. A plain publickey request names no host key; it passes on the first hop but is
    // refused after a second one. In the row for another key the request names a's key, while the
    // key asked to sign is user's.
    struct {
        const char *what;
        std::vector<const Key *> keys;
        std::string data;
        bool permitted;
        const char *log;
    } cases[] = {
        {"login to hosta", {a}, userauth("sid-0", "root", ub, &ha), true, ""},
        {"plain method on the first hop", {a}, userauth("sid-0", "root", ub, nullptr), true, ""},
        {"login to hostb through hosta as bob", {a, b}, userauth("sid-1", "bob", ub, &hb), true, ""},
        {"as root", {a, b}, userauth("sid-1", "root", ub, &hb), false, "path not permitted"},
        {"plain method further on", {a, b}, userauth("sid-1", "bob", ub, nullptr), false, "no host key"},
        {"an earlier session id", {a, b}, userauth("sid-0", "bob", ub, &hb), false, "session id is not"},
        {"another host key", {a}, userauth("sid-0", "root", ub, &hb), false, "host key of the request"},
        {"another key", {a}, userauth("sid-0", "root", ha, &ha), false, "request for another key"},
        {"not a login", {a}, "arbitrary data", false, "not a user authentication request"},
        {"a login with a byte after it", {a}, userauth("sid-0", "root", ub, &ha) + "x", false, "not a user"},
        {"to hostb directly", {b}, userauth("sid-0", "bob", ub, &hb), false, "path not permitted"},
    };
    for (const auto &t : cases) {
        path(t.keys, true);
        DestUse use = {nullptr, nullptr};
        testing::internal::CaptureStderr();
        int got = dest_sign_permitted(
            d, &s, reinterpret_cast<const unsigned char *>(t.data.data()), static_cast<uint32_t>(t.data.size()),
            reinterpret_cast<const unsigned char *>(ub.data()), static_cast<uint32_t>(ub.size()), &use);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got == 1, t.permitted) << t.what << ": " << log;
        // The empty text of the permitted rows is found in any log, so this line checks the
        // refusals alone.
        EXPECT_NE(log.find(t.log), std::string::npos) << t.what << ": " << log;
        if (t.permitted) {
            // On success use reports the host key of the last binding, the destination of the
            // login.
            EXPECT_TRUE(key_equal(use.host_key, t.keys.back())) << t.what;
        }
    }
    // A login for a session whose binding was for forwarding is no login ssh makes.
    path({a});
    std::string data = userauth("sid-0", "root", ub, &ha);
    DestUse use = {nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(dest_sign_permitted(
                  d, &s, reinterpret_cast<const unsigned char *>(data.data()), static_cast<uint32_t>(data.size()),
                  reinterpret_cast<const unsigned char *>(ub.data()), static_cast<uint32_t>(ub.size()), &use),
              0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bound for forwarding"), std::string::npos);
    dest_free(d);
}

TEST_F(Destinations, ConstrainedAddAndBoundListAndUnknownExtension)
{
    std::string a_ = ed25519_public(user);
    // The private field is the seed followed by the public key in a single string, the 64-byte
    // form SSH uses for Ed25519 keys.
    std::string add = wire_string("ssh-ed25519") + wire_string(a_) + wire_string(ed25519_seed(user) + a_) +
                      wire_string("constrained");
    // dest_data already carries its own length, so it is appended as it is; a second wire_string
    // would add a layer the decoder does not expect.
    std::string dest = std::string(1, static_cast<char>(SSH_AGENT_CONSTRAIN_EXTENSION)) +
                       wire_string("restrict-destination-v00@openssh.com") +
                       dest_data({constraint(hop("", ""), hop("", "hostb", {{blob_of(b), 0}}))});
    // Constraints follow the comment of the key directly, with no count or length for them as a
    // group.
    ASSERT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add + dest)), SUCCESS_REPLY);
    ASSERT_NE(identity_nth(2, 0)->dest, nullptr);
    // Unbound: listed. Bound to hosta: no path from there.
    std::string empty_list = be32(5) + std::string(1, 12) + be32(0);
    EXPECT_NE(feed(&slot, frame(SSH2_AGENTC_REQUEST_IDENTITIES, "")), empty_list);
    // feed works on the slot's own session, not on the fixture's s, so path cannot be used and the
    // binding is filled in by hand.
    slot.session.count = 1;
    std::string ab = blob_of(a);
    slot.session.bindings[0].host_key =
        key_from_blob(reinterpret_cast<const unsigned char *>(ab.data()), static_cast<uint32_t>(ab.size()));
    slot.session.bindings[0].session_id_len = 3;
    slot.session.bindings[0].forwarding = 1;
    // The key's one constraint leads from this machine to hostb. Hosta appears nowhere in it, so
    // the reply must have a count of 0.
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_REQUEST_IDENTITIES, "")), empty_list);
    // An unknown extension refuses the whole add and is named in the log.
    testing::internal::CaptureStderr();
    std::string unknown = std::string(1, static_cast<char>(SSH_AGENT_CONSTRAIN_EXTENSION)) +
                          wire_string("sk-provider@example.com") + wire_string("x");
    // Emptied first, so that the count of 0 below shows that the refused add stored nothing.
    identity_tables_init();
    EXPECT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add + unknown)), FAILURE_REPLY);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("unsupported constraint extension \"sk-provider@example.com\""),
        std::string::npos);
    EXPECT_EQ(identity_table_for(2)->count, 0);
}

TEST_F(Destinations, ProtocolOneKeysCannotBeRestricted)
{
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    std::string dest = std::string(1, static_cast<char>(SSH_AGENT_CONSTRAIN_EXTENSION)) +
                       wire_string("restrict-destination-v00@openssh.com") +
                       dest_data({constraint(hop("", ""), hop("", "hostb", {{blob_of(b), 0}}))});
    testing::internal::CaptureStderr();
    // The test above had this same extension accepted for a protocol 2 key, so the refusal comes
    // from the protocol version. The key must not be stored without its restriction either.
    EXPECT_EQ(feed(&slot, frame(SSH_AGENTC_ADD_RSA_ID_CONSTRAINED, add_rsa1_payload(rsa, "p1") + dest)), FAILURE_REPLY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("destination constraints for a protocol 1 key"),
              std::string::npos);
    EXPECT_EQ(identity_table_for(1)->count, 0);
    EVP_PKEY_free(rsa);
}
