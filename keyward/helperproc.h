// Starting a token helper: the agent's own binary again, in helper mode, with a
// socketpair to the agent as its only descriptor beyond the standard three.
#pragma once

#include <sys/types.h>

// Forks and execs a helper; its pid, with the agent's end of the socketpair
// (non-blocking, close-on-exec) through *sock; -1 with errno set when it cannot be
// started.
pid_t helper_spawn(int *sock);
