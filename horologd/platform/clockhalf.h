// The clock process: the privileged half of the daemon after the split. It
// holds no network socket and reads nothing from the network; it serves
// the network process's requests (clockmsg.h) on its end of the socket
// pair: slew, step, step framed by the date records, open the trace file.
#pragma once

#include "clockmsg.h"

#include <cstddef>
#include <cstdint>

// Answers one received request of `length` bytes: checks it completely and,
// only when it is sound, applies it through the clock seam (clock.h); fills
// *reply with the result and errno (EINVAL for a refused request). For
// CLOCK_OPEN_TRACE the opened descriptor goes to *fd, which the caller owns;
// *fd is -1 otherwise.
void clock_half_answer(const uint8_t *bytes, size_t length, clock_reply *reply, int *fd);

// The clock process's loop: waits on the socket pair `fd` (poll with the
// deadline of a slew in progress, which it ends on time) and answers each
// request until the network process has closed its end. Returns then.
void clock_half_run(int fd);
