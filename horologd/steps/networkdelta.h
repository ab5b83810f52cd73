// Network delta: where the network's time lies relative to this master's
// clock, as a robust weighted median of the trusted measured clocks.
#pragma once

#include <cstdint>

// The correction in milliseconds (network time minus own clock) computed
// from the host table's last measurements, the own clock counting as 0.
// Returns 0 when no trusted slave has a usable measurement.
int32_t network_delta();

// Iterative weighted median of `count` values starting from `guess`.
// `spacing` (the typical spacing of values near the median) is read and
// updated in place; the search stops once the bracket around the median is
// narrower than `good_enough` milliseconds. Returns the estimate truncated
// toward zero. Completes the trace line network_delta began.
int32_t median(float guess, float *spacing, const int32_t *values, int count, unsigned good_enough);
