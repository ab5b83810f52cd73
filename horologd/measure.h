// Clock difference measurement with ICMP Timestamp requests on a raw socket:
// the other host's clock minus this host's in milliseconds.
#pragma once

#include "horologd.h"

// Measures the clock of the host at addr (its port is ignored; host_name is
// for messages): up to MEASURE_TRIALS requests, a new one when all earlier
// ones were answered or trial_wait_ms ran out, until MEASURE_REPLIES usable
// replies, one exact reply or max_wait_ms. Returns MEASURE_GOOD (the value
// is in measure_delta), MEASURE_UNREACHABLE, MEASURE_NONSTD_TIME or
// HOST_DOWN.
int measure(int32_t max_wait_ms, int32_t trial_wait_ms, const char *host_name, const sockaddr_in *addr);

// The fields of a received Timestamp reply (or any ICMP message of that
// layout): identifier and sequence number as they lie, timestamps in host
// order.
struct timestamp_reply {
    uint8_t type;
    uint16_t ident;
    uint16_t seq;
    uint32_t originate;
    uint32_t receive;
    uint32_t transmit;
};

// Reads a datagram of the raw ICMP socket: the IPv4 header (its length from
// the first byte), then the 20 bytes of the Timestamp fields. Returns 1, or 0
// when the datagram is shorter than a request (40 bytes) or than its header
// and those fields.
int parse_timestamp_reply(const uint8_t *data, size_t length, timestamp_reply *out);

// A round trip shorter than this many milliseconds (one clock tick) makes a
// reply exact.
int32_t min_round_ms();

// Closes the raw ICMP socket if it is open; the next measurement reopens it.
void close_raw_icmp_socket();
