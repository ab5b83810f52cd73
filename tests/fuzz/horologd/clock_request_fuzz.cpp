// Fuzz target: the clock process's reader of a request from the network
// process. Whatever the bytes, it reads only them, and what it accepts is
// of a known type with its fields in range.
#include "clockmsg.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    clock_request rq;
    int error = 0;
    if (clock_request_read(data, size, &rq, &error)) {
        if (error != 0 || rq.type < CLOCK_SLEW || rq.type > CLOCK_OPEN_TRACE || rq.usec < 0 || rq.usec > 999999)
            std::abort();
        if ((rq.type == CLOCK_STEP || rq.type == CLOCK_STEP_DATED) && rq.sec < 0)
            std::abort();
    } else if (error == 0) {
        std::abort();
    }
    clock_reply reply;
    clock_reply_read(data, size, CLOCK_SLEW, &reply);
    return 0;
}
