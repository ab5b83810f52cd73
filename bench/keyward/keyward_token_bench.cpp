// keyward_token_bench [-t seconds] [-k path/to/keyward] [-p provider]: makes a private
// SoftHSM2 token (PIN 1234, an RSA-2048 and an EC P-256 key made by pkcs11-tool) in a
// temporary directory, starts an agent that sees it, adds the provider through the
// agent protocol and measures token sign requests per second through the agent from 1
// and 8 concurrent clients, against the same signature made by this program directly
// through the provider in the same run: the digest (in its DigestInfo for RSA, flags
// 0x04, rsa-sha2-512) signed with C_Sign on one logged-in session, as the agent's helper
// does. With 8 clients the direct figure is given twice: 8 threads taking turns on one
// session (the agent's own arrangement: one session per provider) and 8 threads on 8
// sessions of their own. Prints figures; stops the agent and removes the token.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;

static std::string agent_socket;
static int agent_pid = -1;
// Empty until make_token() has created the directory; die() takes that as the sign that there is
// nothing to remove.
static std::string token_dir;
// The same PIN is written out in the tool commands of make_token(), and C_Login() below is told
// its length, 4. Change all of them together.
static const char PIN[] = "1234";

// Cleans up as far as the run has got: a pid that is not positive is skipped, because kill() would
// take it as a group of processes, and an unset directory is skipped too. If removal fails, the
// path is printed so it can be deleted by hand.
[[noreturn]] static void die(const char *what)
{
    fprintf(stderr, "keyward_token_bench: %s\n", what);
    if (agent_pid > 0)
        kill(agent_pid, SIGTERM);
    if (!token_dir.empty() && system(("rm -rf " + token_dir).c_str()) != 0)
        fprintf(stderr, "keyward_token_bench: %s left behind\n", token_dir.c_str());
    exit(1);
}

// High byte first: 256 becomes 00 00 01 00.
static std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The PIN, for example, becomes 00 00 00 04 and its four digits.
static std::string sstring(const std::string &s)
{
    return be32(static_cast<uint32_t>(s.size())) + s;
}

// The type byte is part of the counted length, so the list request, which has no payload, carries
// length 1.
static std::string frame(unsigned int type, const std::string &payload)
{
    return be32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

// The caller makes sure that four bytes can be read. The casts come before the shifts because a
// byte of 0x80 or more would overflow a signed int when shifted by 24.
static uint32_t get32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Runs a command of the token tools; any failure ends the run.
static void run(const std::string &cmd)
{
    // The tools' own output is dropped to keep the table of figures readable; a failure names the
    // command instead.
    if (system((cmd + " >/dev/null 2>&1").c_str()) != 0)
        die(("failed: " + cmd).c_str());
}

static void make_token(const char *provider)
{
    char tmpl[] = "/tmp/keyward-token-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    // Recorded as soon as the directory exists, so that any later failure removes it through
    // die().
    token_dir = tmpl;
    std::string conf = token_dir + "/softhsm2.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr)
        die("cannot write the token configuration");
    // Configuration and token objects share one directory, so removing it leaves nothing of the
    // token behind.
    fprintf(f, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", token_dir.c_str());
    fclose(f);
    // Has to be set before the tools, the agent and open_provider() run: child processes take the
    // environment over, and the module loaded into this process reads it as well.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    run("softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678");
    std::string tool = std::string("pkcs11-tool --module ") + provider + " --login --pin 1234 --keypairgen ";
    // One key of each type is enough to tell them apart: private_key() and agent_blobs() go by
    // type and not by id or label.
    run(tool + "--key-type rsa:2048 --id 01 --label rsa");
    run(tool + "--key-type EC:prime256v1 --id 02 --label ec");
}

// Ends the run on failure; otherwise the caller owns the descriptor.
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

// Sends one request and reads one whole reply body.
static std::string transact(int fd, const std::string &req)
{
    // Every failure returns an empty string, and so does a reply of length 0, so callers have to
    // check the size before they look at the type in the first byte.
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
        return "";
    std::string body;
    unsigned char head[4];
    size_t got = 0;
    while (got < 4) {
        ssize_t n = read(fd, head + got, 4 - got);
        if (n <= 0)
            return "";
        got += static_cast<size_t>(n);
    }
    body.resize(get32(head));
    got = 0;
    while (got < body.size()) {
        ssize_t n = read(fd, body.data() + got, body.size() - got);
        if (n <= 0)
            return "";
        got += static_cast<size_t>(n);
    }
    return body;
}

// Runs `keyward -s` (which inherits SOFTHSM2_CONF) and reads its socket and pid.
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
    // Without this the loop below would never end, because the parent itself would hold the pipe
    // open.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads to end of file, which comes only when no process has the write end open any more. It
    // depends on -s leaving the agent in the background with its standard output detached.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    // Collects the process started above. The agent to signal later is the one named in the text,
    // so its pid is taken from there and not from fork().
    waitpid(child, nullptr, 0);
    size_t a = out.find("SSH_AUTH_SOCK="), b = out.find(';', a);
    size_t c = out.find("SSH_AGENT_PID="), d = out.find(';', c);
    if (a == std::string::npos || c == std::string::npos)
        die("unexpected output from keyward -s");
    // Both names are 14 characters with the equals sign; the value ends before the next semicolon.
    agent_socket = out.substr(a + 14, b - a - 14);
    agent_pid = atoi(out.substr(c + 14, d - c - 14).c_str());
}

// The blobs of the agent's identities, by key type name.
static void agent_blobs(std::string *rsa, std::string *ec)
{
    int fd = connect_agent();
    std::string body = transact(fd, frame(11, ""));
    close(fd);
    // The smallest valid list is 5 bytes, the type and a 32-bit count, so the count can be read
    // after this check.
    if (body.size() < 5 || body[0] != 12)
        die("list failed");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data()) + 1;
    uint32_t count = get32(p);
    size_t off = 5;
    // Each entry is two strings, blob and comment. From offset 5, a blob of 100 bytes and a
    // comment of 10 put the next entry at 5 + 4 + 100 + 4 + 10 = 123.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t blen = get32(reinterpret_cast<const unsigned char *>(body.data()) + off);
        std::string blob = body.substr(off + 4, blen);
        off += 4 + blen;
        uint32_t clen = get32(reinterpret_cast<const unsigned char *>(body.data()) + off);
        off += 4 + clen;
        // The blob starts with the type name as a string, so comparing from 4 skips its length.
        // For a type listed twice, the last one is kept.
        if (blob.compare(4, 7, "ssh-rsa") == 0)
            *rsa = blob;
        else if (blob.compare(4, 5, "ecdsa") == 0)
            *ec = blob;
    }
    if (rsa->empty() || ec->empty())
        die("the agent did not list both token keys");
}

// Sign requests per second through the agent from `clients` connections.
static double agent_rate(const std::string &request, int clients, double seconds)
{
    // Connections are made before the clock starts, and each thread below keeps to its own.
    std::vector<int> fds;
    for (int i = 0; i < clients; i++)
        fds.push_back(connect_agent());
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> threads;
    auto start = bench_clock::now();
    for (int fd : fds) {
        threads.emplace_back([&, fd] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::string r = transact(fd, request);
                // The test for an empty reply comes first, because a failed exchange has no type
                // byte.
                if (!r.empty() && r[0] == 14)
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
    // Taken after the joins, so the requests that finish after the stop flag is set are matched by
    // the time they took.
    double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    for (int fd : fds)
        close(fd);
    if (failed > 0)
        die("a sign request through the agent failed");
    return static_cast<double>(done) / elapsed;
}

// Set by open_provider(), which has to run before anything that signs directly or opens a session.
static CK_FUNCTION_LIST_PTR p11 = nullptr;
static CK_SLOT_ID slot = 0;

// Loads the provider into this process and logs in once for all of its sessions.
static CK_SESSION_HANDLE open_provider(const char *provider)
{
    // The library is never closed, because p11 points into it for the rest of the run.
    void *lib = dlopen(provider, RTLD_NOW);
    auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    // Tells the module that several threads will call it and that it may use the system's locks;
    // the measurement with 8 threads on 8 sessions depends on it.
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slots[16];
    // Room in the array on the way in, number of slots found on the way out.
    CK_ULONG n = 16;
    CK_SESSION_HANDLE s;
    if (get == nullptr || get(&p11) != CKR_OK || p11->C_Initialize(&args) != CKR_OK ||
        p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK)
        die("cannot use the provider directly");
    // The first slot whose token is initialised: the one made above.
    CK_ULONG i = 0;
    CK_TOKEN_INFO info;
    while (i < n && (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)))
        i++;
    if (i == n)
        die("no initialised token");
    slot = slots[i];
    // In PKCS #11 a login holds for all of the application's sessions on the token, so
    // new_session() needs none. It ends when the last session closes, so the caller keeps this one
    // open throughout. A read-only session is enough for signing.
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(PIN)), 4) != CKR_OK)
        die("cannot use the provider directly");
    return s;
}

static CK_SESSION_HANDLE new_session()
{
    CK_SESSION_HANDLE s;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        die("C_OpenSession");
    return s;
}

static CK_OBJECT_HANDLE private_key(CK_SESSION_HANDLE s, CK_KEY_TYPE type)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // Both attributes have to match. The search asks for one handle, which is unambiguous because
    // the token was made with one private key of each type.
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE h;
    CK_ULONG got = 0;
    if (p11->C_FindObjectsInit(s, t, 2) != CKR_OK || p11->C_FindObjects(s, &h, 1, &got) != CKR_OK || got != 1)
        die("no private key on the token");
    // A session can have only one search active, so it is ended before the session is used
    // further.
    p11->C_FindObjectsFinal(s);
    return h;
}

// One sign as the agent's helper makes it: digest, DigestInfo for RSA, C_Sign.
static void direct_sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, bool rsa, const std::string &data)
{
    static const unsigned char SHA512_PREFIX[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    unsigned char input[128];
    unsigned int dlen = 0;
    // CKM_RSA_PKCS pads its input but neither hashes nor names the digest, so the prefix goes in
    // front: 19 + 64 = 83 bytes for RSA. ECDSA takes the bare 32-byte SHA-256 digest.
    size_t prefix = rsa ? sizeof SHA512_PREFIX : 0;
    memcpy(input, SHA512_PREFIX, prefix);
    EVP_Digest(data.data(), data.size(), input + prefix, &dlen, rsa ? EVP_sha512() : EVP_sha256(), nullptr);
    CK_MECHANISM mech = {rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    unsigned char sig[512];
    CK_ULONG slen = sizeof sig;
    // C_Sign() ends the operation that C_SignInit() began, so every signature needs both calls.
    if (p11->C_SignInit(s, &mech, key) != CKR_OK || p11->C_Sign(s, input, prefix + dlen, sig, &slen) != CKR_OK)
        die("C_Sign");
}

// Direct signs per second from `threads` threads, on one shared session (taking turns)
// or on a session each.
static double direct_rate(bool rsa, int threads, bool shared, const std::string &data, double seconds)
{
    std::vector<CK_SESSION_HANDLE> sessions;
    // Also used to look up the key when each thread has its own session; the handle of a token
    // object is valid in all of the application's sessions.
    CK_SESSION_HANDLE one = new_session();
    for (int i = 0; i < threads; i++)
        sessions.push_back(shared ? one : new_session());
    CK_OBJECT_HANDLE key = private_key(one, rsa ? CKK_RSA : CKK_EC);
    std::mutex turn;
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> pool;
    auto start = bench_clock::now();
    for (int i = 0; i < threads; i++) {
        pool.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (shared) {
                    // A session holds one signing operation at a time, so the lock has to cover
                    // the whole of direct_sign(): a second C_SignInit() between the two calls
                    // would fail.
                    std::lock_guard<std::mutex> g(turn);
                    direct_sign(sessions[static_cast<size_t>(i)], key, rsa, data);
                } else {
                    direct_sign(sessions[static_cast<size_t>(i)], key, rsa, data);
                }
                done++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : pool)
        t.join();
    double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    // In the shared case every entry is the same handle, which is closed once below.
    for (int i = 0; i < threads; i++)
        if (!shared)
            p11->C_CloseSession(sessions[static_cast<size_t>(i)]);
    p11->C_CloseSession(one);
    return static_cast<double>(done) / elapsed;
}

int main(int argc, char **argv)
{
    double seconds = 2.0;
    const char *keyward = KEYWARD_PATH;
    const char *provider = "/usr/lib/softhsm/libsofthsm2.so";
    int ch;
    while ((ch = getopt(argc, argv, "t:k:p:")) != -1) {
        switch (ch) {
        case 't': seconds = atof(optarg); break;
        case 'k': keyward = optarg; break;
        case 'p': provider = optarg; break;
        default: fprintf(stderr, "usage: keyward_token_bench [-t seconds] [-k keyward] [-p provider]\n"); return 2;
        }
    }
    // Comes before start_agent(), so that the agent inherits the variable pointing to the new
    // token.
    make_token(provider);
    start_agent(keyward);
    int fd = connect_agent();
    // The PIN goes along with the provider's path, and success is a reply of just the type byte.
    std::string added = transact(fd, frame(20, sstring(provider) + sstring(PIN)));
    close(fd);
    if (added.size() != 1 || added[0] != 6)
        die("the agent did not add the provider");
    std::string rsa_blob, ec_blob;
    agent_blobs(&rsa_blob, &ec_blob);
    // Stays open until the end: direct_rate() closes all the sessions it opens, and without this
    // one the login would go with them.
    CK_SESSION_HANDLE login = open_provider(provider);

    const std::string data(256, 'x');
    printf("token sign requests per second, %.1f s each (agent: one helper, one session)\n", seconds);
    printf("%-10s %7s %12s %14s %8s %16s %8s\n", "key", "clients", "agent/s", "direct-1sess/s", "ratio",
           "direct-N-sess/s", "ratio");
    // The rows point to the blobs that agent_blobs() has already filled. The flags and the rsa
    // field go together: 4 makes the agent use SHA-512 for RSA, as direct_sign() does.
    struct Case {
        const char *name;
        const std::string *blob;
        uint32_t flags;
        bool rsa;
    } cases[] = {{"rsa-2048", &rsa_blob, 4, true}, {"ec-p256", &ec_blob, 0, false}};
    for (const Case &c : cases) {
        std::string req = frame(13, sstring(*c.blob) + sstring(data) + be32(c.flags));
        for (int clients : {1, 8}) {
            // The three figures follow one another with the same data and the same number of
            // threads. With one client the two direct figures differ only by an uncontended lock.
            double through = agent_rate(req, clients, seconds);
            double shared = direct_rate(c.rsa, clients, true, data, seconds);
            double own = direct_rate(c.rsa, clients, false, data, seconds);
            // Both ratios have the agent on top: 1500 /s through the agent against 2000 /s direct
            // is 0.75.
            printf("%-10s %7d %12.0f %14.0f %8.2f %16.0f %8.2f\n", c.name, clients, through, shared, through / shared,
                   own, through / own);
        }
    }
    p11->C_Logout(login);
    p11->C_Finalize(nullptr);
    kill(agent_pid, SIGTERM);
    run("rm -rf " + token_dir);
    return 0;
}
