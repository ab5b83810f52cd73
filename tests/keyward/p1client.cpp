// keyward_p1client SOCKET: a protocol 1 client for the agent's tests. It adds a
// fresh RSA key as a protocol 1 identity, lists it, answers a challenge with it,
// removes it and removes all, checking every reply; one "ok" line per step.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

static int agent_fd = -1;

static std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

static std::string bignum1(const BIGNUM *n)
{
    // A protocol 1 number is a 2-byte bit count, high byte first, and then its bytes without
    // leading zeros: 65537 has 17 bits and becomes 00 11 01 00 01.
    int bits = BN_num_bits(n);
    std::vector<unsigned char> v(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, v.data());
    return std::string(1, static_cast<char>(bits >> 8)) + std::string(1, static_cast<char>(bits)) +
           std::string(v.begin(), v.end());
}

[[noreturn]] static void fail(const char *what)
{
    printf("FAIL %s\n", what);
    exit(1);
}

// Sends one frame and returns the reply's type byte and payload.
static std::string transact(unsigned int type, const std::string &payload)
{
    // The length counts the type byte too, so an empty payload of type 1 is sent as 00 00 00 01
    // 01.
    std::string req =
        be32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
    if (write(agent_fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
        fail("write");
    unsigned char head[4];
    // A stream socket may deliver the reply in pieces, so both its length and its body are read in
    // loops; end of file counts as a failure just like an error.
    size_t got = 0;
    while (got < 4) {
        ssize_t n = read(agent_fd, head + got, 4 - got);
        if (n <= 0)
            fail("read length");
        got += static_cast<size_t>(n);
    }
    // The casts come before the shifts, as a top byte of 0x80 or more shifted as an int would
    // overflow.
    uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    std::string body(len, '\0');
    got = 0;
    while (got < len) {
        ssize_t n = read(agent_fd, body.data() + got, len - got);
        if (n <= 0)
            fail("read body");
        got += static_cast<size_t>(n);
    }
    return body;
}

static void expect(bool cond, const char *step)
{
    // The first failed step ends the program, so later steps can count on the state left by the
    // earlier ones.
    if (!cond)
        fail(step);
    printf("ok %s\n", step);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: keyward_p1client SOCKET\n");
        return 2;
    }
    agent_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[1]);
    if (connect(agent_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
        fail("connect");

    // This function takes variable arguments and reads a size_t for RSA, so a plain int literal
    // would have the wrong type.
    EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    if (rsa == nullptr)
        fail("keygen");
    const char *names[6] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,       OSSL_PKEY_PARAM_RSA_D,
                            OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The entries must start as null: the library then allocates a new number for each, which is
    // released at the end of main.
    BIGNUM *nums[6] = {};
    for (int i = 0; i < 6; i++)
        if (EVP_PKEY_get_bn_param(rsa, names[i], &nums[i]) != 1)
            fail("key numbers");
    const BIGNUM *n = nums[0], *e = nums[1], *d = nums[2], *p = nums[3], *q = nums[4], *iqmp = nums[5];
    const std::string comment = "p1 test key";
    std::string pub = bignum1(e) + bignum1(n);

    // The add request puts n before e and q before p, unlike the order of e and n in the listing
    // and the challenge.
    std::string add = be32(1024) + bignum1(n) + bignum1(e) + bignum1(d) + bignum1(iqmp) + bignum1(q) + bignum1(p) +
                      be32(static_cast<uint32_t>(comment.size())) + comment;
    expect(transact(7, add) == "\x06", "add");
    // A count of 1 is expected, so the agent must hold no other protocol 1 key at the start; 11 is
    // the comment's length.
    std::string listing = std::string("\x02", 1) + be32(1) + be32(1024) + pub + be32(11) + comment;
    expect(transact(1, "") == listing, "list");

    unsigned char plain[32], session[16], enc[512];
    RAND_bytes(plain, sizeof plain);
    // Keeps the first byte from being zero, so that the 32 bytes read as one number do not come
    // out shorter.
    plain[0] |= 1;
    RAND_bytes(session, sizeof session);
    size_t elen = sizeof enc;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa, nullptr);
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx, enc, &elen, plain, sizeof plain) != 1)
        fail("encrypt");
    EVP_PKEY_CTX_free(ctx);
    BIGNUM *c = BN_bin2bn(enc, static_cast<int>(elen), nullptr);
    std::string challenge = be32(1024) + pub + bignum1(c);
    BN_free(c);
    unsigned char digest[16];
    unsigned int dlen;
    std::string md5in =
        std::string(reinterpret_cast<char *>(plain), 32) + std::string(reinterpret_cast<char *>(session), 16);
    // The expected answer is the MD5 of the 32 plain bytes followed by the 16 session bytes, which
    // the agent can give only after decrypting the challenge.
    EVP_Digest(md5in.data(), md5in.size(), digest, &dlen, EVP_md5(), nullptr);
    std::string reply = transact(3, challenge + std::string(reinterpret_cast<char *>(session), 16) + be32(1));
    expect(reply == std::string("\x04", 1) + std::string(reinterpret_cast<char *>(digest), 16), "challenge");
    expect(transact(3, challenge) == "\x05", "challenge without session id refused");

    // The key has 1024 bits but is removed under a count of 1000, so e and n are what identifies
    // it.
    expect(transact(8, be32(1000) + pub) == "\x06", "remove with wrong bit count");
    expect(transact(1, "") == std::string("\x02", 1) + be32(0), "list empty");
    expect(transact(7, add) == "\x06", "add again");
    expect(transact(9, "") == "\x06", "remove all");
    expect(transact(1, "") == std::string("\x02", 1) + be32(0), "list empty again");
    // Four of the six numbers are private, so they are wiped as they are released.
    for (BIGNUM *b : nums)
        BN_clear_free(b);
    EVP_PKEY_free(rsa);
    close(agent_fd);
    return 0;
}
