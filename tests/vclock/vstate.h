// The state of one lab host's virtual clock and the arithmetic of stepping
// and slewing it. Pure functions of the record and the times handed in, so
// the shim, the ICMP responder and the unit tests share one definition.
#pragma once

#include <cstdint>

// A host's clock: virtual time = real time + offset_ns + the part of
// pending_ns slewed in since since_ns (CLOCK_MONOTONIC, nanoseconds).
struct vclock_state {
    int64_t offset_ns;   // offset already in force
    int64_t pending_ns;  // outstanding slew, as it stood at since_ns
    int64_t since_ns;    // monotonic time at which pending_ns was last settled
};

// Linux slews an adjtime adjustment at 500 microseconds per second: one
// nanosecond of correction per SLEW_DIVISOR nanoseconds of elapsed time.
constexpr int64_t SLEW_DIVISOR = 2000;

// adjtime accepts adjustments of at most this many whole seconds either way,
// as the C library does.
constexpr int64_t ADJTIME_MAX_SEC = 2147483647 / 1000000 - 2;

// Times the clock may be set to, in seconds since the epoch: the kernel
// refuses negative ones and those within 30 years of where its nanosecond
// clock would overflow.
constexpr int64_t STEP_SEC_MAX = 9223372036 - 946080000;

constexpr int64_t NS_PER_SEC = 1000000000;
constexpr int64_t MS_PER_DAY = 86400000;

// The part of the outstanding slew applied between since_ns and mono_ns,
// signed like pending_ns and never larger than it; 0 for a clock read
// "before" since_ns.
int64_t vclock_slewed_ns(const vclock_state *st, int64_t mono_ns);

// The offset of the virtual clock from the real clock at mono_ns, slew
// progress included.
int64_t vclock_offset_ns(const vclock_state *st, int64_t mono_ns);

// The slew still outstanding at mono_ns.
int64_t vclock_remaining_ns(const vclock_state *st, int64_t mono_ns);

// Folds the slew applied up to mono_ns into offset_ns and restarts the
// outstanding remainder from mono_ns; the virtual time is unchanged.
void vclock_settle(vclock_state *st, int64_t mono_ns);

// Sets the virtual clock so that it reads target_ns (nanoseconds since the
// epoch) at real time real_ns. Like a kernel clock step, it cancels any
// outstanding slew.
void vclock_step_to(vclock_state *st, int64_t mono_ns, int64_t real_ns, int64_t target_ns);

// Moves the virtual clock by delta_ns at once, cancelling any outstanding slew.
void vclock_step_by(vclock_state *st, int64_t mono_ns, int64_t delta_ns);

// Starts slewing by delta_ns from mono_ns on, replacing whatever was still
// outstanding; *old_ns (when not null) receives that outstanding remainder.
void vclock_slew(vclock_state *st, int64_t mono_ns, int64_t delta_ns, int64_t *old_ns);

// Milliseconds since midnight UT of a time in nanoseconds since the epoch,
// the unit of ICMP timestamps; times before the epoch count back from the
// previous midnight.
uint32_t vclock_ms_since_midnight(int64_t epoch_ns);
