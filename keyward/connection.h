// The agent's table of open descriptors, its select sets and the framing and
// dispatch of requests on client connections.
#pragma once

#include <cstdint>

#include "buffer.h"

enum SocketType {
    AUTH_EMPTY = 0,   // free slot, owns no buffers
    AUTH_SOCKET = 1,  // the listening socket
    AUTH_CLIENT = 2,  // an accepted client connection
};

struct SocketSlot {
    int fd;
    int type;       // one of SocketType
    Buffer input;   // bytes received and not yet handled
    Buffer output;  // reply bytes not yet written
};

constexpr uint32_t SOCKET_TABLE_STEP = 10;
constexpr uint32_t READ_CHUNK_SIZE = 1024;

// The socket table: grows by SOCKET_TABLE_STEP slots, never shrinks.
extern SocketSlot *sockets;
extern uint32_t slot_count;
// Highest descriptor ever registered; sizes the select sets.
extern int highest_fd;

// Select sets as arrays of 32-bit words, bit fd % 32 of word fd / 32, owned by the loop.
struct FdSets {
    uint32_t *read_words;
    uint32_t *write_words;
    uint32_t words;  // allocated words per set
};

// Adds a non-blocking descriptor of type AUTH_SOCKET or AUTH_CLIENT to the lowest free slot.
void register_socket(int type, int fd);

// Fills both sets for the next select, enlarging them to cover highest_fd; a client
// with more than AGENT_MAX_MESSAGE_LEN bytes of unwritten replies is left out of the read set.
void prepare_fd_sets(FdSets *sets);

// 1 if fd is marked in the set.
int fd_is_set(const uint32_t *words, int fd);

// Accepts, reads and writes as the select result says.
void service_sockets(const FdSets *sets);

// Shuts a client connection down, frees its slot and wipes its buffers.
void close_connection(SocketSlot *slot);

// Frames and dispatches one complete request from the slot's input: 1 if a request
// was handled (its reply appended to output), 0 if more bytes are needed or the
// connection was closed for an over-long frame.
int process_message(SocketSlot *slot);

// Appends the five-byte SSH_AGENT_SUCCESS or SSH_AGENT_FAILURE reply.
void send_status(SocketSlot *slot, int success);

// Appends the reply in body as one frame (uint32 length, bytes).
void send_reply(SocketSlot *slot, const Buffer *body);
