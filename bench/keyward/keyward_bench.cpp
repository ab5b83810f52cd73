// keyward_bench [-t seconds] [-k path/to/keyward]: starts an agent, loads an RSA 2048
// and a DSA 1024 key, measures sign requests per second from 1, 8 and 64 concurrent
// clients against the same operation done directly in libcrypto, then the latency
// of a list request with 1000 idle connections open. Prints figures; stops the agent.
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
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

// The same operation (SHA-1 of the data, then the signature) straight in libcrypto.
static double direct_rate(RSA *rsa, DSA *dsa, const std::string &data, double seconds)
{
    long n = 0;
    auto start = bench_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    unsigned char digest[SHA_DIGEST_LENGTH];
    std::vector<unsigned char> sig(1024);
    while (bench_clock::now() < until) {
        SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
        if (rsa != nullptr) {
            unsigned int len;
            if (RSA_sign(NID_sha1, digest, sizeof digest, sig.data(), &len, rsa) != 1)
                die("RSA_sign");
        } else {
            DSA_SIG *s = DSA_do_sign(digest, sizeof digest, dsa);
            if (s == nullptr)
                die("DSA_do_sign");
            DSA_SIG_free(s);
        }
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

    RSA *rsa = RSA_new();
    BIGNUM *f4 = BN_new();
    BN_set_word(f4, RSA_F4);
    DSA *dsa = DSA_new();
    if (!RSA_generate_key_ex(rsa, 2048, f4, nullptr) ||
        !DSA_generate_parameters_ex(dsa, 1024, nullptr, 0, nullptr, nullptr, nullptr) || !DSA_generate_key(dsa))
        die("key generation");
    BN_free(f4);

    start_agent(path);
    printf("keyward_bench: agent pid %d at %s, %.1f s per figure\n", agent_pid, agent_socket.c_str(), seconds);

    const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp, *g, *y, *x;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    int fd = connect_agent();
    if (transact(fd, frame(17, sstring("ssh-rsa") + mpint(n) + mpint(e) + mpint(d) + mpint(iqmp) + mpint(p) + mpint(q) +
                                   sstring("bench rsa"))) != 6)
        die("adding the RSA key failed");
    std::string rsa_blob = sstring("ssh-rsa") + mpint(e) + mpint(n);
    DSA_get0_pqg(dsa, &p, &q, &g);
    DSA_get0_key(dsa, &y, &x);
    if (transact(fd, frame(17, sstring("ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y) + mpint(x) +
                                   sstring("bench dsa"))) != 6)
        die("adding the DSA key failed");
    std::string dsa_blob = sstring("ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y);
    close(fd);

    // A typical SSH user-authentication payload size.
    std::string data(400, 'a');
    printf("\nsign requests per second (agent, one thread) vs the same operation in libcrypto (one thread):\n");
    struct {
        const char *name;
        std::string blob;
        RSA *rsa;
        DSA *dsa;
    } keys[] = {{"RSA 2048", rsa_blob, rsa, nullptr}, {"DSA 1024", dsa_blob, nullptr, dsa}};
    for (auto &k : keys) {
        double direct = direct_rate(k.rsa, k.dsa, data, seconds);
        printf("  %s: libcrypto directly %9.1f /s\n", k.name, direct);
        std::string req = frame(13, sstring(k.blob) + sstring(data) + be32(0));
        for (int clients : {1, 8, 64}) {
            double rate = agent_sign_rate(req, clients, seconds);
            printf("  %s: %2d client%s       %9.1f /s   ratio to libcrypto %.3f\n", k.name, clients,
                   clients == 1 ? " " : "s", rate, rate / direct);
        }
    }

    printf("\nlist request round trip:\n");
    print_latency("no idle connections", list_latencies(2000));
    std::vector<int> idle;
    for (int i = 0; i < 1000; i++)
        idle.push_back(connect_agent());
    // Let the agent accept them all before measuring.
    print_latency("warm-up", list_latencies(50));
    print_latency("1000 idle connections", list_latencies(2000));
    for (int f : idle)
        close(f);

    kill(agent_pid, SIGTERM);
    RSA_free(rsa);
    DSA_free(dsa);
    return 0;
}
