// The agent's table of open descriptors, the event loop that waits on them, and the
// reading, framing and writing of requests on client connections.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "handler.h"
#include "session.h"

enum SocketType {
    AUTH_EMPTY = 0,   // free slot, owns no buffers
    AUTH_SOCKET = 1,  // the listening socket
    AUTH_CLIENT = 2,  // an accepted client connection
};

// Why a connection's front request is held back.
enum ParkState {
    PARK_NONE = 0,
    PARK_CONFIRM = 1,  // waiting for the user's answer (confirm_id)
    PARK_WAIT = 2,     // may only be served at wake_at
    PARK_QUEUED = 3,   // needs an askpass program while the most allowed run (queued_seq gives its turn)
    PARK_TOKEN = 4,    // waiting for a token helper's answer (token_op)
};

struct SocketSlot {
    int fd;
    int type;       // one of SocketType
    Buffer input;   // bytes received and not yet handled
    Buffer output;  // reply bytes not yet written
    // Loop state, set up by register_socket:
    int parked;            // one of ParkState; later requests wait behind a parked one
    int confirm_id;        // the askpass child of PARK_CONFIRM
    int64_t wake_at;       // monotonic ms of PARK_WAIT
    uint64_t queued_seq;   // order of PARK_QUEUED slots, earliest first
    int token_op;          // the token operation of PARK_TOKEN
    unsigned int watched;  // events the loop currently waits for on fd
    // Who is at the other end, and what it has bound the connection to:
    ClientInfo client;     // pid and program found on accepting
    char *client_program;  // owned text client.program points at; nullptr while unknown
    SessionState session;  // its session bindings
};

constexpr uint32_t SOCKET_TABLE_STEP = 10;
constexpr uint32_t READ_CHUNK_SIZE = 1024;
// How many connections one wake of the listener accepts at most.
constexpr int ACCEPT_BATCH = 64;
// How long the listener rests after accept ran out of descriptors.
constexpr int64_t ACCEPT_BACKOFF_MS = 1000;

// The socket table: grows by SOCKET_TABLE_STEP slots, never shrinks.
extern SocketSlot *sockets;
extern uint32_t slot_count;

// Adds a non-blocking descriptor of type AUTH_SOCKET or AUTH_CLIENT to the lowest free
// slot and to the loop's watch set; returns the slot (valid until the table grows).
SocketSlot *register_socket(int type, int fd);

// One turn of the loop: waits until a descriptor is ready or the nearest deadline (a
// key's lifetime, a held unlock, an askpass time-out, the end of an accept back-off)
// has come, then accepts, reads, handles and writes. 0 to go on, -1 when the wait
// itself failed other than by an interruption. max_wait_ms (-1: no limit) caps the
// wait for callers that must get control back.
int loop_pass(int max_wait_ms);

// Shuts a client connection down, frees its slot and wipes its buffers; a pending
// confirmation is abandoned and never answered.
void close_connection(SocketSlot *slot);

// 1 when the connection in slot has been bound to a session (see session_is_bound).
int connection_is_bound(const SocketSlot *slot);

// Handles the first complete frame of the slot's input at once (the loop's own path
// without the socket): 1 if a request was answered (its reply appended to output), 0
// if more bytes are needed, the request must wait for a confirmation or a delay, or the
// connection was closed for an over-long frame.
int process_message(SocketSlot *slot);
