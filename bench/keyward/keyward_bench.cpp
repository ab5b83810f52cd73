// keyward_bench [-t seconds] [-k path/to/keyward]: starts an agent, loads an RSA 2048,
// an ECDSA P-256 and an Ed25519 key, measures sign requests per second from 1, 8 and
// 64 concurrent clients against the same signature made directly with the crypto
// library's EVP interface in the same run (RSA with flags 0, SHA-1, and 0x04,
// rsa-sha2-512), and prints the ratio and the agent's cost per request beyond the
// signature; then the time to connect 1000 clients and the latency of a list request
// with and without those 1000 idle connections. Prints figures; stops the agent.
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;

static std::string agent_socket;
static int agent_pid = -1;

static std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

static std::string sstring(const std::string &s)
{
    return be32(static_cast<uint32_t>(s.size())) + s;
}

static std::string mpint(const BIGNUM *n)
{
    std::string m(static_cast<size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(m.data()));
    if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80))
        m.insert(m.begin(), '\0');
    return sstring(m);
}

static std::string frame(unsigned int type, const std::string &payload)
{
    return be32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

[[noreturn]] static void die(const char *what)
{
    fprintf(stderr, "keyward_bench: %s\n", what);
    if (agent_pid > 0)
        kill(agent_pid, SIGTERM);
    exit(1);
}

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
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
        return -1;
    unsigned char head[4];
    size_t got = 0;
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
    return len > 0 ? body[0] : -1;
}

// Runs `keyward -s` and reads the socket and pid from its output.
static void start_agent(const char *path)
{
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    pid_t child = fork();
    if (child == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execl(path, "keyward", "-s", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(child, nullptr, 0);
    size_t a = out.find("SSH_AUTH_SOCK="), b = out.find(';', a);
    size_t c = out.find("SSH_AGENT_PID="), d = out.find(';', c);
    if (a == std::string::npos || c == std::string::npos)
        die("unexpected output from keyward -s");
    agent_socket = out.substr(a + 14, b - a - 14);
    agent_pid = atoi(out.substr(c + 14, d - c - 14).c_str());
}

// Sign requests per second through the agent from `clients` connections for `seconds`.
static double agent_sign_rate(const std::string &request, int clients, double seconds)
{
    std::vector<int> fds;
    for (int i = 0; i < clients; i++)
        fds.push_back(connect_agent());
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    auto start = bench_clock::now();
    for (int fd : fds) {
        threads.emplace_back([&, fd] {
            while (!stop.load(std::memory_order_relaxed)) {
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
    double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    for (int fd : fds)
        close(fd);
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
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t len = sig.size();
        if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) !=
                1)
            die("EVP_DigestSign");
        EVP_MD_CTX_free(ctx);
        n++;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(bench_clock::now() - start).count();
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
    std::sort(us.begin(), us.end());
    return us;
}

static void print_latency(const char *label, const std::vector<double> &us)
{
    printf("  %-28s median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", label, us[us.size() / 2], us[us.size() * 9 / 10],
           us[us.size() * 99 / 100]);
}

// A new key of the library.
static EVP_PKEY *generate(const char *alg, const char *param, int value)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY *pkey = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1)
        die("keygen init");
    if (param != nullptr && strcmp(param, "bits") == 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, value) != 1)
        die("rsa bits");
    if (param != nullptr && strcmp(param, "curve") == 0 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, value) != 1)
        die("ec curve");
    if (EVP_PKEY_keygen(ctx, &pkey) != 1)
        die("keygen");
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

static std::string bn_param(EVP_PKEY *pkey, const char *name)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1)
        die(name);
    std::string m = mpint(bn);
    BN_clear_free(bn);
    return m;
}

static std::string octets_param(EVP_PKEY *pkey, const char *name)
{
    unsigned char buf[256];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, name, buf, sizeof buf, &len) != 1)
        die(name);
    return std::string(reinterpret_cast<char *>(buf), len);
}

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
    int id = EVP_PKEY_get_base_id(k->pkey);
    if (id == EVP_PKEY_RSA) {
        std::string n = bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N), e = bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E);
        k->blob = sstring("ssh-rsa") + e + n;
        k->add = sstring("ssh-rsa") + n + e + bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_D) +
                 bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1) + bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1) +
                 bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    } else if (id == EVP_PKEY_EC) {
        std::string q = octets_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY);
        k->blob = sstring("ecdsa-sha2-nistp256") + sstring("nistp256") + sstring(q);
        k->add = k->blob + bn_param(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    } else {
        unsigned char pub[32], priv[32];
        size_t plen = sizeof pub, slen = sizeof priv;
        if (EVP_PKEY_get_raw_public_key(k->pkey, pub, &plen) != 1 ||
            EVP_PKEY_get_raw_private_key(k->pkey, priv, &slen) != 1)
            die("ed25519 raw key");
        std::string a(reinterpret_cast<char *>(pub), 32), seed(reinterpret_cast<char *>(priv), 32);
        k->blob = sstring("ssh-ed25519") + sstring(a);
        k->add = k->blob + sstring(seed + a);
    }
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
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
    signal(SIGPIPE, SIG_IGN);

    EVP_PKEY *rsa = generate("RSA", "bits", 2048);
    EVP_PKEY *ec = generate("EC", "curve", NID_X9_62_prime256v1);
    EVP_PKEY *ed = generate("ED25519", nullptr, 0);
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
            double before = direct_rate(k.pkey, k.md, data, seconds / 2);
            double rate = agent_sign_rate(req, clients, seconds);
            double direct = (before + direct_rate(k.pkey, k.md, data, seconds / 2)) / 2;
            printf("  %-20s %2d client%s  agent %9.1f /s   EVP %9.1f /s   ratio %.3f   cost %7.1f us\n", k.name,
                   clients, clients == 1 ? " " : "s", rate, direct, rate / direct, 1e6 / rate - 1e6 / direct);
        }
    }

    printf("\nlist request round trip:\n");
    std::vector<double> idle_free = list_latencies(2000);
    print_latency("no idle connections", idle_free);
    std::vector<int> idle;
    auto t0 = bench_clock::now();
    for (int i = 0; i < 1000; i++)
        idle.push_back(connect_agent());
    // The last connection is answered only once the agent has accepted every earlier one.
    if (transact(idle.back(), frame(11, "")) != 12)
        die("list on the last connection failed");
    double connect_ms = std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count();
    printf("  1000 connections made and accepted in %.1f ms\n", connect_ms);
    print_latency("warm-up", list_latencies(50));
    std::vector<double> busy = list_latencies(2000);
    print_latency("1000 idle connections", busy);
    printf("  median with 1000 idle / median idle: %.2f\n", busy[busy.size() / 2] / idle_free[idle_free.size() / 2]);
    for (int f : idle)
        close(f);

    kill(agent_pid, SIGTERM);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(ed);
    return 0;
}
