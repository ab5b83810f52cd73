// Socket table, select sets, accept/read/write and the framing and dispatch of requests.
#include "connection.h"

#include <stdio.h>
#include <string.h>

#include <cerrno>

#include "agent.h"
#include "bufaux.h"
#include "identity.h"
#include "log.h"
#include "protocol1.h"
#include "sockio.h"
#include "xmalloc.h"

SocketSlot *sockets = nullptr;
uint32_t slot_count = 0;
int highest_fd = 0;

// Makes a descriptor non-blocking; a failure is logged and the descriptor used anyway.
static void set_nonblocking(int fd)
{
    if (sock_set_nonblocking(fd) == -1)
        error("fcntl O_NONBLOCK: %s", strerror(errno));
}

// Fills a free slot with the descriptor and two new buffers.
static void fill_slot(SocketSlot *slot, int type, int fd)
{
    slot->fd = fd;
    slot->type = type;
    buffer_init(&slot->input);
    buffer_init(&slot->output);
}

// Takes the lowest free slot, growing the table by ten when none is free.
void register_socket(int type, int fd)
{
    set_nonblocking(fd);
    if (fd > highest_fd)
        highest_fd = fd;
    for (uint32_t i = 0; i < slot_count; i++) {
        if (sockets[i].type == AUTH_EMPTY) {
            fill_slot(&sockets[i], type, fd);
            return;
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
    fill_slot(&sockets[old], type, fd);
}

// Marks fd in a set.
static void fd_mark(uint32_t *words, int fd)
{
    words[fd / 32] |= 1u << (fd % 32);
}

// Tests fd in a set.
int fd_is_set(const uint32_t *words, int fd)
{
    return (words[fd / 32] >> (fd % 32)) & 1u;
}

// Sizes the sets for highest_fd (whole 64-bit words, as the kernel copies them) and
// marks every slot for reading (unless over 256 KiB of its replies wait unread), and
// for writing while it has output pending.
void prepare_fd_sets(FdSets *sets)
{
    for (uint32_t i = 0; i < slot_count; i++) {
        int t = sockets[i].type;
        if (t != AUTH_EMPTY && t != AUTH_SOCKET && t != AUTH_CLIENT)
            fatal("Unknown socket type %d", t);
    }
    uint32_t need = (static_cast<uint32_t>(highest_fd) + 32) / 32;
    need += need % 2;
    if (sets->read_words == nullptr || sets->words < need) {
        if (sets->read_words != nullptr) {
            xfree(sets->read_words);
            xfree(sets->write_words);
        }
        sets->read_words = static_cast<uint32_t *>(xmalloc(need * 4));
        sets->write_words = static_cast<uint32_t *>(xmalloc(need * 4));
        sets->words = need;
    }
    memset(sets->read_words, 0, sets->words * 4);
    memset(sets->write_words, 0, sets->words * 4);
    for (uint32_t i = 0; i < slot_count; i++) {
        const SocketSlot *s = &sockets[i];
        if (s->type == AUTH_EMPTY)
            continue;
        // A client that leaves its replies unread is not read from until they drain, so
        // that a flood of requests cannot grow its pending output without bound.
        if (buffer_len(&s->output) <= AGENT_MAX_MESSAGE_LEN)
            fd_mark(sets->read_words, s->fd);
        if (buffer_len(&s->output) > 0)
            fd_mark(sets->write_words, s->fd);
    }
}

// Shuts the connection down and frees its slot; buffer_free wipes both buffers.
void close_connection(SocketSlot *slot)
{
    sock_close(slot->fd);
    slot->fd = -1;
    slot->type = AUTH_EMPTY;
    buffer_free(&slot->input);
    buffer_free(&slot->output);
}

// The fixed five-byte status replies.
void send_status(SocketSlot *slot, int success)
{
    buffer_put_int(&slot->output, 1);
    buffer_put_char(&slot->output, success ? SSH_AGENT_SUCCESS : SSH_AGENT_FAILURE);
}

// Frames a reply body into the slot's output.
void send_reply(SocketSlot *slot, const Buffer *body)
{
    buffer_put_int(&slot->output, buffer_len(body));
    buffer_append(&slot->output, buffer_ptr(body), buffer_len(body));
}

// Routes one request to its handler; unknown types are answered with failure.
static void dispatch(SocketSlot *slot, unsigned int type, Buffer *request)
{
    switch (type) {
    case SSH_AGENTC_REQUEST_RSA_IDENTITIES: process_request_identities(slot, request, 1); break;
    case SSH_AGENTC_RSA_CHALLENGE: process_authentication_challenge(slot, request); break;
    case SSH_AGENTC_ADD_RSA_IDENTITY: process_add_identity(slot, request, 1); break;
    case SSH_AGENTC_REMOVE_RSA_IDENTITY: process_remove_identity(slot, request, 1); break;
    case SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES: process_remove_all_identities(slot, request, 1); break;
    case SSH2_AGENTC_REQUEST_IDENTITIES: process_request_identities(slot, request, 2); break;
    case SSH2_AGENTC_SIGN_REQUEST: process_sign_request(slot, request); break;
    case SSH2_AGENTC_ADD_IDENTITY: process_add_identity(slot, request, 2); break;
    case SSH2_AGENTC_REMOVE_IDENTITY: process_remove_identity(slot, request, 2); break;
    case SSH2_AGENTC_REMOVE_ALL_IDENTITIES: process_remove_all_identities(slot, request, 2); break;
    default:
        error("Unknown message %d", static_cast<int>(type));
        send_status(slot, 0);
        break;
    }
}

// Handles the first complete frame of the input. The handler sees only the bytes of
// its own frame, and the whole frame is consumed whatever the handler read of it.
int process_message(SocketSlot *slot)
{
    if (buffer_len(&slot->input) < 4)
        return 0;
    const unsigned char *p = buffer_ptr(&slot->input);
    uint32_t msg_len = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                       (static_cast<uint32_t>(p[2]) << 8) | p[3];
    if (msg_len > AGENT_MAX_MESSAGE_LEN) {
        close_connection(slot);
        return 0;
    }
    if (buffer_len(&slot->input) - 4 < msg_len)
        return 0;
    buffer_consume(&slot->input, 4);
    if (msg_len == 0) {
        send_status(slot, 0);
        return 1;
    }
    unsigned int type = buffer_ptr(&slot->input)[0];
    Buffer request;
    buffer_init(&request);
    buffer_append(&request, buffer_ptr(&slot->input) + 1, msg_len - 1);
    buffer_consume(&slot->input, msg_len);
    dispatch(slot, type, &request);
    buffer_free(&request);
    return 1;
}

// 1 when the peer of a new connection runs as this agent's uid or as root.
static int peer_allowed(int fd)
{
    uid_t peer;
    if (!sock_peer_uid(fd, &peer)) {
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

// Accepts one connection on the listening socket.
static void accept_client(SocketSlot *listener)
{
    int fd = sock_accept(listener->fd);
    if (fd == -1) {
        perror("accept from AUTH_SOCKET");
        return;
    }
    if (!peer_allowed(fd)) {
        sock_close(fd);
        return;
    }
    register_socket(AUTH_CLIENT, fd);
}

// Writes pending output; 0 when the connection had to be closed.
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

// Reads what arrived and handles every complete request in it, in order.
static void read_input(SocketSlot *slot)
{
    unsigned char buf[READ_CHUNK_SIZE];
    ssize_t n = sock_read(slot->fd, buf, sizeof buf);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        close_connection(slot);
        return;
    }
    buffer_append(&slot->input, buf, static_cast<uint32_t>(n));
    explicit_bzero(buf, sizeof buf);
    while (slot->type == AUTH_CLIENT && process_message(slot))
        ;
}

// One pass over the table; slots added during the pass are visited in it.
void service_sockets(const FdSets *sets)
{
    for (uint32_t i = 0; i < slot_count; i++) {
        SocketSlot *s = &sockets[i];
        switch (s->type) {
        case AUTH_EMPTY: break;
        case AUTH_SOCKET:
            if (fd_is_set(sets->read_words, s->fd))
                accept_client(s);
            break;
        case AUTH_CLIENT:
            // A slot registered during this pass may lie beyond the sets' size.
            if (static_cast<uint32_t>(s->fd) / 32 >= sets->words)
                break;
            if (buffer_len(&s->output) > 0 && fd_is_set(sets->write_words, s->fd)) {
                if (!write_output(s))
                    break;
            }
            if (fd_is_set(sets->read_words, s->fd))
                read_input(s);
            break;
        default: fatal("Unknown type %d", s->type);
        }
    }
}
