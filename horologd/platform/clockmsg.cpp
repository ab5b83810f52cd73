// The fixed-size records between the network process and the clock process.
#include "clockmsg.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>

// The seconds a time_t holds (the same as int64_t on 64-bit hosts).
static constexpr int64_t TIME_MAX = std::numeric_limits<time_t>::max();
static constexpr int64_t TIME_MIN = std::numeric_limits<time_t>::min();

// EINVAL is set up front so that each early return reports it; *out is written only once all
// checks have passed.
int clock_request_read(const uint8_t *bytes, size_t length, clock_request *out, int *error)
{
    *error = EINVAL;
    if (length != sizeof(clock_request))
        return 0;
    clock_request r;
    std::memcpy(&r, bytes, sizeof r);
    if (r.unused != 0)
        return 0;
    switch (r.type) {
    case CLOCK_SLEW: break;
    case CLOCK_STEP:
    case CLOCK_STEP_DATED:
        // A step refuses negative seconds, but a slew back by half a second arrives as sec -1,
        // usec 500000 and passes.
        if (r.sec < 0)
            return 0;
        break;
    case CLOCK_OPEN_TRACE:
        if (r.sec != 0 || r.usec != 0)
            return 0;
        break;
    default: return 0;
    }
    // With a 64-bit time_t the bounds on sec refuse nothing; with a narrower one they stop values
    // that a cast to time_t would change.
    if (r.usec < 0 || r.usec > 999999 || r.sec < TIME_MIN || r.sec > TIME_MAX)
        return 0;
    *out = r;
    *error = 0;
    return 1;
}

int clock_reply_read(const uint8_t *bytes, size_t length, uint32_t type, clock_reply *out)
{
    if (length != sizeof(clock_reply))
        return 0;
    clock_reply r;
    std::memcpy(&r, bytes, sizeof r);
    // The answer must echo the request's type; ask_clock_process ends its process when this
    // returns 0.
    if (r.type != type || r.unused != 0 || (r.result != 0 && r.result != -1))
        return 0;
    if (r.usec < 0 || r.usec > 999999)
        return 0;
    *out = r;
    return 1;
}
