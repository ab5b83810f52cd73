// Clock correction: the orders a master sends its slaves at the end of a
// round, the slewing or stepping of the local clock, and the ageing of a
// queued message's time.
#pragma once

#include "hosttable.h"
#include "packet.h"

#include <sys/time.h>

// Damping of small local corrections, 0..5; starts at 0 (correct.cpp).
extern int smoothing_shift;

// Orders every measured slave onto network time (ADJTIME by the
// correction minus its delta, or SETTIME for a new slave or an error of 10 s
// or more), purges slaves that fail MISS_LIMIT times, and then moves the
// local clock by `correction_ms` (network time minus own clock). Returns
// what adjust_clock returned.
int correct(int32_t correction_ms);

// Moves the local clock by a normalised correction: slews it with adjtime,
// damping corrections below one clock tick, or steps it when the seconds
// field lies outside -9..9. A zero correction slews by zero, which ends a
// slew still running from an earlier correction. Returns 0, or -1 after
// logging the failed slew or step.
int adjust_clock(const timeval *correction);

// Adds to a received time the time between its message's reception
// (recv_time) and `now`, normalised.
void age_message_time(tsp_time *time, const timeval *recv_time, const timeval *now);
