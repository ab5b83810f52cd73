// The fast slew: a clock correction applied by running the kernel clock
// fast or slow through its tick alone, whole microseconds of it (100 ppm
// each), at the rate a correction needs to end in a second, up to
// SLEW_MAX_PPM, rounded up to the next whole microsecond; the slew lasts as
// long as that rate takes to move the clock by the correction exactly. Then
// the tick goes back to its nominal SLEW_TICK_NOMINAL. The tick rather than
// the kernel's own offset correction: that one takes at most half a second,
// closes it exponentially and moves the frequency as it goes, while a tick
// reaches 10 % either way and ends exactly when asked. The frequency is
// never touched, so a slew that cannot end (its process killed) leaves
// nothing but a tick away from the nominal one, which the next start
// resets. The clock runs at 1 - SLEW_MAX_PPM at its slowest, so it never
// goes backwards.
//
// Driven by handed-in time (a monotonic clock that the slew itself does not
// bend, in nanoseconds) and a table of kernel calls, so that tests run it on
// fake time and a fake kernel.
#pragma once

#include <cstdint>
#include <sys/time.h>

// The fastest a correction is slewed: 1/12 of the elapsed time.
constexpr int64_t SLEW_MAX_PPM = 83333;
// The time a correction under SLEW_MAX_PPM of it is slewed in at most.
constexpr int64_t SLEW_MIN_NS = 1000000000;
// The largest correction taken, whole seconds either way: what adjtime takes.
constexpr int64_t SLEW_MAX_SEC = 2147483647 / 1000000 - 2;

// Kernel tick length in microseconds at 100 ticks a second, and the most a
// slew moves it either way: 833 us, 83 300 ppm.
constexpr long SLEW_TICK_NOMINAL = 10000;
constexpr long SLEW_TICK_STEPS_MAX = SLEW_MAX_PPM / 100;

// The kernel calls the slew makes; each returns 0, or -1 with errno set.
struct slew_kernel {
    // Reads the clock's tick.
    int (*read_tick)(long *tick);
    // Sets it, and nothing else.
    int (*set_tick)(long tick);
    // The gradual adjustment: replaces the outstanding amount by *delta
    // (only reads it when delta is null) and reports the replaced one in
    // *old when not null (both fields signed), as adjtime.
    int (*gradual)(const timeval *delta, timeval *old);
};

// A slew: the correction, the rate it runs at beyond the nominal one and
// when it started and ends.
struct slew_state {
    int running;
    int64_t rate;        // frequency units (2^-16 ppm) beyond the nominal rate, as set
    int64_t amount_ns;   // the correction
    int64_t start_ns;
    int64_t end_ns;      // its deadline
};

// Starts slewing by delta_ns at now_ns, replacing what a slew still had to
// do and any gradual adjustment outstanding; *old_ns (when not null)
// receives what they left, as adjtime reports it. A delta of 0 only ends
// them. Returns 0, or -1 with errno set when the kernel refuses or the
// delta is beyond SLEW_MAX_SEC and its fraction (EINVAL, as adjtime); the
// slew then stands as it was.
int slew_start(slew_state *s, const slew_kernel *k, int64_t now_ns, int64_t delta_ns, int64_t *old_ns);

// The deadline of the running slew, or -1 when none runs.
int64_t slew_deadline(const slew_state *s);

// What the running slew has still to move the clock at now_ns (0 when none
// runs).
int64_t slew_remaining_ns(const slew_state *s, int64_t now_ns);

// Ends the slew once now_ns has reached its deadline: the tick goes back to
// the nominal one, and what a late end moved too far (or an early one too
// little) goes to the gradual adjustment. Returns 0 (also when nothing was
// due), or -1 with errno set when the kernel refused.
int slew_serve(slew_state *s, const slew_kernel *k, int64_t now_ns);

// Ends a running slew at once, for a process about to exit: the tick goes
// back to the nominal one and the remainder is left to the gradual
// adjustment. Returns 0, or -1 with errno set. Safe in a signal handler when
// the kernel calls are.
int slew_finish(slew_state *s, const slew_kernel *k, int64_t now_ns);

// Ends a running slew and drops its remainder, for a clock step (which ends
// the gradual adjustment itself). Returns 0, or -1 with errno set.
int slew_cancel(slew_state *s, const slew_kernel *k);

// Puts back a tick that a slew of an earlier process left (the process was
// killed or crashed before it could end it): a tick other than
// SLEW_TICK_NOMINAL is taken for one, as a slew sets no other. Stores the
// tick found in *found. Returns 1 when it was reset, 0 when it was nominal,
// or -1 with errno set when the kernel refused.
int slew_reset_left_tick(const slew_kernel *k, long *found);
