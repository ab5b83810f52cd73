// Clock difference measurement with ICMP Timestamp requests on a raw socket:
// the other host's clock minus this host's in milliseconds.
#pragma once

#include "horologd.h"

// Measures the clock of the host at addr (its port is ignored; host_name is
// for messages): up to MEASURE_TRIALS requests, a new one when all earlier
// ones were answered or trial_wait_ms ran out, until MEASURE_REPLIES usable
// replies, one exact reply or max_wait_ms. Only Timestamp replies from addr
// count. Returns MEASURE_GOOD (the difference in ms is in *delta),
// MEASURE_UNREACHABLE, MEASURE_NONSTD_TIME or HOST_DOWN (*delta is then
// HOST_DOWN).
int measure(int32_t max_wait_ms, int32_t trial_wait_ms, const char *host_name, const sockaddr_in *addr,
            int32_t *delta);

// A round trip shorter than this many milliseconds (one clock tick) makes a
// reply exact.
int32_t min_round_ms();

// Closes the raw ICMP socket if it is open; the next measurement reopens it.
// A socket kept for good (keep_raw_icmp_socket) stays open.
void close_raw_icmp_socket();

// Opens the raw ICMP socket for good, before the daemon gives up the
// privilege to open one (split.h). Returns its descriptor, or -1 when it
// cannot be opened (the measurements then report it as before).
int keep_raw_icmp_socket();
