// Socket table, the loop's watch set and deadlines, accept/read/write, and the
// holding of requests that wait for the user or for the unlock delay.
#include "connection.h"

#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <climits>

#include "agent.h"
#include "confirm.h"
#include "log.h"
#include "monotime.h"
#include "proc.h"
#include "provider.h"
#include "request.h"
#include "sockio.h"
#include "xmalloc.h"

SocketSlot *sockets = nullptr;
uint32_t slot_count = 0;

// The watch set tags a descriptor with its kind and number.
static const uint64_t TAG_SLOT = 0;
static const uint64_t TAG_CHILD = 1ull << 32;
static const uint64_t TAG_HELPER = 2ull << 32;       // a token helper's process descriptor
static const uint64_t TAG_HELPER_SOCK = 3ull << 32;  // a token helper's socket

static const char UNKNOWN_PROGRAM[] = "unknown";

static int watch_set = -1;
static int waiting_count = 0;        // slots in PARK_WAIT
static int queued_count = 0;         // slots in PARK_QUEUED
static uint64_t queue_seq = 0;       // the last turn handed out
static int serving_turn = 0;         // the earliest queued request is being served again
static int token_count = 0;          // slots in PARK_TOKEN
static int64_t listener_resume = 0;  // end of the accept back-off, 0 for none
static int accept_failure_logged = 0;

// The watch set, made on first use.
static int watch()
{
    if (watch_set == -1) {
        watch_set = sock_watch_create();
        if (watch_set == -1)
            fatal("epoll_create: %s", strerror(errno));
    }
    return watch_set;
}

// Makes a descriptor non-blocking; a failure is logged and the descriptor used anyway.
static void set_nonblocking(int fd)
{
    if (sock_set_nonblocking(fd) == -1)
        error("fcntl O_NONBLOCK: %s", strerror(errno));
}

// Fills a free slot with the descriptor, two new buffers and no held request.
static void fill_slot(uint32_t idx, int type, int fd)
{
    SocketSlot *slot = &sockets[idx];
    slot->fd = fd;
    slot->type = type;
    buffer_init(&slot->input);
    buffer_init(&slot->output);
    slot->parked = PARK_NONE;
    slot->confirm_id = -1;
    slot->wake_at = 0;
    slot->queued_seq = 0;
    slot->token_op = -1;
    slot->watched = SOCK_EV_READ;
    slot->client.pid = -1;
    slot->client.program = UNKNOWN_PROGRAM;
    slot->client_program = nullptr;
    session_init(&slot->session);
    if (sock_watch_add(watch(), fd, TAG_SLOT | idx, SOCK_EV_READ) == -1)
        fatal("epoll_ctl: %s", strerror(errno));
}

// Takes the lowest free slot, growing the table by ten when none is free.
SocketSlot *register_socket(int type, int fd)
{
    set_nonblocking(fd);
    for (uint32_t i = 0; i < slot_count; i++) {
        if (sockets[i].type == AUTH_EMPTY) {
            fill_slot(i, type, fd);
            return &sockets[i];
        }
    }
    uint32_t old = slot_count;
    slot_count += SOCKET_TABLE_STEP;
    sockets = static_cast<SocketSlot *>(xrealloc(sockets, slot_count * static_cast<uint32_t>(sizeof(SocketSlot))));
    for (uint32_t i = old; i < slot_count; i++) {
        memset(&sockets[i], 0, sizeof(SocketSlot));
        sockets[i].type = AUTH_EMPTY;
        sockets[i].fd = -1;
    }
    fill_slot(old, type, fd);
    return &sockets[old];
}

// Closes the descriptor (which leaves the watch set with it) and frees the slot;
// buffer_free wipes both buffers.
static void drop_connection(SocketSlot *slot)
{
    sock_close(slot->fd);
    slot->fd = -1;
    slot->type = AUTH_EMPTY;
    buffer_free(&slot->input);
    buffer_free(&slot->output);
    session_clear(&slot->session);
    if (slot->client_program != nullptr)
        xfree(slot->client_program);
    slot->client_program = nullptr;
    slot->client.program = UNKNOWN_PROGRAM;
    slot->client.pid = -1;
}

int connection_is_bound(const SocketSlot *slot)
{
    return session_is_bound(&slot->session);
}

// A held request goes with its connection: the askpass child is ended and its
// answer, when collected, goes nowhere; so does a token's.
void close_connection(SocketSlot *slot)
{
    if (slot->parked == PARK_CONFIRM)
        confirm_abandon(slot->confirm_id);
    if (slot->parked == PARK_WAIT)
        waiting_count--;
    if (slot->parked == PARK_QUEUED)
        queued_count--;
    if (slot->parked == PARK_TOKEN) {
        provider_op_abandon(slot->token_op);
        token_count--;
    }
    slot->parked = PARK_NONE;
    drop_connection(slot);
}

// Handles the front frame of the input with the user's answer (if any) and the token's
// finished operation (if any); the status of request_handle, or -1 when there is no
// whole frame (the connection is closed for an over-long one).
static int handle_front(SocketSlot *slot, int answer, RequestContext *ctx, int token_result = -1)
{
    uint32_t size;
    int frame = request_take_frame(&slot->input, &size);
    if (frame == FRAME_TOO_LONG)
        drop_connection(slot);
    if (frame != FRAME_READY)
        return -1;
    *ctx = request_context(monotime_ms());
    ctx->confirm_answer = answer;
    ctx->token_result = token_result;
    ctx->session = &slot->session;
    ctx->client = &slot->client;
    return request_handle(&slot->input, size, &slot->output, ctx);
}

int process_message(SocketSlot *slot)
{
    RequestContext ctx;
    return handle_front(slot, CONFIRM_NOT_ASKED, &ctx) == REQUEST_DONE;
}

// Holds the front request as the handler asked: starts the askpass child (whose end
// the watch set reports), notes the time to try again, or the token operation to wait
// for. A child that cannot be started refuses the use at once.
static void park(uint32_t idx, int status, RequestContext *ctx)
{
    SocketSlot *slot = &sockets[idx];
    if (status == REQUEST_TOKEN) {
        slot->parked = PARK_TOKEN;
        slot->token_op = ctx->token_op;
        token_count++;
        return;
    }
    if (status == REQUEST_WAIT) {
        slot->parked = PARK_WAIT;
        slot->wake_at = ctx->wait_until;
        waiting_count++;
        return;
    }
    // While requests wait their turn, a new one queues behind them, even when a
    // program has just ended: a client with many requests must not take every turn.
    int turn = serving_turn;
    serving_turn = 0;
    if (!confirm_can_start() || (queued_count > 0 && !turn)) {
        slot->parked = PARK_QUEUED;
        slot->queued_seq = ++queue_seq;
        queued_count++;
        return;
    }
    char question[2048];
    confirm_question(question, sizeof question, ctx);
    int id = confirm_start(question, ctx->now, static_cast<int>(idx));
    if (id >= 0 && sock_watch_add(watch(), confirm_fd(id), TAG_CHILD | static_cast<uint32_t>(id), SOCK_EV_READ) == -1) {
        confirm_abandon(id);
        id = -1;
    }
    if (id < 0) {
        RequestContext again;
        handle_front(slot, CONFIRM_REFUSED, &again);
        return;
    }
    slot->parked = PARK_CONFIRM;
    slot->confirm_id = id;
}

// Writes what the socket takes now; 0 when the connection had to be closed.
static int write_output(SocketSlot *slot)
{
    ssize_t n = sock_write(slot->fd, buffer_ptr(&slot->output), buffer_len(&slot->output));
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    if (n <= 0) {
        close_connection(slot);
        return 0;
    }
    buffer_consume(&slot->output, static_cast<uint32_t>(n));
    return 1;
}

// Watches for input only while requests may be handled (nothing held, replies below
// the limit), and for writability only while replies wait.
static void update_watch(uint32_t idx)
{
    SocketSlot *slot = &sockets[idx];
    if (slot->type != AUTH_CLIENT)
        return;
    unsigned int want = 0;
    if (slot->parked == PARK_NONE && buffer_len(&slot->output) <= AGENT_MAX_MESSAGE_LEN)
        want |= SOCK_EV_READ;
    if (buffer_len(&slot->output) > 0)
        want |= SOCK_EV_WRITE;
    if (want != slot->watched) {
        sock_watch_modify(watch(), slot->fd, TAG_SLOT | idx, want);
        slot->watched = want;
    }
}

// Handles the complete requests of the input in order until one is held or the
// unwritten replies pass the limit, then writes the replies in the same pass.
static void serve_input(uint32_t idx)
{
    SocketSlot *slot = &sockets[idx];
    while (slot->type == AUTH_CLIENT && slot->parked == PARK_NONE &&
           buffer_len(&slot->output) <= AGENT_MAX_MESSAGE_LEN) {
        RequestContext ctx;
        int status = handle_front(slot, CONFIRM_NOT_ASKED, &ctx);
        if (status == -1)
            break;
        if (status != REQUEST_DONE)
            park(idx, status, &ctx);
    }
    if (slot->type == AUTH_CLIENT && buffer_len(&slot->output) > 0 && !write_output(slot))
        return;
    update_watch(idx);
}

// Serves the held request again, now with the user's answer, after its delay or with
// the token's answer.
static void resume(uint32_t idx, int answer)
{
    SocketSlot *slot = &sockets[idx];
    int token_result = -1;
    if (slot->parked == PARK_WAIT)
        waiting_count--;
    if (slot->parked == PARK_QUEUED)
        queued_count--;
    if (slot->parked == PARK_TOKEN) {
        token_count--;
        token_result = slot->token_op;
    }
    slot->parked = PARK_NONE;
    slot->confirm_id = -1;
    slot->token_op = -1;
    RequestContext ctx;
    int status = handle_front(slot, answer, &ctx, token_result);
    if (status == REQUEST_CONFIRM || status == REQUEST_WAIT || status == REQUEST_TOKEN)
        park(idx, status, &ctx);
    serve_input(idx);
}

// Reads what arrived; end of file or an error closes the connection.
static void read_input(uint32_t idx)
{
    SocketSlot *slot = &sockets[idx];
    unsigned char buf[READ_CHUNK_SIZE];
    ssize_t n = sock_read(slot->fd, buf, sizeof buf);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        close_connection(slot);
        return;
    }
    buffer_append(&slot->input, buf, static_cast<uint32_t>(n));
    explicit_bzero(buf, static_cast<size_t>(n));
    serve_input(idx);
}

// 1 when the peer of a new connection runs as this agent's uid or as root; its pid goes to *pid.
static int peer_allowed(int fd, pid_t *pid)
{
    uid_t peer;
    if (!sock_peer_cred(fd, &peer, pid)) {
        error("getsockopt SO_PEERCRED: %s", strerror(errno));
        return 0;
    }
    uid_t own = sock_own_uid();
    if (peer != own && peer != 0) {
        error("uid mismatch: peer uid %u != agent uid %u, connection refused", static_cast<unsigned>(peer),
              static_cast<unsigned>(own));
        return 0;
    }
    return 1;
}

// Out of descriptors: the listener leaves the watch set for a while instead of being
// reported ready (and failing) again at once; the first failure of a run is logged.
static void accept_back_off(uint32_t idx)
{
    if (!accept_failure_logged)
        error("accept from AUTH_SOCKET: %s; not accepting for a second", strerror(errno));
    accept_failure_logged = 1;
    sock_watch_modify(watch(), sockets[idx].fd, TAG_SLOT | idx, 0);
    sockets[idx].watched = 0;
    listener_resume = monotime_ms() + ACCEPT_BACKOFF_MS;
}

// Accepts the waiting connections, a bounded batch per wake.
static void accept_clients(uint32_t idx)
{
    for (int i = 0; i < ACCEPT_BATCH; i++) {
        int fd = sock_accept(sockets[idx].fd);
        if (fd == -1) {
            if (errno == EMFILE || errno == ENFILE)
                accept_back_off(idx);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                perror("accept from AUTH_SOCKET");
            return;
        }
        accept_failure_logged = 0;
        pid_t pid = -1;
        if (!peer_allowed(fd, &pid)) {
            sock_close(fd);
            continue;
        }
        SocketSlot *slot = register_socket(AUTH_CLIENT, fd);
        // Read now: the pid names this client only while it lives.
        char *program = pid > 0 ? proc_program(pid) : nullptr;
        slot->client.pid = pid > 0 ? static_cast<int>(pid) : -1;
        if (program != nullptr) {
            slot->client_program = program;
            slot->client.program = program;
        }
    }
}

// One ready descriptor of the table.
static void service_slot(uint32_t idx, unsigned int events)
{
    if (idx >= slot_count)
        return;
    SocketSlot *slot = &sockets[idx];
    switch (slot->type) {
    case AUTH_EMPTY: break;
    case AUTH_SOCKET:
        if (events & SOCK_EV_READ)
            accept_clients(idx);
        break;
    case AUTH_CLIENT:
        if ((events & SOCK_EV_WRITE) && buffer_len(&slot->output) > 0) {
            if (!write_output(slot))
                break;
            // Replies drained below the limit: requests already received may go on.
            serve_input(idx);
        }
        if (slot->type == AUTH_CLIENT && (events & SOCK_EV_READ) && (slot->watched & SOCK_EV_READ))
            read_input(idx);
        else if (slot->type == AUTH_CLIENT && (events & SOCK_EV_HANGUP))
            close_connection(slot);
        break;
    default: fatal("Unknown type %d", slot->type);
    }
}

// While askpass programs may start, the queued requests are served again in the
// order they came, each starting its own.
static void start_queued()
{
    while (queued_count > 0 && confirm_can_start()) {
        uint32_t first = slot_count;
        for (uint32_t i = 0; i < slot_count; i++)
            if (sockets[i].type == AUTH_CLIENT && sockets[i].parked == PARK_QUEUED &&
                (first == slot_count || sockets[i].queued_seq < sockets[first].queued_seq))
                first = i;
        if (first == slot_count) {
            queued_count = 0;
            return;
        }
        serving_turn = 1;
        resume(first, CONFIRM_NOT_ASKED);
        serving_turn = 0;
    }
}

// An askpass child has ended: its answer goes to the connection still waiting for it.
static void child_ended(int id)
{
    int owner, allowed;
    // Out of the watch set before its descriptor closes: a copy held for a moment by a
    // newer child between its fork and exec would otherwise keep it watched.
    int fd = confirm_fd(id);
    sock_watch_remove(watch(), fd);
    if (!confirm_collect(id, &owner, &allowed)) {
        sock_watch_add(watch(), fd, TAG_CHILD | static_cast<uint32_t>(id), SOCK_EV_READ);
        return;
    }
    if (owner < 0 || static_cast<uint32_t>(owner) >= slot_count)
        return;
    SocketSlot *slot = &sockets[owner];
    if (slot->type == AUTH_CLIENT && slot->parked == PARK_CONFIRM && slot->confirm_id == id)
        resume(static_cast<uint32_t>(owner), allowed ? CONFIRM_ALLOWED : CONFIRM_REFUSED);
}

// A token helper has ended (or its provider was unloaded and it has now gone):
// collected, its keys dropped; it leaves the watch set before its descriptor closes.
static void helper_ended(int id)
{
    int fd = provider_pidfd(id);
    if (fd == -1)
        return;
    sock_watch_remove(watch(), fd);
    // Its socket too, before collection closes it; a helper still running gets it back
    // at the end of the pass.
    Provider *p = provider_get(id);
    if (p->sock_watched)
        sock_watch_remove(watch(), p->sock);
    p->sock_watched = 0;
    if (!request_helper_ended(id))
        sock_watch_add(watch(), fd, TAG_HELPER | static_cast<uint32_t>(id), SOCK_EV_READ);
}

// Keeps the watch set in step with the token helpers: a new helper's process
// descriptor joins it (so that one that dies is collected at once); a loaded helper's
// socket is watched for answers, and for writability while requests wait to be
// written; a stopped helper's socket leaves before it is closed at collection.
static void sync_helper_watches()
{
    int fd, id;
    while ((id = provider_take_unwatched(&fd)) >= 0)
        if (sock_watch_add(watch(), fd, TAG_HELPER | static_cast<uint32_t>(id), SOCK_EV_READ) == -1)
            fatal("epoll_ctl: %s", strerror(errno));
    for (id = 0; id < provider_id_limit(); id++) {
        Provider *p = provider_get(id);
        if (p == nullptr)
            continue;
        uint64_t tag = TAG_HELPER_SOCK | static_cast<uint32_t>(id);
        if (p->state != PROVIDER_LOADED && p->state != PROVIDER_LOADING) {
            if (p->sock_watched)
                sock_watch_remove(watch(), p->sock);
            p->sock_watched = 0;
            continue;
        }
        unsigned int want = SOCK_EV_READ | (provider_wants_write(id) ? SOCK_EV_WRITE : 0);
        if (!p->sock_watched) {
            if (sock_watch_add(watch(), p->sock, tag, want) == -1)
                fatal("epoll_ctl: %s", strerror(errno));
            p->sock_watched = 1;
        } else if (p->sock_events != want) {
            sock_watch_modify(watch(), p->sock, tag, want);
        }
        p->sock_events = want;
    }
}

// Connections whose token operation is done are served again with its answer.
static void resume_token_requests()
{
    for (uint32_t i = 0; token_count > 0 && i < slot_count; i++)
        if (sockets[i].type == AUTH_CLIENT && sockets[i].parked == PARK_TOKEN &&
            provider_op_state(sockets[i].token_op) == TOKEN_OP_DONE)
            resume(i, CONFIRM_ALLOWED);
}

// The earlier of two deadlines, 0 meaning none.
static int64_t earlier(int64_t a, int64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

// The nearest time something is due.
static int64_t next_deadline()
{
    int64_t next = earlier(request_next_deadline(), confirm_next_deadline());
    next = earlier(next, listener_resume);
    if (waiting_count > 0) {
        for (uint32_t i = 0; i < slot_count; i++)
            if (sockets[i].type == AUTH_CLIENT && sockets[i].parked == PARK_WAIT)
                next = earlier(next, sockets[i].wake_at);
    }
    return next;
}

// Whatever is due at now: expired keys go, overdue askpass children are ended, held
// unlocks are tried again, the listener comes back.
static void run_timers(int64_t now)
{
    request_expire(now);
    confirm_expire(now);
    if (listener_resume != 0 && now >= listener_resume) {
        listener_resume = 0;
        for (uint32_t i = 0; i < slot_count; i++) {
            if (sockets[i].type == AUTH_SOCKET) {
                sock_watch_modify(watch(), sockets[i].fd, TAG_SLOT | i, SOCK_EV_READ);
                sockets[i].watched = SOCK_EV_READ;
            }
        }
    }
    for (uint32_t i = 0; waiting_count > 0 && i < slot_count; i++)
        if (sockets[i].type == AUTH_CLIENT && sockets[i].parked == PARK_WAIT && now >= sockets[i].wake_at)
            resume(i, CONFIRM_NOT_ASKED);
}

int loop_pass(int max_wait_ms)
{
    int64_t now = monotime_ms();
    run_timers(now);
    int64_t due = next_deadline();
    int timeout = -1;
    if (due != 0)
        timeout = due <= now ? 0 : (due - now > INT_MAX ? INT_MAX : static_cast<int>(due - now));
    if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms))
        timeout = max_wait_ms;
    SockEvent events[64];
    int n = sock_watch_wait(watch(), events, 64, timeout);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    // Connections first, then ended askpass children: answering a held request can close
    // its connection, and a slot freed so must not be refilled by an accept of this same
    // wake while that connection's own event (say, its hang-up) is still to be handled.
    for (int i = 0; i < n; i++)
        if ((events[i].tag >> 32) == 0)
            service_slot(static_cast<uint32_t>(events[i].tag), events[i].events);
    for (int i = 0; i < n; i++) {
        int id = static_cast<int>(static_cast<uint32_t>(events[i].tag));
        if ((events[i].tag & ~0xffffffffull) == TAG_CHILD)
            child_ended(id);
        else if ((events[i].tag & ~0xffffffffull) == TAG_HELPER)
            helper_ended(id);
        else if ((events[i].tag & ~0xffffffffull) == TAG_HELPER_SOCK)
            request_helper_service(id, events[i].events);
    }
    start_queued();
    run_timers(monotime_ms());
    resume_token_requests();
    sync_helper_watches();
    return 0;
}
