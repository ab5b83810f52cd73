// Time values (seconds and microseconds normalised to 0..999999, negative
// values carried by the seconds) and their conversions to milliseconds.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Rounds ms to a multiple of 5 ms (a remainder of 2 or more rounds away from
// zero) and stores it normalised in *result: -1500 gives (-2, 500000).
void ms_to_timeval(timeval *result, int32_t ms);

// Milliseconds of a normalised value, microseconds rounded half up; held
// in 64 bits, so nothing wraps.
int64_t timeval_to_ms64(const timeval *tv);

// Milliseconds of a normalised value as timeval_to_ms64, for a value known
// to lie within what 32 bits hold (the caller checks with timeval_to_ms64).
int32_t timeval_to_ms(const timeval *tv);

// *a += *b, normalised.
void timeval_add(timeval *a, const timeval *b);

// *result = *a - *b, normalised; result may be a or b.
void timeval_sub(timeval *result, const timeval *a, const timeval *b);
