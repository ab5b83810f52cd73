// Request framing and the event loop over real socket pairs.
#include "connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <random>
#include <vector>

#include "agent.h"
#include "confirm.h"
#include "identity.h"
#include "sockio.h"
#include "testkeys.h"

static const std::string EMPTY_LIST2 = std::string("\x00\x00\x00\x05\x0c\x00\x00\x00\x00", 9);

class Framing : public testing::Test
{
  protected:
    SocketSlot slot;
    void SetUp() override
    {
        identity_tables_init();
        test_slot_init(&slot);
    }
    void TearDown() override
    {
        test_slot_free(&slot);
        identity_tables_init();
    }
};

TEST_F(Framing, RequestOneByteAtATime)
{
    std::string req = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    for (size_t i = 0; i + 1 < req.size(); i++)
        EXPECT_EQ(feed(&slot, req.substr(i, 1)), "") << i;
    EXPECT_EQ(feed(&slot, req.substr(req.size() - 1)), EMPTY_LIST2);

    // Four bytes of a frame that declares more never start a handler.
    EXPECT_EQ(feed(&slot, be32(1)), "");
    EXPECT_EQ(feed(&slot, "\x0b"), EMPTY_LIST2);
}

TEST_F(Framing, LengthLimit)
{
    // 262144 declared bytes, all present, are handled (an unknown type: failure).
    std::string big = be32(262144) + std::string(1, '\x63') + std::string(262143, 'z');
    EXPECT_EQ(feed(&slot, big), FAILURE_REPLY);
    EXPECT_EQ(slot.type, AUTH_CLIENT);
    // 262145 closes the connection at once, before any payload, without a reply.
    EXPECT_EQ(feed(&slot, be32(262145)), "");
    EXPECT_EQ(slot.type, AUTH_EMPTY);
}

TEST_F(Framing, PipelinedRequestsAreAllAnswered)
{
    std::string two = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "") + frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    EXPECT_EQ(feed(&slot, two), EMPTY_LIST2 + EMPTY_LIST2);
}

TEST_F(Framing, ExcessPayloadIsDiscarded)
{
    // The list request has no fields: its extra bytes would look like a frame of type 11.
    std::string req = frame(SSH2_AGENTC_REQUEST_IDENTITIES, frame(SSH2_AGENTC_REQUEST_IDENTITIES, ""));
    EXPECT_EQ(feed(&slot, req + frame(SSH2_AGENTC_REMOVE_ALL_IDENTITIES, "")), EMPTY_LIST2 + SUCCESS_REPLY);
    EXPECT_EQ(buffer_len(&slot.input), 0u);
}

TEST_F(Framing, ZeroLengthAndUnknownTypesFailAlone)
{
    std::string list = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    EXPECT_EQ(feed(&slot, be32(0) + list), FAILURE_REPLY + EMPTY_LIST2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed(&slot, frame(200, "x")), FAILURE_REPLY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown message 200\r\n");
    for (unsigned int type : {0u, 2u, 4u, 5u, 6u, 10u, 12u, 14u, 15u, 16u, 20u, 255u})
        EXPECT_EQ(feed(&slot, frame(type, "payload") + list), FAILURE_REPLY + EMPTY_LIST2) << type;
}

TEST_F(Framing, TruncatedFieldsFailAndKeysSurvive)
{
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    EVP_PKEY *dsa = test_pkey(TEST_DSA1024);
    ASSERT_EQ(feed(&slot, frame(SSH2_AGENTC_ADD_IDENTITY, add_rsa2_payload(rsa, "kept"))), SUCCESS_REPLY);
    std::string add2 = add_dsa2_payload(dsa, "cut");
    std::string add1 = add_rsa1_payload(rsa, "cut");
    std::string sign = wire_string(rsa_blob(rsa)) + wire_string("data") + be32(0);
    std::string cases[][2] = {
        {"add2", frame(SSH2_AGENTC_ADD_IDENTITY, add2.substr(0, add2.size() - 5))},
        {"add2 name", frame(SSH2_AGENTC_ADD_IDENTITY, be32(1000) + "ssh")},
        {"add1", frame(SSH_AGENTC_ADD_RSA_IDENTITY, add1.substr(0, 100))},
        {"add1 bits", frame(SSH_AGENTC_ADD_RSA_IDENTITY, "\x00\x00")},
        {"sign", frame(SSH2_AGENTC_SIGN_REQUEST, sign.substr(0, sign.size() - 2))},
        {"sign blob", frame(SSH2_AGENTC_SIGN_REQUEST, be32(262145))},
        {"remove2", frame(SSH2_AGENTC_REMOVE_IDENTITY, be32(50) + "x")},
        {"remove1", frame(SSH_AGENTC_REMOVE_RSA_IDENTITY, be32(1024) + "\x04\x00\x01")},
        {"challenge", frame(SSH_AGENTC_RSA_CHALLENGE, be32(1024))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(feed(&slot, c[1]), FAILURE_REPLY) << c[0];
    ASSERT_EQ(identity_table_for(2)->count, 1);
    EXPECT_STREQ((*identity_nth(2, 0)).comment, "kept");
    EXPECT_EQ(identity_table_for(1)->count, 0);
    std::string reply = feed(&slot, frame(SSH2_AGENTC_SIGN_REQUEST, sign));
    EXPECT_EQ(reply.substr(4, 1), "\x0e");
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(dsa);
}

// The loop as the agent runs it, with a time-out so that a test cannot hang.
static void loop_once(int timeout_ms)
{
    loop_pass(timeout_ms);
}

// Reads what the agent wrote to a client socket within a short time.
static std::string client_read(int fd, size_t want)
{
    std::string got;
    for (int i = 0; i < 50 && got.size() < want; i++) {
        loop_once(20);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class Loop : public testing::Test
{
  protected:
    std::vector<int> client_fds;
    void SetUp() override
    {
        identity_tables_init();
    }
    void TearDown() override
    {
        for (uint32_t i = 0; i < slot_count; i++)
            if (sockets[i].type != AUTH_EMPTY)
                close_connection(&sockets[i]);
        for (int fd : client_fds)
            close(fd);
        identity_tables_init();
    }
    // A connected pair: the agent's end registered as a client (at fd_at or above when given).
    int connect_client(int fd_at = -1)
    {
        int sv[2];
        // Close-on-exec like the agent's own descriptors, so an askpass child holds neither end.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int agent_fd = sv[0];
        if (fd_at >= 0) {
            agent_fd = fcntl(sv[0], F_DUPFD, fd_at);
            close(sv[0]);
        }
        register_socket(AUTH_CLIENT, agent_fd);
        client_fds.push_back(sv[1]);
        return sv[1];
    }
};

TEST_F(Loop, TwoRequestsInOneWriteAreAnsweredAtOnce)
{
    int c = connect_client();
    std::string two = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "") + frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    ASSERT_EQ(write(c, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    EXPECT_EQ(client_read(c, 18), EMPTY_LIST2 + EMPTY_LIST2);
}

TEST_F(Loop, DescriptorsAbove1024AndTableGrowth)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 2200)
        GTEST_SKIP() << "descriptor limit too low";
    rlim_t old = rl.rlim_cur;
    rl.rlim_cur = 2200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    std::vector<int> clients;
    for (int i = 0; i < 11; i++)
        clients.push_back(connect_client(i == 10 ? 2100 : -1));
    EXPECT_GE(slot_count, 20u);
    std::string req = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    int last = clients.back();
    ASSERT_EQ(write(last, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(client_read(last, 9), EMPTY_LIST2);
    // A client that goes away frees its slot for the next one.
    int first = clients.front();
    close(first);
    client_fds.erase(client_fds.begin());
    loop_once(50);
    uint32_t freed = slot_count;
    for (uint32_t i = 0; i < slot_count; i++)
        if (sockets[i].type == AUTH_EMPTY) {
            freed = i;
            break;
        }
    ASSERT_LT(freed, slot_count);
    connect_client();
    EXPECT_EQ(sockets[freed].type, AUTH_CLIENT);
    for (uint32_t i = 0; i < slot_count; i++)
        if (sockets[i].type == AUTH_CLIENT)
            close_connection(&sockets[i]);
    rl.rlim_cur = old;
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(Loop, ClientThatDoesNotReadIsNotReadFromUntilItsRepliesDrain)
{
    int c = connect_client();
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    std::string add = frame(SSH2_AGENTC_ADD_IDENTITY, add_rsa2_payload(rsa, std::string(1000, 'c')));
    EVP_PKEY_free(rsa);
    ASSERT_EQ(write(c, add.data(), add.size()), static_cast<ssize_t>(add.size()));
    ASSERT_EQ(client_read(c, 5), SUCCESS_REPLY);
    // 3000 list requests, each answered with about 1.2 KB, and the client reads nothing.
    const int requests = 3000;
    std::string list = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    std::string flood;
    for (int i = 0; i < requests; i++)
        flood += list;
    ASSERT_EQ(write(c, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    SocketSlot *agent_end = nullptr;
    for (uint32_t i = 0; i < slot_count; i++)
        if (sockets[i].type == AUTH_CLIENT)
            agent_end = &sockets[i];
    ASSERT_NE(agent_end, nullptr);
    for (int i = 0; i < 40; i++)
        loop_once(10);
    // Pending replies stay within the limit plus one reply: no further frame is handled
    // once the limit is passed, however many arrived in one read.
    EXPECT_LE(buffer_len(&agent_end->output), AGENT_MAX_MESSAGE_LEN + 1200u);
    // Once the client reads, every request is answered, in order and none twice.
    std::string one;
    {
        std::string got;
        for (int i = 0; i < 200 && got.size() < 4; i++) {
            loop_once(10);
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
        ASSERT_GE(got.size(), 4u);
        uint32_t len = (uint32_t(static_cast<unsigned char>(got[0])) << 24) |
                       (uint32_t(static_cast<unsigned char>(got[1])) << 16) |
                       (uint32_t(static_cast<unsigned char>(got[2])) << 8) | static_cast<unsigned char>(got[3]);
        size_t total = (4 + len) * static_cast<size_t>(requests);
        std::string rest;
        for (int i = 0; i < 3000 && got.size() + rest.size() < total; i++) {
            loop_once(10);
            char buf[65536];
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                rest.append(buf, static_cast<size_t>(n));
        }
        got += rest;
        ASSERT_EQ(got.size(), total);
        one = got.substr(0, 4 + len);
        for (int i = 0; i < requests; i++)
            ASSERT_EQ(got.compare(static_cast<size_t>(i) * one.size(), one.size(), one), 0) << i;
    }
    EXPECT_EQ(one.substr(4, 1), "\x0c");
}

// Number of whole reply frames in out.
static size_t count_frames(const std::string &out)
{
    size_t n = 0, pos = 0;
    while (pos + 4 <= out.size()) {
        uint32_t len = (uint32_t(static_cast<unsigned char>(out[pos])) << 24) |
                       (uint32_t(static_cast<unsigned char>(out[pos + 1])) << 16) |
                       (uint32_t(static_cast<unsigned char>(out[pos + 2])) << 8) |
                       static_cast<unsigned char>(out[pos + 3]);
        pos += 4 + len;
        n++;
    }
    return pos == out.size() ? n : 0;
}

TEST_F(Framing, MutatedRequestsEachGetOneReply)
{
    // KEYWARD_TEST_SEED replays a printed seed.
    const char *given = getenv("KEYWARD_TEST_SEED");
    unsigned seed =
        given != nullptr ? static_cast<unsigned>(strtoul(given, nullptr, 10)) : static_cast<unsigned>(time(nullptr));
    std::cout << "seed " << seed << "\n";
    std::mt19937 rng(seed);
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    EVP_PKEY *dsa = test_pkey(TEST_DSA1024);
    const std::string e_n = rsa1_public(rsa), n1 = param_bignum1(rsa, OSSL_PKEY_PARAM_RSA_N);
    const std::pair<unsigned int, std::string> valid[] = {
        {SSH2_AGENTC_ADD_IDENTITY, add_rsa2_payload(rsa, "r")},
        {SSH2_AGENTC_ADD_IDENTITY, add_dsa2_payload(dsa, "d")},
        {SSH_AGENTC_ADD_RSA_IDENTITY, add_rsa1_payload(rsa, "p1")},
        {SSH2_AGENTC_SIGN_REQUEST, wire_string(dsa_blob(dsa)) + wire_string("data") + be32(1)},
        {SSH2_AGENTC_REMOVE_IDENTITY, wire_string(rsa_blob(rsa))},
        {SSH_AGENTC_REMOVE_RSA_IDENTITY, be32(1024) + e_n},
        {SSH_AGENTC_RSA_CHALLENGE, be32(1024) + e_n + n1 + std::string(16, 's') + be32(1)},
        {SSH2_AGENTC_REQUEST_IDENTITIES, ""},
    };
    for (int round = 0; round < 300; round++) {
        std::string batch;
        size_t frames = 0;
        for (int i = 0; i < 4; i++) {
            const auto &v = valid[rng() % (sizeof valid / sizeof valid[0])];
            std::string payload = v.second;
            switch (rng() % 3) {
            case 0:  // cut the fields short inside a consistent frame
                payload.resize(payload.empty() ? 0 : rng() % payload.size());
                break;
            case 1:  // flip a few bytes
                for (int k = 0; k < 3 && !payload.empty(); k++)
                    payload[rng() % payload.size()] ^= static_cast<char>(1 + rng() % 255);
                break;
            default:  // trailing junk
                payload += std::string(rng() % 9, 'j');
            }
            batch += frame(v.first, payload);
            frames++;
        }
        std::string out = feed(&slot, batch);
        ASSERT_EQ(slot.type, AUTH_CLIENT) << "seed " << seed << " round " << round;
        ASSERT_EQ(count_frames(out), frames) << "seed " << seed << " round " << round;
    }
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(dsa);
}

// A private directory for a test's files, removed with them however the test ends.
struct TestDir {
    char path[32] = "/tmp/keyward-test-XXXXXX";
    std::vector<std::string> files;
    TestDir()
    {
        if (mkdtemp(path) == nullptr)
            path[0] = '\0';
    }
    ~TestDir()
    {
        for (const auto &f : files)
            unlink(f.c_str());
        if (path[0] != '\0')
            rmdir(path);
    }
    std::string file(const char *name)
    {
        files.push_back(std::string(path) + "/" + name);
        return files.back();
    }
};

TEST_F(Loop, ListenerRestsWhenDescriptorsRunOut)
{
    TestDir dir;
    ASSERT_NE(dir.path[0], '\0');
    std::string path = dir.file("socket");
    const char *failed = "";
    int listener = sock_listen_unix(path.c_str(), 1, &failed);
    ASSERT_GE(listener, 0) << failed;
    register_socket(AUTH_SOCKET, listener);
    uint32_t lslot = slot_count;
    for (uint32_t i = 0; i < slot_count; i++)
        if (sockets[i].type == AUTH_SOCKET)
            lslot = i;
    ASSERT_LT(lslot, slot_count);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    client_fds.push_back(c);

    // No descriptor left: accept fails, is logged once, and the listener rests instead of
    // being reported ready again at once.
    testing::internal::CaptureStderr();
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t old = rl.rlim_cur;
    int lowest = fcntl(0, F_DUPFD, 0);
    close(lowest);
    rl.rlim_cur = static_cast<rlim_t>(lowest);
    int lowered = setrlimit(RLIMIT_NOFILE, &rl);
    for (int i = 0; i < 5; i++)
        loop_once(20);
    rl.rlim_cur = old;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(lowered, 0);
    EXPECT_EQ(log, "accept from AUTH_SOCKET: Too many open files; not accepting for a second\r\n");
    EXPECT_EQ(sockets[lslot].watched, 0u);

    // With descriptors back, the waiting client is accepted once the rest is over.
    int clients = 0;
    for (int i = 0; i < 100 && clients == 0; i++) {
        loop_once(50);
        for (uint32_t k = 0; k < slot_count; k++)
            clients += sockets[k].type == AUTH_CLIENT;
    }
    EXPECT_EQ(clients, 1);
    EXPECT_EQ(sockets[lslot].watched, SOCK_EV_READ);
    close_connection(&sockets[lslot]);
}

TEST_F(Loop, ConfirmationHoldsOnlyItsConnectionAndAClosedOneLeaksNothing)
{
    TestDir dir;
    ASSERT_NE(dir.path[0], '\0');
    std::string script = dir.file("askpass");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nsleep 30\n");
    fclose(f);
    chmod(script.c_str(), 0700);
    setenv("SSH_ASKPASS", script.c_str(), 1);
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    int a = connect_client();
    int b = connect_client();
    std::string add = frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add_rsa2_payload(rsa, "asked") + "\x02");
    ASSERT_EQ(write(a, add.data(), add.size()), static_cast<ssize_t>(add.size()));
    ASSERT_EQ(client_read(a, 5), SUCCESS_REPLY);
    // The sign request waits for the askpass; the list behind it on the same connection
    // waits too, while another connection is served at once.
    std::string sign = frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(rsa_blob(rsa)) + wire_string("data") + be32(0));
    std::string list = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    std::string both = sign + list;
    ASSERT_EQ(write(a, both.data(), both.size()), static_cast<ssize_t>(both.size()));
    ASSERT_EQ(write(b, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    std::string other = client_read(b, 4);
    ASSERT_GE(other.size(), 5u);
    EXPECT_EQ(other[4], '\x0c');
    EXPECT_EQ(client_read(a, 1), "");
    EXPECT_GT(confirm_next_deadline(), 0);
    // The waiting client goes away: its askpass is ended and collected, nothing answered.
    close(a);
    client_fds.erase(client_fds.begin());
    int children = 1;
    for (int i = 0; i < 100 && children; i++) {
        loop_once(20);
        children = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 1;
    }
    EXPECT_EQ(children, 0);
    EXPECT_EQ(confirm_next_deadline(), 0);
    unsetenv("SSH_ASKPASS");
    EVP_PKEY_free(rsa);
}

TEST_F(Loop, AtMostEightAskpassProgramsRunAndTheRestWaitTheirTurn)
{
    TestDir dir;
    ASSERT_NE(dir.path[0], '\0');
    std::string script = dir.file("askpass");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nsleep 0.2\nexit 0\n");
    fclose(f);
    chmod(script.c_str(), 0700);
    setenv("SSH_ASKPASS", script.c_str(), 1);
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    int adder = connect_client();
    std::string add = frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add_rsa2_payload(rsa, "asked") + "\x02");
    ASSERT_EQ(write(adder, add.data(), add.size()), static_cast<ssize_t>(add.size()));
    ASSERT_EQ(client_read(adder, 5), SUCCESS_REPLY);
    const int CLIENTS = 12;
    std::vector<int> fds;
    std::string sign = frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(rsa_blob(rsa)) + wire_string("data") + be32(0));
    for (int i = 0; i < CLIENTS; i++) {
        fds.push_back(connect_client());
        ASSERT_EQ(write(fds.back(), sign.data(), sign.size()), static_cast<ssize_t>(sign.size()));
    }
    int most = 0;
    std::vector<bool> answered(CLIENTS, false);
    int left = CLIENTS;
    for (int pass = 0; pass < 1000 && left > 0; pass++) {
        loop_once(20);
        most = std::max(most, confirm_running());
        EXPECT_LE(confirm_running(), CONFIRM_MAX_RUNNING);
        for (int i = 0; i < CLIENTS; i++) {
            char head[5];
            if (!answered[i] && recv(fds[i], head, sizeof head, MSG_DONTWAIT | MSG_PEEK) == 5) {
                std::string reply = client_read(fds[i], 4);
                EXPECT_EQ(reply[4], static_cast<char>(SSH2_AGENT_SIGN_RESPONSE)) << i;
                answered[i] = true;
                left--;
            }
        }
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(most, CONFIRM_MAX_RUNNING);
    unsetenv("SSH_ASKPASS");
    EVP_PKEY_free(rsa);
}

// Whole frames a client has received so far, read without blocking into *pending.
static int frames_received(int fd, std::string *pending)
{
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        pending->append(buf, static_cast<size_t>(n));
    int count = 0;
    size_t at = 0;
    while (pending->size() - at >= 4) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(pending->data() + at);
        size_t len = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 | p[2] << 8 | p[3];
        if (pending->size() - at < 4 + len)
            break;
        at += 4 + len;
        count++;
    }
    return count;
}

TEST_F(Loop, AWaitingRequestIsNotOvertakenByClientsWithManyRequests)
{
    TestDir dir;
    ASSERT_NE(dir.path[0], '\0');
    std::string script = dir.file("askpass");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nsleep 0.3\nexit 0\n");
    fclose(f);
    chmod(script.c_str(), 0700);
    setenv("SSH_ASKPASS", script.c_str(), 1);
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    int adder = connect_client();
    std::string add = frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add_rsa2_payload(rsa, "asked") + "\x02");
    ASSERT_EQ(write(adder, add.data(), add.size()), static_cast<ssize_t>(add.size()));
    ASSERT_EQ(client_read(adder, 5), SUCCESS_REPLY);
    // Eight clients send three requests each at once and take every program.
    std::string sign = frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(rsa_blob(rsa)) + wire_string("data") + be32(0));
    std::string three = sign + sign + sign;
    std::vector<int> hogs;
    for (int i = 0; i < CONFIRM_MAX_RUNNING; i++) {
        hogs.push_back(connect_client());
        ASSERT_EQ(write(hogs.back(), three.data(), three.size()), static_cast<ssize_t>(three.size()));
    }
    for (int pass = 0; pass < 100 && confirm_running() < CONFIRM_MAX_RUNNING; pass++)
        loop_once(10);
    ASSERT_EQ(confirm_running(), CONFIRM_MAX_RUNNING);
    // A ninth waits; it has the next program that ends, before their second and third requests.
    int late = connect_client();
    ASSERT_EQ(write(late, sign.data(), sign.size()), static_cast<ssize_t>(sign.size()));
    std::string late_in;
    std::vector<std::string> hog_in(hogs.size());
    int most_hog_answers = 0;
    for (int pass = 0; pass < 500 && frames_received(late, &late_in) == 0; pass++) {
        loop_once(20);
        for (size_t i = 0; i < hogs.size(); i++)
            most_hog_answers = std::max(most_hog_answers, frames_received(hogs[i], &hog_in[i]));
    }
    ASSERT_EQ(frames_received(late, &late_in), 1);
    EXPECT_EQ(late_in[4], static_cast<char>(SSH2_AGENT_SIGN_RESPONSE));
    EXPECT_LT(most_hog_answers, 3);
    // The others are all served in the end.
    int hog_answers = 0;
    for (int pass = 0; pass < 500 && hog_answers < 3 * CONFIRM_MAX_RUNNING; pass++) {
        loop_once(20);
        hog_answers = 0;
        for (size_t i = 0; i < hogs.size(); i++)
            hog_answers += frames_received(hogs[i], &hog_in[i]);
    }
    EXPECT_EQ(hog_answers, 3 * CONFIRM_MAX_RUNNING);
    unsetenv("SSH_ASKPASS");
    EVP_PKEY_free(rsa);
}

TEST_F(Loop, ConnectionAcceptedIntoTheSlotOfOneClosedByAnAnswerIsKept)
{
    // In one wake: the askpass of a held request ends, a new client connects, and the
    // held request's client hangs up. Answering the held request finds its client gone
    // and frees the slot; the new client is accepted into it and must not be taken for
    // the one that hung up.
    TestDir dir;
    ASSERT_NE(dir.path[0], '\0');
    std::string path = dir.file("socket");
    std::string answer = dir.file("answer");
    std::string script = dir.file("askpass");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.01; done\nexit 0\n", answer.c_str());
    fclose(f);
    chmod(script.c_str(), 0700);
    // The agent ignores SIGPIPE; the askpass setting and the signal are put back however the test ends.
    struct Restore {
        void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
        ~Restore()
        {
            signal(SIGPIPE, old_pipe);
            unsetenv("SSH_ASKPASS");
        }
    } restore;
    setenv("SSH_ASKPASS", script.c_str(), 1);
    const char *failed = "";
    int listener = sock_listen_unix(path.c_str(), 1, &failed);
    ASSERT_GE(listener, 0) << failed;
    register_socket(AUTH_SOCKET, listener);
    int held = connect_client();
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    std::string add = frame(SSH2_AGENTC_ADD_ID_CONSTRAINED, add_rsa2_payload(rsa, "asked") + "\x02");
    ASSERT_EQ(write(held, add.data(), add.size()), static_cast<ssize_t>(add.size()));
    ASSERT_EQ(client_read(held, 5), SUCCESS_REPLY);
    std::string sign = frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(rsa_blob(rsa)) + wire_string("data") + be32(0));
    EVP_PKEY_free(rsa);
    ASSERT_EQ(write(held, sign.data(), sign.size()), static_cast<ssize_t>(sign.size()));
    for (int i = 0; i < 5; i++)
        loop_once(10);
    ASSERT_GT(confirm_next_deadline(), 0);
    int parked = 0;
    for (uint32_t i = 0; i < slot_count; i++)
        parked += sockets[i].type == AUTH_CLIENT && sockets[i].parked == PARK_CONFIRM;
    ASSERT_EQ(parked, 1);

    // The three events, in this order, before the loop looks again.
    FILE *a = fopen(answer.c_str(), "w");
    ASSERT_NE(a, nullptr);
    fclose(a);
    usleep(500000);
    int fresh = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fresh, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    client_fds.push_back(fresh);
    close(held);
    client_fds.erase(client_fds.begin());
    loop_once(0);

    // The new client is served.
    std::string list = frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    ASSERT_EQ(write(fresh, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    std::string reply = client_read(fresh, 5);
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[4], '\x0c');
}

// Writes all bytes to a client socket while the loop runs, so that a request larger
// than the socket's buffer cannot block the test.
static void client_write(int fd, const std::string &bytes)
{
    size_t done = 0;
    for (int i = 0; i < 1000 && done < bytes.size(); i++) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            loop_once(5);
    }
    ASSERT_EQ(done, bytes.size());
}

TEST_F(Loop, HugeRepliesToAFloodStayBoundedAndOthersAreServed)
{
    // Eight keys with 250 KiB comments make every list reply 2 MB; 204 pipelined lists
    // from a client that reads nothing once held 400 MB and stalled everyone else.
    int flood = connect_client();
    int other = connect_client();
    const uint32_t comment_size = 250 * 1024;
    for (int i = 0; i < 8; i++) {
        EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        ASSERT_NE(rsa, nullptr);
        client_write(other, frame(SSH2_AGENTC_ADD_IDENTITY,
                                  add_rsa2_payload(rsa, std::string(comment_size, static_cast<char>('a' + i)))));
        EVP_PKEY_free(rsa);
        // The agent reads 1 KiB per pass: a 250 KiB request takes some passes.
        std::string reply;
        for (int k = 0; k < 20 && reply.empty(); k++)
            reply = client_read(other, 5);
        ASSERT_EQ(reply, SUCCESS_REPLY) << i;
    }
    std::string lists;
    for (int i = 0; i < 204; i++)
        lists += frame(SSH2_AGENTC_REQUEST_IDENTITIES, "");
    client_write(flood, lists);
    for (int i = 0; i < 10; i++)
        loop_once(10);
    SocketSlot *flooder = nullptr;
    for (uint32_t i = 0; i < slot_count; i++)
        if (sockets[i].type == AUTH_CLIENT && buffer_len(&sockets[i].output) > 0)
            flooder = &sockets[i];
    ASSERT_NE(flooder, nullptr);
    // One reply passes the limit; no further request is handled until it is read.
    uint32_t reply = 9 + 8 * (comment_size + 4 + 160);
    EXPECT_LE(buffer_len(&flooder->output), AGENT_MAX_MESSAGE_LEN + reply);
    EXPECT_LE(flooder->output.capacity, 4 * reply);
    EXPECT_GT(buffer_len(&flooder->input), 100u * 5u);
    // Another client is answered at once, in full.
    client_write(other, frame(SSH2_AGENTC_REQUEST_IDENTITIES, ""));
    auto started = std::chrono::steady_clock::now();
    std::string got;
    for (int i = 0; i < 400 && got.size() < 8u * comment_size; i++) {
        loop_once(5);
        char buf[65536];
        ssize_t n;
        while ((n = recv(other, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_GT(got.size(), 8u * comment_size);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(got[4], '\x0c');
}
