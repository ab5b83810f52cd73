// Stepping and slewing a virtual clock record.
#include "vstate.h"

// Slew applied since since_ns: 1 ns per SLEW_DIVISOR ns elapsed, capped at
// the outstanding amount.
int64_t vclock_slewed_ns(const vclock_state *st, int64_t mono_ns)
{
    if (st->pending_ns == 0 || mono_ns <= st->since_ns)
        return 0;
    int64_t done = (mono_ns - st->since_ns) / SLEW_DIVISOR;
    if (st->pending_ns > 0)
        return done < st->pending_ns ? done : st->pending_ns;
    return done < -st->pending_ns ? -done : st->pending_ns;
}

// A tick of one microsecond more is 100 ppm faster.
int64_t vclock_rate(const vclock_state *st)
{
    return (st->tick_us - TICK_US_NOMINAL) * 100 * FREQ_PER_PPM + st->freq;
}

// elapsed x rate overflows 64 bits beyond a few minutes at a tenth fast, so
// the product is taken in 128 bits; the quotient is truncated toward zero.
int64_t vclock_rate_gain_ns(const vclock_state *st, int64_t mono_ns)
{
    if (mono_ns <= st->since_ns)
        return 0;
    __int128 gain = static_cast<__int128>(mono_ns - st->since_ns) * vclock_rate(st);
    return static_cast<int64_t>(gain / RATE_DIVISOR);
}

// What a slew running at rate - base since start moved the clock by mono_ns.
static int64_t slew_gain_ns(int64_t rate, int64_t base, int64_t start_ns, int64_t mono_ns)
{
    if (mono_ns <= start_ns)
        return 0;
    __int128 gain = static_cast<__int128>(mono_ns - start_ns) * (rate - base);
    return static_cast<int64_t>(gain / RATE_DIVISOR);
}

// The rate changes only at a settled point, so one rate holds from since_ns.
int vclock_set_rate(vclock_state *st, int64_t mono_ns, int64_t tick_us, int64_t freq, vclock_event *ev)
{
    vclock_settle(st, mono_ns);
    int64_t old_rate = vclock_rate(st);
    int64_t base = st->slew_start_ns >= 0 ? st->slew_base : old_rate;
    int ended = 0;
    if (st->slew_start_ns >= 0) {
        int64_t at = mono_ns > st->slew_start_ns ? mono_ns : st->slew_start_ns;
        if (ev) {
            ev->frequency = 1;
            ev->amount_ns = slew_gain_ns(old_rate, base, st->slew_start_ns, at);
            ev->start_ns = st->slew_start_ns;
            ev->end_ns = at;
        }
        ended = 1;
        st->slew_start_ns = -1;
    }
    st->tick_us = tick_us;
    st->freq = freq;
    if (vclock_rate(st) != base) {
        st->slew_base = base;
        st->slew_start_ns = mono_ns > st->since_ns ? mono_ns : st->since_ns;
    } else {
        st->slew_base = 0;
    }
    return ended;
}

// Offset in force at mono_ns.
int64_t vclock_offset_ns(const vclock_state *st, int64_t mono_ns)
{
    return st->offset_ns + vclock_slewed_ns(st, mono_ns) + vclock_rate_gain_ns(st, mono_ns);
}

// Outstanding slew at mono_ns.
int64_t vclock_remaining_ns(const vclock_state *st, int64_t mono_ns)
{
    return st->pending_ns - vclock_slewed_ns(st, mono_ns);
}

// Moves the applied slew into the offset so that the record describes the
// same clock from mono_ns on.
void vclock_settle(vclock_state *st, int64_t mono_ns)
{
    int64_t done = vclock_slewed_ns(st, mono_ns);
    st->offset_ns += done + vclock_rate_gain_ns(st, mono_ns);
    st->pending_ns -= done;
    if (mono_ns > st->since_ns)
        st->since_ns = mono_ns;
}

// A step to an absolute time ends any slew, as settimeofday does.
void vclock_step_to(vclock_state *st, int64_t mono_ns, int64_t real_ns, int64_t target_ns)
{
    vclock_settle(st, mono_ns);
    st->offset_ns = target_ns - real_ns;
    st->pending_ns = 0;
}

// A relative step; the slew applied so far is kept, the rest dropped.
void vclock_step_by(vclock_state *st, int64_t mono_ns, int64_t delta_ns)
{
    vclock_settle(st, mono_ns);
    st->offset_ns += delta_ns;
    st->pending_ns = 0;
}

// A new adjtime adjustment replaces the outstanding one, which is reported.
void vclock_slew(vclock_state *st, int64_t mono_ns, int64_t delta_ns, int64_t *old_ns)
{
    vclock_settle(st, mono_ns);
    if (old_ns)
        *old_ns = st->pending_ns;
    st->pending_ns = delta_ns;
    st->since_ns = mono_ns;
}

// Floor division keeps times before the epoch (or before midnight of the
// first day) in 0 .. MS_PER_DAY - 1.
uint32_t vclock_ms_since_midnight(int64_t epoch_ns)
{
    int64_t ms = epoch_ns / 1000000;
    if (epoch_ns % 1000000 < 0)
        ms -= 1;
    int64_t r = ms % MS_PER_DAY;
    if (r < 0)
        r += MS_PER_DAY;
    return static_cast<uint32_t>(r);
}
