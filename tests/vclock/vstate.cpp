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

// Offset in force at mono_ns.
int64_t vclock_offset_ns(const vclock_state *st, int64_t mono_ns)
{
    return st->offset_ns + vclock_slewed_ns(st, mono_ns);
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
    st->offset_ns += done;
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
