// The listening socket a service manager hands to the agent when it starts it on the
// first connection to a socket it holds (socket activation: LISTEN_PID, LISTEN_FDS and
// descriptors from 3 on).
#pragma once

#include <stddef.h>

// activation_listener's answers besides a descriptor.
constexpr int ACTIVATION_NONE = -1;     // not started that way
constexpr int ACTIVATION_REFUSED = -2;  // started that way, but not with one listening Unix stream socket

// The one listening Unix-domain stream socket passed to this process, close-on-exec,
// owned by the caller; ACTIVATION_NONE, or ACTIVATION_REFUSED with errno set. The
// LISTEN_* variables are removed in every case, so that no child of the agent (the
// confirm program) takes the descriptors for its own. With path given, the socket's
// file name is copied there (empty when it has none or does not fit).
int activation_listener(char *path, size_t path_size);
