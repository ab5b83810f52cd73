// keyward_bench [-t seconds] [-k path/to/keyward]: starts an agent in the foreground
// (its log to the null device), loads an RSA 2048, an ECDSA P-256 and an Ed25519 key,
// measures sign requests per second from 1, 8 and 64 concurrent clients against the
// same signature made directly with the crypto library's EVP interface in the same run
// (RSA with flags 0, SHA-1, and 0x04, rsa-sha2-512), and prints the ratio and the
// agent's cost per request beyond the signature; then certificate-backed Ed25519 and
// RSA 2048 keys beside their plain keys, a sign on a connection bound over four hops
// with a key constrained to that path beside an unconstrained key, Ed25519 sign, add
// and remove with 10 000 keys held against 10, the time to connect 1000 clients and
// the latency of a list request with and without those 1000 idle connections. Prints
// figures; stops the agent.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;

// The helpers that connect read agent_socket at the moment of the call, so pointing it at another
// agent redirects all of them. The 10 000-key section of main relies on this and restores both
// variables before it ends.
static std::string agent_socket;
static int agent_pid = -1;

// Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
static std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The length goes in front, so binary content with zero bytes passes unchanged: "root" becomes 00
// 00 00 04 and its four letters, 8 bytes in all.
static std::string sstring(const std::string &s)
{
    return be32(static_cast<uint32_t>(s.size())) + s;
}

// The number is signed on the wire, so a magnitude whose top bit is set gets a zero byte in front,
// or it would read as negative: 0x80 is sent as length 2 and the bytes 00 80. Zero has no bytes
// and becomes a string of length 0.
static std::string mpint(const BIGNUM *n)
{
    std::string m(static_cast<size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(m.data()));
    if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80))
        m.insert(m.begin(), '\0');
    return sstring(m);
}

// The length counts the type byte but not itself: an empty payload gives length 1 and a message of
// 5 bytes.
static std::string frame(unsigned int type, const std::string &payload)
{
    return be32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

// Stops the agent before leaving, since it would otherwise outlive the benchmark. The test for a
// positive pid matters: kill() with 0 or -1 would signal a whole process group, or every process
// the user may signal.
[[noreturn]] static void die(const char *what)
{
    fprintf(stderr, "keyward_bench: %s\n", what);
    if (agent_pid > 0)
        kill(agent_pid, SIGTERM);
    exit(1);
}

// The caller owns the descriptor and closes it. A failure ends the program, so callers need no
// check.
static int connect_agent()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", agent_socket.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
        die("cannot connect to the agent");
    return fd;
}

// Sends one request and reads one whole reply; returns its type byte.
static int transact(int fd, const std::string &req)
{
    // A partial write counts as failure. Every failure in this function returns -1, which equals
    // none of the reply types the callers compare with.
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
        return -1;
    unsigned char head[4];
    size_t got = 0;
    // A stream socket may hand over the header in pieces, so reading goes on until all four bytes
    // are in. End of file in the middle counts as failure.
    while (got < 4) {
        ssize_t n = read(fd, head + got, 4 - got);
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    std::vector<unsigned char> body(len);
    got = 0;
    while (got < len) {
        ssize_t n = read(fd, body.data() + got, len - got);
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    // The type is the first byte of the body. A reply of length 0 has none and is reported like a
    // failure.
    return len > 0 ? body[0] : -1;
}

// Runs `keyward -D -a path` with its log on the null device and reads the socket and
// pid from the three lines it prints.
static void start_agent(const char *path)
{
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/keyward-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        die("mkdtemp");
    std::string sock = std::string(dir) + "/agent.sock";
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    pid_t child = fork();
    if (child == 0) {
        // Standard output becomes the pipe and standard error the null device. Both original pipe
        // ends are closed afterwards, which leaves descriptor 1 as the child's only hold on the
        // pipe.
        dup2(p[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(p[0]);
        close(p[1]);
        execl(path, "keyward", "-D", "-a", sock.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl() fails. _exit() skips the flush of the stdio buffers copied
        // from the parent, which may hold figures not yet written when the second agent is
        // started; exit() could print them twice.
        _exit(127);
    }
    // The parent gives up its write end, or the read below would never see end of file if the
    // child died before printing three lines.
    close(p[1]);
    std::string out;
    char c;
    int lines = 0;
    // Counting lines is what ends the loop: a foreground agent may keep its standard output open,
    // so waiting for end of file could block for good. Reading single bytes takes nothing beyond
    // the third newline.
    while (lines < 3 && read(p[0], &c, 1) == 1) {
        out += c;
        lines += c == '\n';
    }
    close(p[0]);
    size_t a = out.find("SSH_AUTH_SOCK="), b = out.find(';', a);
    size_t e = out.find("SSH_AGENT_PID="), d = out.find(';', e);
    if (a == std::string::npos || e == std::string::npos)
        die("unexpected output from keyward -D");
    // Both names are 14 characters long with their equals sign, and the value runs up to the next
    // semicolon. With the name at 0 and the semicolon at 40, the path is the 26 characters from
    // position 14.
    agent_socket = out.substr(a + 14, b - a - 14);
    agent_pid = atoi(out.substr(e + 14, d - e - 14).c_str());
}

// Sign requests per second through the agent from `clients` connections for
// `seconds`; each connection first sends the setup requests (all must succeed).
static double agent_sign_rate(const std::string &request, int clients, double seconds,
                              const std::vector<std::string> &setup = {})
{
    // All connections are open and set up before the clock starts, so neither connecting nor the
    // setup requests count in the rate.
    std::vector<int> fds;
    for (int i = 0; i < clients; i++) {
        fds.push_back(connect_agent());
        for (const auto &r : setup)
            if (transact(fds.back(), r) != 6)
                die("setup request failed");
    }
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    auto start = bench_clock::now();
    for (int fd : fds) {
        // The descriptor is captured by value because the loop variable changes with each turn.
        // The rest is captured by reference and outlives the threads, which are joined before the
        // function returns.
        threads.emplace_back([&, fd] {
            while (!stop.load(std::memory_order_relaxed)) {
                // Each thread has its own connection and waits for the reply before it sends
                // again, so at most `clients` requests are under way at once.
                if (transact(fd, request) == 14)
                    done++;
                else
                    failed++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    // Time is taken after the joins, because requests still running when stop was set are counted
    // too. If the last reply comes 10 ms after a 2 s sleep, the divisor is 2.01.
    double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    for (int fd : fds)
        close(fd);
    // One failed request voids the run: a refusal may take far less time than a signature, and the
    // rate would then mean nothing.
    if (failed > 0)
        die("sign request failed");
    return static_cast<double>(done) / elapsed;
}

// The same signature straight through EVP: digest (none for Ed25519) and sign, one thread.
static double direct_rate(EVP_PKEY *pkey, const EVP_MD *md, const std::string &data, double seconds)
{
    long n = 0;
    auto start = bench_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    std::vector<unsigned char> sig(1024);
    while (bench_clock::now() < until) {
        // Creating and initialising the context is part of each measured signature, so the direct
        // figure is the cost of one independent signature and not of a prepared key.
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // Reset on every round, because EVP_DigestSign() reads it as the room in the buffer and
        // overwrites it with the signature's length: 1024 goes in and 256 comes out for RSA 2048.
        size_t len = sig.size();
        // No padding is set, so RSA signs with the library's default, PKCS #1 v1.5, the scheme
        // that ssh-rsa and rsa-sha2-512 use.
        if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) !=
                1)
            die("EVP_DigestSign");
        EVP_MD_CTX_free(ctx);
        n++;
    }
    // Divides by the time really spent, since the last signature may end after `until`.
    return static_cast<double>(n) / std::chrono::duration<double>(bench_clock::now() - start).count();
}

// The high word goes first: 1 becomes seven zero bytes and 01.
static std::string be64(uint64_t v)
{
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// A user certificate around a plain blob; the agent leaves the CA's signature to the server.
static std::string cert_of(const std::string &blob, const std::string &plain_name, const std::string &cert_name)
{
    // A certificate repeats the key's public fields without its type name, so substr() cuts that
    // string off the front: 4 + 11 = 15 bytes for ssh-ed25519. plain_name must therefore be the
    // name the blob starts with. The principals are a list inside a string, hence the doubled
    // sstring around "root". The all-ones end time means the certificate does not expire.
    return sstring(cert_name) + sstring("nonce-of-the-certificate") + blob.substr(4 + plain_name.size()) + be64(1) +
           be32(1) + sstring("bench-id") + sstring(sstring("root")) + be64(0) + be64(~0ull) + sstring("") +
           sstring("") + sstring("") + sstring("CA-KEY-BLOB") +
           sstring(sstring("ssh-ed25519") + sstring(std::string(64, 's')));
}

// An Ed25519 signature blob over data made with the library.
static std::string ed25519_sign(EVP_PKEY *pkey, const std::string &data)
{
    unsigned char sig[64];
    // Only the last field's layout is that of a signature; its 64 bytes are filler, so this
    // certificate serves only where nobody verifies the CA.
    size_t len = sizeof sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1)
        die("ed25519 sign");
    EVP_MD_CTX_free(ctx);
    // The type name and the raw signature are two strings, 4 + 11 + 4 + 64 = 83 bytes. Callers
    // wrap the result in one more string.
    return sstring("ssh-ed25519") + sstring(std::string(reinterpret_cast<char *>(sig), len));
}

// One hop of a destination constraint: user, host, reserved, then key and is_ca pairs.
static std::string hop(const std::string &host, const std::string &key_blob)
{
    std::string h = sstring("") + sstring(host) + sstring("");
    // The key part is left out when there is no key, as on the source side of the first hop, which
    // has no host before it. The byte after the key is its is_ca flag, 0 for a plain host key.
    if (!key_blob.empty())
        h += sstring(key_blob) + std::string(1, '\0');
    return sstring(h);
}

// A user-authentication request as ssh asks the agent to sign it.
static std::string userauth(const std::string &sid, const std::string &key_blob, const std::string &host_blob)
{
    // The session id stands first, and the host key comes last because the hostbound method signs
    // it along with the login. Both have to agree with the last bind made on the connection for
    // the request to describe that session.
    return sstring(sid) + std::string(1, 50) + sstring("root") + sstring("ssh-connection") +
           sstring("publickey-hostbound-v00@openssh.com") + std::string(1, 1) + sstring("ssh-ed25519") +
           sstring(key_blob) + sstring(host_blob);
}

// Round trips per second of one request kind and of another, alternating on one
// connection for `seconds`: add (a) and remove (b) of the same key, each timed alone.
static void pair_rates(const std::string &a, const std::string &b, double seconds, double *a_rate, double *b_rate)
{
    // Each round leaves the agent as it found it, so every add meets an agent that does not hold
    // the key and every remove one that does.
    int fd = connect_agent();
    double a_time = 0, b_time = 0;
    long n = 0;
    auto until = bench_clock::now() + std::chrono::duration<double>(seconds);
    while (bench_clock::now() < until) {
        auto t0 = bench_clock::now();
        if (transact(fd, a) != 6)
            die("add failed");
        // One reading of the clock ends the add and starts the remove, so no time falls between
        // the two.
        auto t1 = bench_clock::now();
        if (transact(fd, b) != 6)
            die("remove failed");
        // Separate sums keep one kind's cost out of the other's rate: 1000 rounds whose adds took
        // 0.5 s in total give 2000 adds per second, however long the removes took.
        a_time += std::chrono::duration<double>(t1 - t0).count();
        b_time += std::chrono::duration<double>(bench_clock::now() - t1).count();
        n++;
    }
    close(fd);
    *a_rate = static_cast<double>(n) / a_time;
    *b_rate = static_cast<double>(n) / b_time;
}

// Round-trip times of list requests, in microseconds, sorted.
static std::vector<double> list_latencies(int count)
{
    int fd = connect_agent();
    std::string req = frame(11, "");
    std::vector<double> us;
    for (int i = 0; i < count; i++) {
        auto t0 = bench_clock::now();
        if (transact(fd, req) != 12)
            die("list request failed");
        us.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count());
    }
    close(fd);
    // print_latency() and the median at the end of main pick values by position, which is
    // meaningful only in sorted order.
    std::sort(us.begin(), us.end());
    return us;
}

// Needs a sorted, non-empty vector. 2000 samples give positions 1000, 1800 and 1980. The warm-up's
// 50 give 25, 45 and 49, so its p99 is simply the slowest one. Integer division keeps each index
// below the size.
static void print_latency(const char *label, const std::vector<double> &us)
{
    printf("  %-28s median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", label, us[us.size() / 2], us[us.size() * 9 / 10],
           us[us.size() * 99 / 100]);
}

// A new key of the library.
static EVP_PKEY *generate(const char *alg, const char *param, int value)
{
    // `param` says how `value` is read: "bits" for an RSA modulus size, "curve" for a curve's NID.
    // With nullptr, as for Ed25519, `value` is ignored. The caller owns the key and frees it.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY *pkey = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1)
        die("keygen init");
    if (param != nullptr && strcmp(param, "bits") == 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, value) != 1)
        die("rsa bits");
    if (param != nullptr && strcmp(param, "curve") == 0 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, value) != 1)
        die("ec curve");
    // pkey has to be null here: that tells EVP_PKEY_keygen() to allocate a key, where another
    // value would be taken as an existing one to fill.
    if (EVP_PKEY_keygen(ctx, &pkey) != 1)
        die("keygen");
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

static std::string bn_param(EVP_PKEY *pkey, const char *name)
{
    // Starting from null makes the library allocate the number, which is then this function's to
    // free. Private values such as the RSA exponent pass through here, hence the freeing call that
    // also wipes. On failure the message is the parameter's name.
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1)
        die(name);
    std::string m = mpint(bn);
    BN_clear_free(bn);
    return m;
}

static std::string octets_param(EVP_PKEY *pkey, const char *name)
{
    // Used for the P-256 public point, 65 bytes when uncompressed. A value that does not fit the
    // buffer makes the call fail and ends the run.
    unsigned char buf[256];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, name, buf, sizeof buf, &len) != 1)
        die(name);
    return std::string(reinterpret_cast<char *>(buf), len);
}

// pkey is borrowed: whoever generated the key frees it, and two rows of the table in main share
// one RSA key. blob and add stay empty until wire_forms() fills them. Rows are initialised by
// position, so the field order matters.
struct BenchKey {
    const char *name;
    EVP_PKEY *pkey;
    const EVP_MD *md;  // digest of the direct signature
    uint32_t flags;    // of the sign request
    std::string blob;  // public blob
    std::string add;   // body of the add request
};

// Add request body and public blob of each key, as ssh-add would send them.
static void wire_forms(BenchKey *k)
{
    // The three kinds differ in how the private part follows the public one; the comment string
    // that ends each add body is put on once, after the branches.
    int id = EVP_PKEY_get_base_id(k->pkey);
    if (id == EVP_PKEY_RSA) {
        std::string n = bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N), e = bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E);
        // The public blob has the exponent before the modulus, while the add body below has the
        // modulus first. The two orders are fixed by the protocol and must not be made alike.
        k->blob = sstring("ssh-rsa") + e + n;
        // After n and e come d, the inverse of q modulo p, then p and q. The inverse stands before
        // the primes it belongs to.
        k->add = sstring("ssh-rsa") + n + e + bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_D) +
                 bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1) + bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1) +
                 bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    } else if (id == EVP_PKEY_EC) {
        std::string q = octets_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY);
        k->blob = sstring("ecdsa-sha2-nistp256") + sstring("nistp256") + sstring(q);
        // The add body opens with the same fields as the public blob, so only the private scalar
        // is added.
        k->add = k->blob + bn_param(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    } else {
        unsigned char pub[32], priv[32];
        size_t plen = sizeof pub, slen = sizeof priv;
        if (EVP_PKEY_get_raw_public_key(k->pkey, pub, &plen) != 1 ||
            EVP_PKEY_get_raw_private_key(k->pkey, priv, &slen) != 1)
            die("ed25519 raw key");
        std::string a(reinterpret_cast<char *>(pub), 32), seed(reinterpret_cast<char *>(priv), 32);
        k->blob = sstring("ssh-ed25519") + sstring(a);
        // The private field is 64 bytes, the 32-byte seed followed by the public key again,
        // although the public key has just been sent in the blob.
        k->add = k->blob + sstring(seed + a);
    }
    // The certificate section in main cuts this comment off again by computing its length from the
    // same text, so change both together.
    k->add += sstring(std::string("bench ") + k->name);
}

int main(int argc, char **argv)
{
    double seconds = 2.0;
    const char *path = KEYWARD_PATH;
    int ch;
    while ((ch = getopt(argc, argv, "t:k:")) != -1) {
        if (ch == 't')
            seconds = atof(optarg);
        else if (ch == 'k')
            path = optarg;
        else {
            fprintf(stderr, "usage: keyward_bench [-t seconds] [-k path/to/keyward]\n");
            return 2;
        }
    }
    // 1000 idle connections need descriptors on both ends; the agent inherits the limit.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // The soft limit becomes 4096, or the hard limit where that is lower. This has to come before
    // start_agent(), because a process takes its limits over at fork.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
    // With the signal ignored, writing to an agent that has gone returns an error, which
    // transact() turns into -1 and the caller into a message. Otherwise the signal would end the
    // program without a word.
    signal(SIGPIPE, SIG_IGN);

    EVP_PKEY *rsa = generate("RSA", "bits", 2048);
    EVP_PKEY *ec = generate("EC", "curve", NID_X9_62_prime256v1);
    EVP_PKEY *ed = generate("ED25519", nullptr, 0);
    // Later sections pick rows by index: keys[0] and keys[3] for certificates, keys[3] for the 10
    // 000-key test. The RSA row with flags 0 has to stay below the other RSA row, which is the one
    // that gets loaded.
    BenchKey keys[] = {
        {"RSA 2048 flags 0x04", rsa, EVP_sha512(), 0x04, "", ""},
        {"RSA 2048 flags 0", rsa, EVP_sha1(), 0, "", ""},
        {"ECDSA P-256", ec, EVP_sha256(), 0, "", ""},
        {"Ed25519", ed, nullptr, 0, "", ""},
    };

    start_agent(path);
    printf("keyward_bench: agent pid %d at %s, %.1f s per figure\n", agent_pid, agent_socket.c_str(), seconds);
    int fd = connect_agent();
    for (auto &k : keys) {
        // Runs before the skip below, because the second RSA row still needs its own blob for its
        // sign requests.
        wire_forms(&k);
        if (k.flags == 0 && EVP_PKEY_get_base_id(k.pkey) == EVP_PKEY_RSA)
            continue;  // the same key as the line above: added once
        if (transact(fd, frame(17, k.add)) != 6)
            die("adding a key failed");
    }
    close(fd);

    // A typical SSH user-authentication payload size.
    std::string data(400, 'a');
    printf("\nsign requests per second through the agent vs the same signature directly with EVP (one thread);\n"
           "cost = time per request through the agent beyond the signature itself:\n");
    // The machine's load changes from second to second: each agent figure is set beside
    // direct figures taken just before and just after it.
    for (auto &k : keys) {
        std::string req = frame(13, sstring(k.blob) + sstring(data) + be32(k.flags));
        for (int clients : {1, 8, 64}) {
            // The direct measurement is split around the agent's: by default 1 s direct, 2 s
            // through the agent and 1 s direct, and the mean of the two halves is the reference.
            double before = direct_rate(k.pkey, k.md, data, seconds / 2);
            double rate = agent_sign_rate(req, clients, seconds);
            double direct = (before + direct_rate(k.pkey, k.md, data, seconds / 2)) / 2;
            // An agent rate of 5000 /s against 10 000 /s direct gives ratio 0.500 and cost 200 -
            // 100 = 100 us. With several clients, 1e6 / rate is the time between completed
            // requests and not one client's wait, so the cost turns negative if the agent outruns
            // the single direct thread.
            printf("  %-20s %2d client%s  agent %9.1f /s   EVP %9.1f /s   ratio %.3f   cost %7.1f us\n", k.name,
                   clients, clients == 1 ? " " : "s", rate, direct, rate / direct, 1e6 / rate - 1e6 / direct);
        }
    }

    printf("\ncertificates beside their plain keys (1 client; target: the same rate within 5%%):\n");
    {
        struct {
            BenchKey *k;
            const char *plain, *cert_name;
            std::string privs;
        } certs[] = {
            {&keys[3], "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", ""},
            {&keys[0], "ssh-rsa", "ssh-rsa-cert-v01@openssh.com", ""},
        };
        int cfd = connect_agent();
        for (auto &c : certs) {
            std::string cert = cert_of(c.k->blob, c.plain, c.cert_name);
            std::string add;
            // The modulus and exponent are already inside the certificate, so only the private
            // numbers follow it, in the order wire_forms() uses.
            if (EVP_PKEY_get_base_id(c.k->pkey) == EVP_PKEY_RSA) {
                add =
                    bn_param(c.k->pkey, OSSL_PKEY_PARAM_RSA_D) + bn_param(c.k->pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1) +
                    bn_param(c.k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1) + bn_param(c.k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
            } else {
                // k->add consists of the public blob, the 68-byte private string and the comment.
                // Cutting the blob here and the comment in the next step leaves the private string
                // alone.
                add = c.k->add.substr(c.k->blob.size());  // string A, string seed and A, comment
                // For "bench Ed25519" the comment string is 4 + 13 = 17 bytes.
                add = add.substr(0, add.size() - sstring(std::string("bench ") + c.k->name).size());
                // Unlike RSA, the public key is sent again between certificate and private string.
                // Skipping the type name, 4 + 11 bytes, leaves it as a 36-byte string, so `add`
                // ends up 36 + 68 = 104 bytes long.
                add = c.k->blob.substr(4 + 11) + add;
            }
            if (transact(cfd, frame(17, sstring(c.cert_name) + sstring(cert) + add + sstring("bench cert"))) != 6)
                die("adding a certificate failed");
            // Both requests sign the same data with the same flags and differ only in the blob
            // that names the key.
            std::string plain_req = frame(13, sstring(c.k->blob) + sstring(data) + be32(c.k->flags));
            std::string cert_req = frame(13, sstring(cert) + sstring(data) + be32(c.k->flags));
            // In turn, several rounds: the machine's drift falls on both alike.
            double plain = 0, cr = 0;
            for (int r = 0; r < 4; r++) {
                // Four slices of a quarter of the time, each adding a quarter of its rate, give
                // the mean over `seconds` in all.
                plain += agent_sign_rate(plain_req, 1, seconds / 4) / 4;
                cr += agent_sign_rate(cert_req, 1, seconds / 4) / 4;
            }
            printf("  %-20s plain %9.1f /s   certificate %9.1f /s   ratio %.3f\n", c.k->name, plain, cr, cr / plain);
        }
        close(cfd);
    }

    printf("\nsign on a connection bound over four hops, key constrained to that path, against an\n"
           "unconstrained key signing the same kind of login (target >= 0.9):\n");
    {
        EVP_PKEY *hosts[4];
        std::string host_blobs[4];
        std::vector<std::string> binds;
        for (int i = 0; i < 4; i++) {
            hosts[i] = generate("ED25519", nullptr, 0);
            // Serves only to get the host's public blob out of wire_forms(); host keys are never
            // added to the agent.
            BenchKey hk = {"host", hosts[i], nullptr, 0, "", ""};
            wire_forms(&hk);
            host_blobs[i] = hk.blob;
            std::string sid(32, static_cast<char>('a' + i));
            // Each bind carries the host key, a session id and that host's signature over the id,
            // which proves that the host took part in the session. The last byte is 1 for the
            // first three hops, where the connection is forwarded on, and 0 for the fourth, where
            // the login takes place.
            binds.push_back(frame(27, sstring("session-bind@openssh.com") + sstring(hk.blob) + sstring(sid) +
                                          sstring(ed25519_sign(hosts[i], sid)) + std::string(1, i < 3 ? 1 : 0)));
        }
        // Entry i permits the step from host i-1 to host i: origin to host0, host0 to host1, host1
        // to host2, host2 to host3. The key blobs have to be those of the binds, in the same
        // order, for the path to match.
        std::string chain;
        for (int i = 0; i < 4; i++)
            chain += sstring((i == 0 ? hop("", "") : hop("host" + std::to_string(i - 1), host_blobs[i - 1])) +
                             hop("host" + std::to_string(i), host_blobs[i]) + sstring(""));
        EVP_PKEY *ck = generate("ED25519", nullptr, 0), *uk = generate("ED25519", nullptr, 0);
        BenchKey constrained = {"constrained", ck, nullptr, 0, "", ""}, free_key = {"free", uk, nullptr, 0, "", ""};
        wire_forms(&constrained);
        wire_forms(&free_key);
        int cfd = connect_agent();
        // Constraints follow the complete add body, after its comment. This one is an extension,
        // so a name and its data follow the marker byte. The constrained key goes out under
        // message type 25, the free one under 17.
        std::string ext = std::string(1, '\xff') + sstring("restrict-destination-v00@openssh.com") + sstring(chain);
        if (transact(cfd, frame(25, constrained.add + ext)) != 6 || transact(cfd, frame(17, free_key.add)) != 6)
            die("adding the path keys failed");
        close(cfd);
        // The session id of the fourth bind, 'a' + 3 = 'd', so the login belongs to the
        // connection's last hop.
        std::string sid4(32, 'd');
        // The key's blob appears twice: outside to tell the agent which key to use, and inside the
        // data as part of the login being signed.
        std::string creq =
            frame(13, sstring(constrained.blob) + sstring(userauth(sid4, constrained.blob, host_blobs[3])) + be32(0));
        std::string ureq =
            frame(13, sstring(free_key.blob) + sstring(userauth(sid4, free_key.blob, host_blobs[3])) + be32(0));
        for (int clients : {1, 8}) {
            double u = 0, c = 0;
            for (int r = 0; r < 4; r++) {
                // Both keys sign on connections with the same four binds, sent before the clock
                // starts, so the difference between the rates is down to the constraint.
                u += agent_sign_rate(ureq, clients, seconds / 4, binds) / 4;
                c += agent_sign_rate(creq, clients, seconds / 4, binds) / 4;
            }
            printf("  Ed25519 %d client%s  unconstrained %9.1f /s   4-hop constrained %9.1f /s   ratio %.3f\n", clients,
                   clients == 1 ? " " : "s", u, c, c / u);
        }
        for (EVP_PKEY *k : hosts)
            EVP_PKEY_free(k);
        EVP_PKEY_free(ck);
        EVP_PKEY_free(uk);
    }

    printf("\nEd25519 sign, add and remove with 10 000 keys held against 10 keys held, two agents measured\n"
           "in turn (target >= 0.9):\n");
    {
        // A second agent holds the 10 000 keys; both take the same requests in alternation,
        // so that the machine's drift falls on both alike.
        std::string first_socket = agent_socket;
        // start_agent() overwrites both globals, so the first agent's values have to be saved
        // before the call.
        int first_pid = agent_pid;
        start_agent(path);
        std::string sockets[2] = {first_socket, agent_socket};
        int second_pid = agent_pid;
        BenchKey &ed25519 = keys[3];
        std::vector<EVP_PKEY *> many;
        size_t counts[2] = {10, 10000};
        for (int i = 0; i < 2; i++) {
            agent_socket = sockets[i];
            int afd = connect_agent();
            // Emptying the agent first makes the count exact, since the first agent still holds
            // keys from the sections above. The signing key is then the first of 10 or 10 000,
            // which is why the loop below starts at 1.
            if (transact(afd, frame(19, "")) != 6 || transact(afd, frame(17, ed25519.add)) != 6)
                die("loading the signing key failed");
            for (size_t n = 1; n < counts[i]; n++) {
                many.push_back(generate("ED25519", nullptr, 0));
                BenchKey k = {"held", many.back(), nullptr, 0, "", ""};
                wire_forms(&k);
                if (transact(afd, frame(17, k.add)) != 6)
                    die("adding a held key failed");
            }
            close(afd);
        }
        // Held by neither agent, so the timed add is always of a new key and the count returns to
        // 10 or 10 000 after every pair.
        EVP_PKEY *extra = generate("ED25519", nullptr, 0);
        BenchKey ek = {"extra", extra, nullptr, 0, "", ""};
        wire_forms(&ek);
        std::string sign_req = frame(13, sstring(ed25519.blob) + sstring(data) + be32(0));
        std::string add_req = frame(17, ek.add), remove_req = frame(18, sstring(ek.blob));
        double sign_rate[2] = {0, 0}, add_rate[2] = {0, 0}, remove_rate[2] = {0, 0};
        const int ROUNDS = 3;
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = 0; i < 2; i++) {
                agent_socket = sockets[i];
                // Three turns of a third of the time for each agent, averaged as they are added
                // up.
                sign_rate[i] += agent_sign_rate(sign_req, 1, seconds / ROUNDS) / ROUNDS;
                double a, b;
                pair_rates(add_req, remove_req, seconds / ROUNDS, &a, &b);
                add_rate[i] += a / ROUNDS;
                remove_rate[i] += b / ROUNDS;
            }
        }
        // The ratio sets the large agent against the small one: 1.000 means that the number of
        // keys held makes no difference.
        printf("  sign    10 keys %9.1f /s   10000 keys %9.1f /s   ratio %.3f\n", sign_rate[0], sign_rate[1],
               sign_rate[1] / sign_rate[0]);
        printf("  add     10 keys %9.1f /s   10000 keys %9.1f /s   ratio %.3f\n", add_rate[0], add_rate[1],
               add_rate[1] / add_rate[0]);
        printf("  remove  10 keys %9.1f /s   10000 keys %9.1f /s   ratio %.3f\n", remove_rate[0], remove_rate[1],
               remove_rate[1] / remove_rate[0]);
        // Only the second agent stops here. The restored globals send the list section and the
        // final kill to the first one.
        kill(second_pid, SIGTERM);
        agent_socket = first_socket;
        agent_pid = first_pid;
        int afd = connect_agent();
        // The first agent is emptied so that the list requests below measure the round trip and
        // not the size of the reply.
        if (transact(afd, frame(19, "")) != 6)
            die("remove all failed");
        close(afd);
        for (EVP_PKEY *k : many)
            EVP_PKEY_free(k);
        EVP_PKEY_free(extra);
    }

    printf("\nlist request round trip:\n");
    std::vector<double> idle_free = list_latencies(2000);
    print_latency("no idle connections", idle_free);
    std::vector<int> idle;
    // Started before the first connect and read after the list reply, so the figure covers
    // accepting the connections and not only queueing them.
    auto t0 = bench_clock::now();
    for (int i = 0; i < 1000; i++)
        idle.push_back(connect_agent());
    // The last connection is answered only once the agent has accepted every earlier one.
    if (transact(idle.back(), frame(11, "")) != 12)
        die("list on the last connection failed");
    double connect_ms = std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count();
    printf("  1000 connections made and accepted in %.1f ms\n", connect_ms);
    // The first lists after the burst of connections get a line of their own and stay out of the
    // sample compared with the idle-free one.
    print_latency("warm-up", list_latencies(50));
    std::vector<double> busy = list_latencies(2000);
    print_latency("1000 idle connections", busy);
    // Medians are compared because a few slow outliers would shift a mean. 1.00 means that the
    // idle connections cost nothing.
    printf("  median with 1000 idle / median idle: %.2f\n", busy[busy.size() / 2] / idle_free[idle_free.size() / 2]);
    for (int f : idle)
        close(f);

    kill(agent_pid, SIGTERM);
    // Two rows of the table point to this key, so it is freed through the variable, once, and not
    // row by row.
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(ed);
    return 0;
}
