// Time values and milliseconds.
#include "timeval.h"

#include <cstdlib>

void ms_to_timeval(timeval *result, int32_t ms)
{
    // Widened before negation, since the smallest int32_t has no positive counterpart in 32 bits.
    int64_t magnitude = ms < 0 ? -static_cast<int64_t>(ms) : ms;
    int64_t x = (magnitude + 3) / 5 * 5;
    if (ms < 0)
        x = -x;
    int64_t sec = x / 1000;
    int64_t usec = (x - sec * 1000) * 1000;
    // Division truncates toward zero, so a negative x can leave usec negative; borrowing one
    // second repairs it. For -7 ms, x is -10 and the result is (-1, 990000).
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    result->tv_sec = static_cast<time_t>(sec);
    result->tv_usec = static_cast<suseconds_t>(usec);
}

int64_t timeval_to_ms64(const timeval *tv)
{
    // With microseconds never negative, adding 500 rounds upward even below zero: (-1, 999500)
    // gives 0.
    return static_cast<int64_t>(tv->tv_sec) * 1000 + (static_cast<int64_t>(tv->tv_usec) + 500) / 1000;
}

int32_t timeval_to_ms(const timeval *tv)
{
    return static_cast<int32_t>(timeval_to_ms64(tv));
}

// Brings the microseconds back into 0..999999 after one addition or
// subtraction of normalised values.
static void normalise(timeval *t)
{
    // One step suffices: normalised inputs add up to at most 1999998 and differ by no less than
    // -999999.
    if (t->tv_usec > 999999) {
        t->tv_usec -= 1000000;
        t->tv_sec += 1;
    }
    if (t->tv_usec < 0) {
        t->tv_usec += 1000000;
        t->tv_sec -= 1;
    }
}

void timeval_add(timeval *a, const timeval *b)
{
    a->tv_sec += b->tv_sec;
    a->tv_usec += b->tv_usec;
    normalise(a);
}

void timeval_sub(timeval *result, const timeval *a, const timeval *b)
{
    timeval r;
    r.tv_sec = a->tv_sec - b->tv_sec;
    r.tv_usec = a->tv_usec - b->tv_usec;
    normalise(&r);
    *result = r;
}
