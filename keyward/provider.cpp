// Token helpers: start, messages with a deadline, ending and collection.
#include "provider.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "buffer.h"
#include "helpermsg.h"
#include "log.h"
#include "monotime.h"
#include "pkcs11helper.h"
#include "sockio.h"
#include "tokensig.h"
#include "xmalloc.h"

extern char **environ;

int64_t helper_timeout_ms = HELPER_TIMEOUT_MS;

static Provider *providers = nullptr;
static int provider_slots = 0;

Provider *provider_get(int id)
{
    if (id < 0 || id >= provider_slots || providers[id].state == PROVIDER_FREE)
        return nullptr;
    return &providers[id];
}

int provider_find(const char *real_path)
{
    for (int i = 0; i < provider_slots; i++)
        if (providers[i].state == PROVIDER_LOADED && strcmp(providers[i].real_path, real_path) == 0)
            return i;
    return -1;
}

int provider_find_name(const char *name)
{
    for (int i = 0; i < provider_slots; i++)
        if (providers[i].state == PROVIDER_LOADED && strcmp(providers[i].name, name) == 0)
            return i;
    return -1;
}

int provider_id_limit()
{
    return provider_slots;
}

int provider_any()
{
    for (int i = 0; i < provider_slots; i++)
        if (providers[i].state != PROVIDER_FREE)
            return 1;
    return 0;
}

// A free place in the table, growing it when all are taken.
static int free_slot()
{
    for (int i = 0; i < provider_slots; i++)
        if (providers[i].state == PROVIDER_FREE)
            return i;
    int old = provider_slots;
    provider_slots += 4;
    providers = static_cast<Provider *>(
        xrealloc(providers, static_cast<uint32_t>(provider_slots) * static_cast<uint32_t>(sizeof(Provider))));
    memset(&providers[old], 0, static_cast<size_t>(provider_slots - old) * sizeof(Provider));
    return old;
}

// A copy of a text in a new block.
static char *copy_text(const char *text)
{
    size_t len = strlen(text);
    char *c = static_cast<char *>(xmalloc(static_cast<uint32_t>(len + 1)));
    memcpy(c, text, len + 1);
    return c;
}

// fork and exec of the agent's own binary in helper mode. The child gets the agent's
// environment (a token finds its configuration there, SOFTHSM2_CONF say), its socket
// as HELPER_FD and no other descriptor of the agent, the null device as input and
// output, default signal handling and a process group of its own. /proc/self/exe is
// the very binary the agent runs, even if a newer one has since been installed.
static pid_t start_helper(int *sock)
{
    int sv[2];
    if (sock_pair(sv) == -1)
        return -1;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (null_fd != -1) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        if (sv[1] == HELPER_FD)
            fcntl(HELPER_FD, F_SETFD, 0);
        else if (dup2(sv[1], HELPER_FD) == -1)
            _exit(127);
        close_range(HELPER_FD + 1, ~0U, 0);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char *argv[] = {const_cast<char *>("keyward"), const_cast<char *>(HELPER_MODE_ARGUMENT), nullptr};
        execve("/proc/self/exe", argv, environ);
        _exit(127);
    }
    int saved = errno;
    if (null_fd != -1)
        close(null_fd);
    close(sv[1]);
    if (pid == -1) {
        close(sv[0]);
        errno = saved;
        return -1;
    }
    setpgid(pid, pid);
    // Never blocks: every wait for the helper is a bounded wait for readiness.
    sock_set_nonblocking(sv[0]);
    *sock = sv[0];
    return pid;
}

// Releases what the record owns and frees its place.
static void release(Provider *p)
{
    if (p->sock != -1)
        close(p->sock);
    if (p->pidfd != -1)
        close(p->pidfd);
    for (uint32_t i = 0; i < p->key_count; i++)
        xfree(p->blobs[i]);
    if (p->blobs != nullptr)
        xfree(p->blobs);
    if (p->blob_lens != nullptr)
        xfree(p->blob_lens);
    if (p->name != nullptr)
        xfree(p->name);
    if (p->real_path != nullptr)
        xfree(p->real_path);
    memset(p, 0, sizeof *p);
    p->sock = -1;
    p->pidfd = -1;
}

// The helper failed: killed at once (with anything it started), left to be collected.
static void break_helper(Provider *p)
{
    kill(-p->pid, SIGKILL);
    if (p->sock != -1)
        close(p->sock);
    p->sock = -1;
    p->state = PROVIDER_ENDING;
    p->kill_at = 0;
}

// Sends one message and reads one reply before the deadline. 0 when the helper could
// not be written to, closed its socket, sent a bad frame or did not answer in time:
// the caller then ends it. what names the failure for the log line.
static int call_helper(Provider *p, Buffer *msg, HelperReply *reply, const char **what)
{
    int64_t deadline = monotime_ms() + helper_timeout_ms;
    *what = "did not answer in time";
    while (buffer_len(msg) > 0) {
        int64_t left = deadline - monotime_ms();
        int r = left > 0 ? sock_wait_one(p->sock, SOCK_EV_WRITE, static_cast<int>(left)) : 0;
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        ssize_t n = sock_write(p->sock, buffer_ptr(msg), buffer_len(msg));
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            *what = "has gone";
            return 0;
        }
        buffer_consume(msg, static_cast<uint32_t>(n));
    }
    Buffer in;
    buffer_init(&in);
    int ok = 0;
    for (;;) {
        uint32_t size;
        int frame = helpermsg_take_frame(&in, &size);
        if (frame == HELPER_FRAME_BAD) {
            *what = "sent a malformed message";
            break;
        }
        if (frame == HELPER_FRAME_READY) {
            // One reply per request: anything after it is as wrong as a bad reply.
            ok = size == buffer_len(&in) && helpermsg_parse_reply(buffer_ptr(&in) + 4, size - 4, reply);
            if (!ok)
                *what = "sent a malformed message";
            break;
        }
        int64_t left = deadline - monotime_ms();
        int r = left > 0 ? sock_wait_one(p->sock, SOCK_EV_READ, static_cast<int>(left)) : 0;
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        unsigned char chunk[4096];
        ssize_t n = sock_read(p->sock, chunk, sizeof chunk);
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            *what = "has gone";
            break;
        }
        buffer_append(&in, chunk, static_cast<uint32_t>(n));
        explicit_bzero(chunk, static_cast<size_t>(n));
    }
    buffer_free(&in);
    return ok;
}

// The one log line of a refused load.
static void log_load_failure(const Provider *p, const HelperReply *r)
{
    const char *name = p->name;
    unsigned long rv = r->ck_rv;
    switch (r->reason) {
    case HELPER_FAIL_LOAD: error("provider %s: not a PKCS#11 library", name); break;
    case HELPER_FAIL_INITIALIZE: error("provider %s: C_Initialize failed: 0x%lx", name, rv); break;
    case HELPER_FAIL_NO_TOKEN: error("provider %s: no token present", name); break;
    case HELPER_FAIL_LOGIN: error("provider %s: login failed: 0x%lx", name, rv); break;
    case HELPER_FAIL_NO_KEYS: error("provider %s: no keys on the token", name); break;
    case HELPER_FAIL_UNSUPPORTED: error("provider %s: no key of a supported type", name); break;
    case HELPER_FAIL_TOKEN: error("provider %s: token call failed: 0x%lx", name, rv); break;
    default: error("provider %s: helper refused the request", name); break;
    }
}

int provider_load(const char *name, const char *real_path, const char *pin, uint32_t pin_len)
{
    int id = free_slot();
    Provider *p = &providers[id];
    memset(p, 0, sizeof *p);
    p->sock = -1;
    p->pidfd = -1;
    p->pid = start_helper(&p->sock);
    if (p->pid == -1) {
        error("provider %s: cannot start helper: %s", name, strerror(errno));
        return -1;
    }
    p->state = PROVIDER_LOADED;
    p->name = copy_text(name);
    p->real_path = copy_text(real_path);
    // The system call itself: the C library's header declares it without C linkage.
    p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0));
    if (p->pidfd == -1) {
        error("provider %s: pidfd_open: %s", name, strerror(errno));
        kill(-p->pid, SIGKILL);
        waitpid(p->pid, nullptr, 0);
        release(p);
        return -1;
    }
    fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
    Buffer msg;
    buffer_init(&msg);
    helpermsg_put_load(&msg, real_path, pin, pin_len);
    HelperReply r;
    const char *what;
    int answered = call_helper(p, &msg, &r, &what);
    buffer_free(&msg);
    if (!answered) {
        error("provider %s: helper %s", name, what);
        break_helper(p);
        return -1;
    }
    if (r.type != HELPER_KEYS) {
        if (r.type == HELPER_FAILURE)
            log_load_failure(p, &r);
        else
            error("provider %s: helper sent a malformed message", name);
        helpermsg_reply_free(&r);
        provider_unload(id);
        return -1;
    }
    // The blobs move into the record: the helper's key index is their position.
    p->key_count = r.key_count;
    p->blobs = r.blobs;
    p->blob_lens = r.blob_lens;
    p->skipped = r.skipped;
    r.blobs = nullptr;
    r.blob_lens = nullptr;
    r.key_count = 0;
    helpermsg_reply_free(&r);
    return id;
}

int provider_sign(int id, const Key *key, const unsigned char *blob, uint32_t blob_len, const unsigned char *data,
                  uint32_t data_length, uint32_t flags, unsigned char **signature, uint32_t *signature_length)
{
    Provider *p = provider_get(id);
    if (p == nullptr || p->state != PROVIDER_LOADED)
        return -1;
    uint32_t index = 0;
    while (index < p->key_count && (p->blob_lens[index] != blob_len || memcmp(p->blobs[index], blob, blob_len) != 0))
        index++;
    unsigned char input[TOKENSIG_MAX_INPUT];
    uint32_t mechanism = 0;
    uint32_t input_len = index < p->key_count ? tokensig_input(key, flags, data, data_length, input, &mechanism) : 0;
    if (input_len == 0)
        return -1;
    Buffer msg;
    buffer_init(&msg);
    helpermsg_put_sign(&msg, index, mechanism, input, input_len);
    HelperReply r;
    const char *what;
    int answered = call_helper(p, &msg, &r, &what);
    buffer_free(&msg);
    if (!answered) {
        error("provider %s: helper %s; its keys are dropped", p->name, what);
        break_helper(p);
        return -1;
    }
    int result = -1;
    if (r.type == HELPER_SIGNATURE)
        result = tokensig_blob(key, flags, r.signature, r.signature_len, signature, signature_length);
    else if (r.type == HELPER_FAILURE)
        error("provider %s: token signature failed: 0x%lx", p->name, static_cast<unsigned long>(r.ck_rv));
    else
        error("provider %s: helper sent a malformed message", p->name);
    helpermsg_reply_free(&r);
    return result;
}

void provider_unload(int id)
{
    Provider *p = provider_get(id);
    if (p == nullptr || p->state != PROVIDER_LOADED)
        return;
    close(p->sock);
    p->sock = -1;
    p->state = PROVIDER_ENDING;
    p->kill_at = monotime_ms() + helper_timeout_ms;
}

int provider_take_unwatched(int *fd)
{
    for (int i = 0; i < provider_slots; i++) {
        if (providers[i].state != PROVIDER_FREE && !providers[i].watched) {
            providers[i].watched = 1;
            *fd = providers[i].pidfd;
            return i;
        }
    }
    return -1;
}

int provider_pidfd(int id)
{
    Provider *p = provider_get(id);
    return p != nullptr ? p->pidfd : -1;
}

int provider_collect(int id, int *was_loaded)
{
    Provider *p = provider_get(id);
    if (p == nullptr)
        return 0;
    pid_t r = waitpid(p->pid, nullptr, WNOHANG);
    if (r == 0)
        return 0;
    *was_loaded = p->state == PROVIDER_LOADED;
    if (*was_loaded)
        error("provider %s: helper ended; its keys are dropped", p->name);
    release(p);
    return 1;
}

int64_t provider_next_deadline()
{
    int64_t next = 0;
    for (int i = 0; i < provider_slots; i++) {
        const Provider *p = &providers[i];
        if (p->state == PROVIDER_ENDING && p->kill_at != 0 && (next == 0 || p->kill_at < next))
            next = p->kill_at;
    }
    return next;
}

void provider_expire(int64_t now)
{
    for (int i = 0; i < provider_slots; i++) {
        Provider *p = &providers[i];
        if (p->state == PROVIDER_ENDING && p->kill_at != 0 && now >= p->kill_at) {
            kill(-p->pid, SIGKILL);
            p->kill_at = 0;
        }
    }
}
