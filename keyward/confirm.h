// Asking the user to allow one use of a key: the program named by SSH_ASKPASS (or
// /usr/bin/ssh-askpass) runs with the question as its one argument and
// SSH_ASKPASS_PROMPT=confirm; exit status 0 allows the use. The children run beside
// the loop, which watches each one's process descriptor and collects it without
// ever blocking.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "key.h"

constexpr const char *DEFAULT_ASKPASS = "/usr/bin/ssh-askpass";
// How long the user has to answer before the program is ended and the use refused.
constexpr int64_t CONFIRM_TIMEOUT_MS = 60000;

// Writes the question for a use of the key with this comment into out (cut to size).
void confirm_question(char *out, uint32_t size, const char *comment, const Key *key);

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
