// Asking the user to allow one use of a key: the program named by SSH_ASKPASS (or
// /usr/bin/ssh-askpass) runs with the question as its one argument and
// SSH_ASKPASS_PROMPT=confirm; exit status 0 allows the use. The children run beside
// the loop, which watches each one's process descriptor and collects it without
// ever blocking.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "handler.h"
#include "key.h"

constexpr const char *DEFAULT_ASKPASS = "/usr/bin/ssh-askpass";
// How long the user has to answer before the program is ended and the use refused.
constexpr int64_t CONFIRM_TIMEOUT_MS = 60000;

// At most this many askpass programs run at once; further uses that need one wait
// their turn in the order asked.
constexpr int CONFIRM_MAX_RUNNING = 8;
// The longest comment and program path a question shows (escaped, then cut with "...").
constexpr uint32_t CONFIRM_SHOWN = 200;

// Writes the question for the use a handler asked confirmation of (ctx's confirm
// fields and client) into out: the key's fingerprint first, then its comment, the
// program and pid asking and, on a bound connection, the destination's host name and
// host key fingerprint. Texts from clients have control bytes escaped and are cut with
// a visible mark, so no comment can hide the fingerprint or pose as another line.
void confirm_question(char *out, uint32_t size, const RequestContext *ctx);

// How many askpass programs run (started and not yet collected).
int confirm_running();

// 1 when another askpass program may start now (fewer than CONFIRM_MAX_RUNNING run).
int confirm_can_start();

// Ends every running askpass program (with its process group) and collects it; for
// the agent's own end.
void confirm_end_all();

// Starts the program for the question at time now on behalf of owner (the caller's
// own number, handed back by confirm_collect); the id of the new child, or -1 when
// it could not be started (the use is then refused).
int confirm_start(const char *question, int64_t now, int owner);

// The descriptor that becomes readable when the child ends.
int confirm_fd(int id);

// Collects the child if it has ended: 1 with its owner and whether the use is allowed
// (*allowed 1 only for exit status 0 within the time), the id then freed; 0 when it
// still runs.
int confirm_collect(int id, int *owner, int *allowed);

// The owner no longer wants the answer: the child (with its whole process group) is
// ended and collected later, its result ignored (owner -1).
void confirm_abandon(int id);

// The earliest time-out of a running child, or 0 when none runs.
int64_t confirm_next_deadline();

// Ends every child (and its process group) whose time is up at now; each is then
// collected as refused.
void confirm_expire(int64_t now);
