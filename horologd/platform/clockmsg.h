// The requests of the clock process and its answers: fixed-size records
// that the network process writes on the socket pair between the two, and
// the complete check of a request before the clock process acts on it.
#pragma once

#include <cstddef>
#include <cstdint>

// Request types.
constexpr uint32_t CLOCK_SLEW = 1;        // slew by (sec, usec) as adjtime does
constexpr uint32_t CLOCK_STEP = 2;        // step to (sec, usec)
constexpr uint32_t CLOCK_STEP_DATED = 3;  // step to (sec, usec) framed by the date records
constexpr uint32_t CLOCK_OPEN_TRACE = 4;  // open the trace file; the answer carries its descriptor

// One request, as it lies on the socket pair (both ends are this program
// on this host, so host order). A time is normalised: usec in 0..999999,
// a negative amount carried by the seconds.
struct clock_request {
    uint32_t type;
    uint32_t unused;  // zero
    int64_t sec;
    int64_t usec;
};
static_assert(sizeof(clock_request) == 24, "clock request must be 24 bytes");

// The answer to one request: its type, 0 or -1 and the errno of a failure,
// and for CLOCK_SLEW the outstanding adjustment the new one replaced
// (normalised as above).
struct clock_reply {
    uint32_t type;
    int32_t result;
    int32_t error;
    uint32_t unused;  // zero
    int64_t sec;
    int64_t usec;
};
static_assert(sizeof(clock_reply) == 32, "clock reply must be 32 bytes");

// Reads a received request of `length` bytes into *out and checks all of
// it: exact size, known type, zero padding, microseconds in 0..999999, the
// seconds within what a timeval holds and, for a step, not before the
// epoch; CLOCK_OPEN_TRACE carries no time. Returns 1, or 0 with *error set
// to the errno a refusal answers with (EINVAL).
int clock_request_read(const uint8_t *bytes, size_t length, clock_request *out, int *error);

// Reads a received answer to a request of type `type`. Returns 1, or 0
// when its size, type or fields are wrong.
int clock_reply_read(const uint8_t *bytes, size_t length, uint32_t type, clock_reply *out);
