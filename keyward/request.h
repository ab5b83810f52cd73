// One request from a connection's input: its framing, the lock, and the routing of
// each message type to its handler. Knows no connection: the loop hands in the bytes
// received and takes back the framed reply.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "handler.h"

// What request_take_frame found at the front of the input.
enum FrameStatus {
    FRAME_INCOMPLETE = 0,  // more bytes are needed
    FRAME_READY = 1,       // a whole frame is there
    FRAME_TOO_LONG = 2,    // the declared length is above AGENT_MAX_MESSAGE_LEN: close
};

// Looks at the frame at the front of input without consuming it; with FRAME_READY its
// total size (length field included) goes to *frame_size.
int request_take_frame(const Buffer *input, uint32_t *frame_size);

// Handles the frame of frame_size bytes at the front of input (as request_take_frame
// found it) and appends the framed reply to output. With REQUEST_DONE the frame is
// consumed; with REQUEST_CONFIRM, REQUEST_WAIT or REQUEST_TOKEN it stays at the front
// of input, nothing is written, and the same call is made again once the user has
// answered (ctx->confirm_answer), the time has come, or the token has answered
// (ctx->token_result).
int request_handle(Buffer *input, uint32_t frame_size, Buffer *output, RequestContext *ctx);

// The earliest time at which a held key expires, a token helper's answer is overdue or
// an ending helper is due to be killed; 0 for none.
int64_t request_next_deadline();

// Removes the keys whose lifetime is over at now and kills token helpers that were
// told to end and have not.
void request_expire(int64_t now);

// A token helper's socket is ready (SOCK_EV_* events): its answers are taken in, and a
// helper found broken takes its keys with it.
void request_helper_service(int id, unsigned int events);

// A token helper's process descriptor became readable: 1 when the helper was collected
// (its keys are then gone), 0 when it still runs.
int request_helper_ended(int id);

// Wipes what requests leave behind (their scratch buffers, the lock hash).
void request_wipe();
