// The state of one lab host's virtual clock and the arithmetic of stepping
// and slewing it. Pure functions of the record and the times handed in, so
// the shim, the ICMP responder and the unit tests share one definition.
#pragma once

#include <cstdint>

// The kernel clock's nominal tick length (microseconds per tick of the
// clock-adjustment interface, 100 ticks a second) and the range a tick
// change may take (10 % either way).
constexpr int64_t TICK_US_NOMINAL = 10000;
constexpr int64_t TICK_US_MIN = 9000;
constexpr int64_t TICK_US_MAX = 11000;

// The frequency offset of the clock-adjustment interface is in units of
// 2^-16 parts per million, at most 500 ppm either way.
constexpr int64_t FREQ_PER_PPM = 65536;
constexpr int64_t FREQ_MAX = 500 * FREQ_PER_PPM;

// A rate (freq units) applied for this many nanoseconds moves the clock by
// the rate's value in nanoseconds: 2^16 units a ppm, 10^6 ppm a unit rate.
constexpr int64_t RATE_DIVISOR = FREQ_PER_PPM * 1000000;

// A host's clock: virtual time = real time + offset_ns + the part of
// pending_ns slewed in since since_ns + what the clock's rate (tick and
// frequency) gained since since_ns (CLOCK_MONOTONIC, nanoseconds).
struct vclock_state {
    int64_t offset_ns;                     // offset already in force
    int64_t pending_ns;                    // outstanding slew, as it stood at since_ns
    int64_t since_ns;                      // monotonic time at which the record was last settled
    int64_t tick_us = TICK_US_NOMINAL;     // tick length set through the adjustment interface
    int64_t freq = 0;                      // frequency offset, 2^-16 ppm
    int64_t slew_base = 0;                 // rate a frequency slew left, freq units
    int64_t slew_start_ns = -1;            // monotonic start of that slew, -1 when none runs
};

// One adjustment the clock was given: an adjtime amount when it was handed
// over, or what a frequency slew (the span the rate spent away from where it
// started) moved the clock, once the rate returned or changed again.
struct vclock_event {
    int frequency;     // 0: adjtime, 1: frequency slew
    int64_t amount_ns;
    int64_t start_ns;  // monotonic
    int64_t end_ns;    // monotonic; the start for an adjtime amount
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

// The clock's rate in freq units: the tick's departure from nominal (one
// microsecond a tick is 100 ppm) plus the frequency offset.
int64_t vclock_rate(const vclock_state *st);

// What the clock's rate gained between since_ns and mono_ns (0 before it).
int64_t vclock_rate_gain_ns(const vclock_state *st, int64_t mono_ns);

// Sets tick and frequency at mono_ns (the record is settled first). A
// frequency slew that was running ends with this change, and *ev (when not
// null) receives it: returns 1 then, else 0. A new rate other than the one
// the ended slew started from begins a new slew.
int vclock_set_rate(vclock_state *st, int64_t mono_ns, int64_t tick_us, int64_t freq, vclock_event *ev);

// The part of the outstanding slew applied between since_ns and mono_ns,
// signed like pending_ns and never larger than it; 0 for a clock read
// "before" since_ns.
int64_t vclock_slewed_ns(const vclock_state *st, int64_t mono_ns);

// The offset of the virtual clock from the real clock at mono_ns, slew
// progress and the rate's gain included.
int64_t vclock_offset_ns(const vclock_state *st, int64_t mono_ns);

// The slew still outstanding at mono_ns.
int64_t vclock_remaining_ns(const vclock_state *st, int64_t mono_ns);

// Folds the slew applied and the rate's gain up to mono_ns into offset_ns and
// restarts the outstanding remainder from mono_ns; the virtual time is
// unchanged.
void vclock_settle(vclock_state *st, int64_t mono_ns);

// Sets the virtual clock so that it reads target_ns (nanoseconds since the
// epoch) at real time real_ns. Like a kernel clock step, it cancels any
// outstanding slew and keeps the rate.
void vclock_step_to(vclock_state *st, int64_t mono_ns, int64_t real_ns, int64_t target_ns);

// Moves the virtual clock by delta_ns at once, cancelling any outstanding
// slew and keeping the rate.
void vclock_step_by(vclock_state *st, int64_t mono_ns, int64_t delta_ns);

// Starts slewing by delta_ns from mono_ns on, replacing whatever was still
// outstanding; *old_ns (when not null) receives that outstanding remainder.
void vclock_slew(vclock_state *st, int64_t mono_ns, int64_t delta_ns, int64_t *old_ns);

// Milliseconds since midnight UT of a time in nanoseconds since the epoch,
// the unit of ICMP timestamps; times before the epoch count back from the
// previous midnight.
uint32_t vclock_ms_since_midnight(int64_t epoch_ns);
