// The agent's one reader of time: a monotonic clock in milliseconds, which deadlines
// (key lifetimes, the unlock delay, the confirmation time-out) are measured on.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary fixed point; never goes back.
int64_t monotime_ms();
