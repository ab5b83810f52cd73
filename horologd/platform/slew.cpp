// The fast slew of the clock through the kernel's tick.
#include "slew.h"

#include <cerrno>

// Frequency units (2^-16 ppm) that one microsecond more per tick makes
// (100 ppm).
static constexpr int64_t FREQ_PER_TICK_US = 100 * 65536;
// A rate (frequency units) held for this many nanoseconds moves the clock by
// the rate's value in nanoseconds.
static constexpr int64_t RATE_DIVISOR = 65536 * int64_t{1000000};
// Nanoseconds that one microsecond of tick moves the clock by in
// SLEW_MIN_NS.
static constexpr int64_t NS_PER_TICK_US = SLEW_MIN_NS / 10000;

// a * b / c in 128 bits, truncated toward zero.
static int64_t mul_div(int64_t a, int64_t b, int64_t c)
{
    return static_cast<int64_t>(static_cast<__int128>(a) * b / c);
}

// What the running slew moved the clock by now_ns.
static int64_t applied_ns(const slew_state *s, int64_t now_ns)
{
    if (now_ns <= s->start_ns)
        return 0;
    return mul_div(now_ns - s->start_ns, s->rate, RATE_DIVISOR);
}

// A time value of whole microseconds, normalised: a negative amount carries
// its sign in the seconds.
static timeval to_timeval(int64_t us)
{
    int64_t sec = us / 1000000;
    int64_t usec = us % 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec--;
    }
    return {static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
}

// Nanoseconds rounded to the nearest microsecond, halves away from zero.
static int64_t round_us(int64_t ns)
{
    return ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
}

// Hands a remainder to the gradual adjustment, unless it is under half a
// microsecond (adjtime's unit).
static int leave_gradual(const slew_kernel *k, int64_t remainder_ns)
{
    int64_t us = round_us(remainder_ns);
    if (us == 0)
        return 0;
    timeval delta = to_timeval(us);
    return k->gradual(&delta, nullptr);
}

// The whole microseconds of tick beyond the nominal one that slew size_ns
// (above 0) in at most SLEW_MIN_NS, or at the top rate.
static int64_t tick_steps(int64_t size_ns)
{
    int64_t steps = (size_ns + NS_PER_TICK_US - 1) / NS_PER_TICK_US;
    return steps < SLEW_TICK_STEPS_MAX ? steps : SLEW_TICK_STEPS_MAX;
}

int slew_start(slew_state *s, const slew_kernel *k, int64_t now_ns, int64_t delta_ns, int64_t *old_ns)
{
    if (delta_ns >= (SLEW_MAX_SEC + 1) * 1000000000 || delta_ns <= -(SLEW_MAX_SEC + 1) * 1000000000) {
        errno = EINVAL;
        return -1;
    }
    // The gradual adjustment outstanding is replaced, as adjtime replaces
    // it. A correction of nothing is handed to it as such (it ends it, and
    // is refused where adjtime is); another ends it only when it has
    // something left.
    timeval zero = {0, 0}, old = {0, 0};
    if (k->gradual(delta_ns == 0 ? &zero : nullptr, &old) < 0)
        return -1;
    if (delta_ns != 0 && (old.tv_sec != 0 || old.tv_usec != 0) && k->gradual(&zero, nullptr) < 0)
        return -1;
    int64_t left = (int64_t{old.tv_sec} * 1000000 + old.tv_usec) * 1000;
    if (s->running)
        left += s->amount_ns - applied_ns(s, now_ns);
    if (old_ns)
        *old_ns = left;

    if (delta_ns == 0) {
        if (s->running && k->set_tick(SLEW_TICK_NOMINAL) < 0)
            return -1;
        s->running = 0;
        return 0;
    }

    // The rate first, whole microseconds of tick; then the span that rate
    // needs to move the clock by delta_ns exactly.
    int64_t steps = tick_steps(delta_ns < 0 ? -delta_ns : delta_ns);
    if (delta_ns < 0)
        steps = -steps;
    if (k->set_tick(static_cast<long>(SLEW_TICK_NOMINAL + steps)) < 0)
        return -1;
    s->running = 1;
    s->rate = steps * FREQ_PER_TICK_US;
    s->amount_ns = delta_ns;
    s->start_ns = now_ns;
    s->end_ns = now_ns + mul_div(delta_ns, RATE_DIVISOR, s->rate);
    return 0;
}

int64_t slew_deadline(const slew_state *s)
{
    return s->running ? s->end_ns : -1;
}

int64_t slew_remaining_ns(const slew_state *s, int64_t now_ns)
{
    return s->running ? s->amount_ns - applied_ns(s, now_ns) : 0;
}

int slew_serve(slew_state *s, const slew_kernel *k, int64_t now_ns)
{
    if (!s->running || now_ns < s->end_ns)
        return 0;
    return slew_finish(s, k, now_ns);
}

int slew_finish(slew_state *s, const slew_kernel *k, int64_t now_ns)
{
    if (!s->running)
        return 0;
    int64_t left = s->amount_ns - applied_ns(s, now_ns);
    if (k->set_tick(SLEW_TICK_NOMINAL) < 0)
        return -1;
    s->running = 0;
    return leave_gradual(k, left);
}

int slew_cancel(slew_state *s, const slew_kernel *k)
{
    if (!s->running)
        return 0;
    if (k->set_tick(SLEW_TICK_NOMINAL) < 0)
        return -1;
    s->running = 0;
    return 0;
}

int slew_reset_left_tick(const slew_kernel *k, long *found)
{
    if (k->read_tick(found) < 0)
        return -1;
    if (*found == SLEW_TICK_NOMINAL)
        return 0;
    return k->set_tick(SLEW_TICK_NOMINAL) < 0 ? -1 : 1;
}
