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
#include "helperproc.h"
#include "sockio.h"
#include "tokensig.h"
#include "xmalloc.h"

int64_t helper_timeout_ms = HELPER_TIMEOUT_MS;

static Provider *providers = nullptr;
static int provider_slots = 0;

// A sign request given to a helper, until its requester has taken the result.
struct TokenOp {
    int in_use;
    int provider;
    int kind;       // TOKEN_OP_LOAD or TOKEN_OP_SIGN
    int state;      // one of TokenOpState
    int ok;         // TOKEN_OP_DONE: 1 when the helper did what was asked
    int abandoned;  // the requester has gone: freed once done
    uint64_t seq;   // order of sending: a helper answers the lowest pending first
    int64_t deadline;
    unsigned char *raw;  // a done TOKEN_OP_SIGN: the token's signature
    uint32_t raw_len;
};

static TokenOp *ops = nullptr;
static int op_slots = 0;
static uint64_t next_seq = 1;

Provider *provider_get(int id)
{
    if (id < 0 || id >= provider_slots || providers[id].state == PROVIDER_FREE)
        return nullptr;
    return &providers[id];
}

int provider_find(const char *real_path)
{
    for (int i = 0; i < provider_slots; i++)
        if ((providers[i].state == PROVIDER_LOADED || providers[i].state == PROVIDER_LOADING) &&
            strcmp(providers[i].real_path, real_path) == 0)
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

// Releases what the record owns and frees its place.
static void release(Provider *p)
{
    buffer_free(&p->out);
    buffer_free(&p->in);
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

// Frees an operation's place (and its result).
static void op_free(TokenOp *op)
{
    if (op->raw != nullptr) {
        explicit_bzero(op->raw, op->raw_len);
        xfree(op->raw);
    }
    memset(op, 0, sizeof *op);
}

static void stop_provider(Provider *p);

// A done operation nobody will take: a provider loaded for a requester that has gone
// is unloaded again.
static void op_discard(TokenOp *op)
{
    Provider *p = provider_get(op->provider);
    if (op->kind == TOKEN_OP_LOAD && op->ok && p != nullptr && p->state == PROVIDER_LOADING) {
        stop_provider(p);
        p->kill_at = monotime_ms() + HELPER_END_MS;
    }
    op_free(op);
}

// Marks an operation done with its result; an abandoned one goes at once.
static void op_finish(TokenOp *op, int ok, unsigned char *raw, uint32_t raw_len)
{
    op->state = TOKEN_OP_DONE;
    op->ok = ok;
    op->raw = raw;
    op->raw_len = raw_len;
    if (op->abandoned)
        op_discard(op);
}

// Every pending operation of a provider fails with it.
static void fail_ops(int id)
{
    for (int i = 0; i < op_slots; i++)
        if (ops[i].in_use && ops[i].provider == id && ops[i].state == TOKEN_OP_PENDING)
            op_finish(&ops[i], 0, nullptr, 0);
}

// The provider stops: its socket is shut (the helper reads the end of it) but stays
// open, so that the loop can take it out of its watch set before it is closed at
// collection; its operations fail.
static void stop_provider(Provider *p)
{
    if (p->sock != -1)
        sock_shutdown(p->sock);
    p->state = PROVIDER_ENDING;
    buffer_wipe_clear(&p->out);
    buffer_wipe_clear(&p->in);
    fail_ops(static_cast<int>(p - providers));
}

// The helper failed: killed at once (with anything it started), left to be collected.
static void break_helper(Provider *p)
{
    kill(-p->pid, SIGKILL);
    stop_provider(p);
    p->kill_at = 0;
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

// Writes what the socket takes of the queued requests; 0 when the helper has gone.
static int flush_out(Provider *p)
{
    while (buffer_len(&p->out) > 0) {
        ssize_t n = sock_write(p->sock, buffer_ptr(&p->out), buffer_len(&p->out));
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        if (n <= 0)
            return 0;
        buffer_consume(&p->out, static_cast<uint32_t>(n));
    }
    buffer_wipe_clear(&p->out);
    return 1;
}

// A free place in the operation table, growing it when all are taken.
static int free_op()
{
    for (int i = 0; i < op_slots; i++)
        if (!ops[i].in_use)
            return i;
    int old = op_slots;
    op_slots += 8;
    ops =
        static_cast<TokenOp *>(xrealloc(ops, static_cast<uint32_t>(op_slots) * static_cast<uint32_t>(sizeof(TokenOp))));
    memset(&ops[old], 0, static_cast<size_t>(op_slots - old) * sizeof(TokenOp));
    return old;
}

// A new pending operation of the provider, sent at now.
static int new_op(int id, int kind, int64_t now)
{
    int op = free_op();
    ops[op] = {1, id, kind, TOKEN_OP_PENDING, 0, 0, next_seq++, now + helper_timeout_ms, nullptr, 0};
    return op;
}

int provider_load_start(const char *name, const char *real_path, const char *pin, uint32_t pin_len, int64_t now,
                        int *op)
{
    int id = free_slot();
    Provider *p = &providers[id];
    memset(p, 0, sizeof *p);
    p->sock = -1;
    p->pidfd = -1;
    p->pid = helper_spawn(&p->sock);
    if (p->pid == -1) {
        error("provider %s: cannot start helper: %s", name, strerror(errno));
        p->sock = -1;
        return -1;
    }
    buffer_init(&p->out);
    buffer_init(&p->in);
    p->state = PROVIDER_LOADING;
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
    helpermsg_put_load(&p->out, real_path, pin, pin_len);
    *op = new_op(id, TOKEN_OP_LOAD, now);
    if (!flush_out(p)) {
        error("provider %s: helper ended", name);
        break_helper(p);
    }
    return id;
}

int provider_load_finish(int op, int *id)
{
    if (op < 0 || op >= op_slots || !ops[op].in_use || ops[op].kind != TOKEN_OP_LOAD || ops[op].state != TOKEN_OP_DONE)
        return 0;
    int ok = ops[op].ok;
    *id = ops[op].provider;
    Provider *p = provider_get(*id);
    if (ok && p != nullptr && p->state == PROVIDER_LOADING)
        p->state = PROVIDER_LOADED;
    else
        ok = 0;
    op_free(&ops[op]);
    return ok;
}

int provider_sign_start(int id, const Key *key, const unsigned char *blob, uint32_t blob_len, const unsigned char *data,
                        uint32_t data_length, uint32_t flags, int64_t now)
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
    helpermsg_put_sign(&p->out, index, mechanism, input, input_len);
    explicit_bzero(input, sizeof input);
    if (!flush_out(p)) {
        error("provider %s: helper ended; its keys are dropped", p->name);
        break_helper(p);
        return -1;
    }
    return new_op(id, TOKEN_OP_SIGN, now);
}

int provider_op_state(int op)
{
    if (op < 0 || op >= op_slots || !ops[op].in_use)
        return TOKEN_OP_DONE;
    return ops[op].state;
}

int provider_op_take(int op, unsigned char **raw, uint32_t *raw_length)
{
    if (op < 0 || op >= op_slots || !ops[op].in_use || ops[op].kind != TOKEN_OP_SIGN || ops[op].state != TOKEN_OP_DONE)
        return 0;
    int ok = ops[op].ok && ops[op].raw != nullptr;
    if (ok) {
        *raw = ops[op].raw;
        *raw_length = ops[op].raw_len;
        ops[op].raw = nullptr;
    }
    op_free(&ops[op]);
    return ok;
}

void provider_op_abandon(int op)
{
    if (op < 0 || op >= op_slots || !ops[op].in_use)
        return;
    if (ops[op].state == TOKEN_OP_DONE)
        op_discard(&ops[op]);
    else
        ops[op].abandoned = 1;
}

int provider_sign_finish(int op, const Key *key, uint32_t flags, unsigned char **signature, uint32_t *signature_length)
{
    unsigned char *raw = nullptr;
    uint32_t raw_len = 0;
    if (!provider_op_take(op, &raw, &raw_len))
        return -1;
    int result = tokensig_blob(key, flags, raw, raw_len, signature, signature_length);
    explicit_bzero(raw, raw_len);
    xfree(raw);
    return result;
}

// The pending operation of a provider that was sent first.
static TokenOp *oldest_pending(int id)
{
    TokenOp *found = nullptr;
    for (int i = 0; i < op_slots; i++) {
        TokenOp *op = &ops[i];
        if (op->in_use && op->provider == id && op->state == TOKEN_OP_PENDING &&
            (found == nullptr || op->seq < found->seq))
            found = op;
    }
    return found;
}

// The answer to a load: the key list (whose blobs move into the record: the helper's
// key index is their position), or a failure, which ends the helper.
static void take_load_answer(Provider *p, TokenOp *op, HelperReply *r)
{
    if (r->type == HELPER_KEYS) {
        p->key_count = r->key_count;
        p->blobs = r->blobs;
        p->blob_lens = r->blob_lens;
        p->skipped = r->skipped;
        r->blobs = nullptr;
        r->blob_lens = nullptr;
        r->key_count = 0;
        op_finish(op, 1, nullptr, 0);
        return;
    }
    log_load_failure(p, r);
    stop_provider(p);
    p->kill_at = monotime_ms() + HELPER_END_MS;
}

// One complete answer of the helper; 0 when it is not one the agent asked for.
static int take_answer(Provider *p, int id, const unsigned char *body, uint32_t len)
{
    HelperReply r;
    TokenOp *op = oldest_pending(id);
    if (op == nullptr || !helpermsg_parse_reply(body, len, &r))
        return 0;
    int ok = 1;
    if (op->kind == TOKEN_OP_LOAD && (r.type == HELPER_KEYS || r.type == HELPER_FAILURE)) {
        take_load_answer(p, op, &r);
    } else if (op->kind == TOKEN_OP_SIGN && r.type == HELPER_SIGNATURE) {
        op_finish(op, 1, r.signature, r.signature_len);
        r.signature = nullptr;
    } else if (op->kind == TOKEN_OP_SIGN && r.type == HELPER_FAILURE) {
        error("provider %s: token signature failed: 0x%lx", p->name, static_cast<unsigned long>(r.ck_rv));
        op_finish(op, 0, nullptr, 0);
    } else {
        ok = 0;
    }
    helpermsg_reply_free(&r);
    return ok;
}

// A helper the agent talks to: loaded, or still loading.
static int active(const Provider *p)
{
    return p != nullptr && (p->state == PROVIDER_LOADED || p->state == PROVIDER_LOADING);
}

void provider_service(int id, unsigned int events)
{
    Provider *p = provider_get(id);
    if (!active(p))
        return;
    if ((events & SOCK_EV_WRITE) && !flush_out(p)) {
        error("provider %s: helper ended; its keys are dropped", p->name);
        break_helper(p);
        return;
    }
    if (!(events & (SOCK_EV_READ | SOCK_EV_HANGUP)))
        return;
    unsigned char chunk[4096];
    ssize_t n = sock_read(p->sock, chunk, sizeof chunk);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        error("provider %s: helper ended; its keys are dropped", p->name);
        break_helper(p);
        return;
    }
    buffer_append(&p->in, chunk, static_cast<uint32_t>(n));
    explicit_bzero(chunk, static_cast<size_t>(n));
    for (;;) {
        uint32_t size;
        int frame = helpermsg_take_frame(&p->in, &size);
        if (frame == HELPER_FRAME_INCOMPLETE)
            break;
        int ok = 0;
        if (frame == HELPER_FRAME_READY) {
            // Out of the input first: an answer may end the provider, which clears it.
            Buffer msg;
            buffer_init(&msg);
            buffer_append(&msg, buffer_ptr(&p->in) + 4, size - 4);
            explicit_bzero(buffer_ptr(&p->in), size);
            buffer_consume(&p->in, size);
            ok = take_answer(p, id, buffer_ptr(&msg), buffer_len(&msg));
            buffer_free(&msg);
        }
        if (!ok) {
            error("provider %s: helper sent a malformed message; its keys are dropped", p->name);
            break_helper(p);
            return;
        }
        if (!active(p))
            return;
    }
}

int provider_wants_write(int id)
{
    Provider *p = provider_get(id);
    return active(p) && buffer_len(&p->out) > 0;
}

void provider_unload(int id)
{
    Provider *p = provider_get(id);
    if (!active(p))
        return;
    stop_provider(p);
    p->kill_at = monotime_ms() + HELPER_END_MS;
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
    *was_loaded = p->state == PROVIDER_LOADED || p->state == PROVIDER_LOADING;
    if (*was_loaded)
        error("provider %s: helper ended; its keys are dropped", p->name);
    fail_ops(id);
    release(p);
    return 1;
}

int64_t provider_next_deadline()
{
    int64_t next = 0;
    for (int i = 0; i < op_slots; i++)
        if (ops[i].in_use && ops[i].state == TOKEN_OP_PENDING && (next == 0 || ops[i].deadline < next))
            next = ops[i].deadline;
    for (int i = 0; i < provider_slots; i++) {
        const Provider *p = &providers[i];
        if (p->state == PROVIDER_ENDING && p->kill_at != 0 && (next == 0 || p->kill_at < next))
            next = p->kill_at;
    }
    return next;
}

void provider_expire(int64_t now)
{
    for (int i = 0; i < op_slots; i++) {
        if (ops[i].in_use && ops[i].state == TOKEN_OP_PENDING && now >= ops[i].deadline) {
            Provider *p = provider_get(ops[i].provider);
            if (active(p)) {
                error("provider %s: helper did not answer in time; its keys are dropped", p->name);
                break_helper(p);
            }
            if (ops[i].in_use && ops[i].state == TOKEN_OP_PENDING)
                op_finish(&ops[i], 0, nullptr, 0);
        }
    }
    for (int i = 0; i < provider_slots; i++) {
        Provider *p = &providers[i];
        if (p->state == PROVIDER_ENDING && p->kill_at != 0 && now >= p->kill_at) {
            kill(-p->pid, SIGKILL);
            p->kill_at = 0;
        }
    }
}
