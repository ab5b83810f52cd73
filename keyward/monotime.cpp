// CLOCK_MONOTONIC, which wall-clock changes do not move.
#include "monotime.h"

#include <time.h>

int64_t monotime_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
