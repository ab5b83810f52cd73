// The daemon's replies as the control program reads them.
#pragma once

#include "packet.h"

#include <cstddef>
#include <cstdint>

// Reads a received datagram of `length` bytes into *out with the daemon's
// own codec. Returns 1, or 0 when it is shorter than a whole packet or the
// codec drops it (no name). The name is bounded to the field, whatever the
// sender put there.
int read_reply(const uint8_t *bytes, size_t length, tsp_packet *out);
