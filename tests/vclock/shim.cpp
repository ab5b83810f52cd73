// libvclock.so: preloaded into every program of a lab host, it gives the
// host its own clock. Reading the time of day returns the real time plus the
// host's offset; stepping the clock moves the offset; adjtime slews it at the
// kernel's rate; the clock-adjustment call's tick and frequency make it run
// fast or slow. The state is the file named by VCLOCK_STATE (statefile.h).
// Every adjustment (an adjtime amount, a frequency slew once it ends) is
// appended as one line to the file named by VCLOCK_EVENTS, when set.
// None of these calls ever reaches the kernel's clock-setting interfaces.
// Without VCLOCK_STATE the clock reads as the real one and every attempt to
// set it fails with EPERM. With VCLOCK_STEP_FAILS set (to anything but
// empty) every step of the clock fails with EPERM, as without the privilege
// to set it, while slews still work.
//
// The library is built without sanitizers so that it can be preloaded into
// sanitized and plain programs alike; a sanitized program then needs
// ASAN_OPTIONS=verify_asan_link_order=0 (the lab's vclock.wrap sets it).
#include "statefile.h"
#include "vstate.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// The host's state file, or null when the program runs without one.
static const char *state_path()
{
    const char *p = getenv("VCLOCK_STATE");
    return p && *p ? p : nullptr;
}

// The host's event file, or null when adjustments go unrecorded.
static const char *events_path()
{
    const char *p = getenv("VCLOCK_EVENTS");
    return p && *p ? p : nullptr;
}

// Records one adjustment; a file that cannot be written loses the line only.
static void record_event(const vclock_event *ev)
{
    const char *path = events_path();
    if (path)
        vclock_event_append(path, ev);
}

// The offset in force now; 0 when the host has no readable state file.
static int64_t current_offset()
{
    const char *path = state_path();
    int64_t off = 0;
    if (!path || vclock_current_offset(path, &off) != 0)
        return 0;
    return off;
}

// Real time of clock clk plus the host's offset, as a timespec; returns 0, or
// -1 with errno set when the real clock cannot be read.
static int virtual_timespec(clockid_t clk, struct timespec *ts)
{
    struct timespec real;
    if (syscall(SYS_clock_gettime, clk, &real) != 0)
        return -1;
    int64_t ns = static_cast<int64_t>(real.tv_sec) * NS_PER_SEC + real.tv_nsec + current_offset();
    int64_t sec = ns / NS_PER_SEC;
    int64_t rem = ns % NS_PER_SEC;
    if (rem < 0) {
        rem += NS_PER_SEC;
        sec -= 1;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(rem);
    return 0;
}

// Clocks that follow the time of day and so carry the host's offset.
static int is_wall_clock(clockid_t clk)
{
    return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE || clk == CLOCK_TAI || clk == CLOCK_REALTIME_ALARM;
}

// Applies change to the host's state file; returns 0, or -1 with errno set
// (EPERM when the program runs without a state file).
static int change_state(int (*change)(vclock_state *, int64_t, void *), void *arg)
{
    const char *path = state_path();
    if (!path) {
        errno = EPERM;
        return -1;
    }
    int r = vclock_state_update(path, change, arg);
    if (r != 0) {
        errno = -r;
        return -1;
    }
    return 0;
}

// 1 when the program runs with the failure switch of clock steps on: the
// step then fails with EPERM.
static int step_fails()
{
    const char *v = getenv("VCLOCK_STEP_FAILS");
    if (!v || !*v)
        return 0;
    errno = EPERM;
    return 1;
}

// Step to the absolute time *arg (nanoseconds since the epoch).
static int do_step_to(vclock_state *st, int64_t mono_ns, void *arg)
{
    vclock_step_to(st, mono_ns, vclock_real_ns(CLOCK_REALTIME), *static_cast<int64_t *>(arg));
    return 0;
}

// Step by *arg nanoseconds.
static int do_step_by(vclock_state *st, int64_t mono_ns, void *arg)
{
    vclock_step_by(st, mono_ns, *static_cast<int64_t *>(arg));
    return 0;
}

// A slew request: a new adjustment (when set) and the outstanding one handed back.
struct slew_request {
    int set;
    int64_t delta_ns;
    int64_t old_ns;
};

// Starts a slew, or only reports the outstanding one.
static int do_slew(vclock_state *st, int64_t mono_ns, void *arg)
{
    slew_request *rq = static_cast<slew_request *>(arg);
    if (rq->set) {
        vclock_slew(st, mono_ns, rq->delta_ns, &rq->old_ns);
        vclock_event ev = {0, rq->delta_ns, mono_ns, mono_ns};
        record_event(&ev);
    } else {
        rq->old_ns = vclock_remaining_ns(st, mono_ns);
        return 1;  // nothing to write back
    }
    return 0;
}

// A change of tick, frequency or both; the fields not asked for keep their values.
struct rate_request {
    unsigned modes;
    int64_t tick_us;
    int64_t freq;
};

// Sets the rate; a frequency slew it ends is recorded.
static int do_rate(vclock_state *st, int64_t mono_ns, void *arg)
{
    const rate_request *rq = static_cast<const rate_request *>(arg);
    int64_t tick = (rq->modes & ADJ_TICK) ? rq->tick_us : st->tick_us;
    int64_t freq = (rq->modes & ADJ_FREQUENCY) ? rq->freq : st->freq;
    vclock_event ev;
    if (vclock_set_rate(st, mono_ns, tick, freq, &ev))
        record_event(&ev);
    return 0;
}

// Runs a slew request; returns 0 or -1 with errno set.
static int run_slew(slew_request *rq)
{
    const char *path = state_path();
    if (!path) {
        errno = EPERM;
        return -1;
    }
    int r = vclock_state_update(path, do_slew, rq);
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return 0;
}

SHIM_EXPORT int clock_gettime(clockid_t clk, struct timespec *ts)
{
    if (is_wall_clock(clk))
        return virtual_timespec(clk, ts);
    return static_cast<int>(syscall(SYS_clock_gettime, clk, ts));
}

// The C library declares tv never null, yet the kernel accepts a null one:
// a volatile copy keeps the test from being optimised away.
SHIM_EXPORT int gettimeofday(struct timeval *tv_arg, void *tz)
{
    struct timeval *volatile tv = tv_arg;
    if (tz && syscall(SYS_gettimeofday, nullptr, tz) != 0)
        return -1;
    if (!tv)
        return 0;
    struct timespec ts;
    if (virtual_timespec(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

SHIM_EXPORT time_t time(time_t *t)
{
    struct timespec ts;
    if (virtual_timespec(CLOCK_REALTIME, &ts) != 0)
        return static_cast<time_t>(-1);
    if (t)
        *t = ts.tv_sec;
    return ts.tv_sec;
}

SHIM_EXPORT int timespec_get(struct timespec *ts, int base)
{
    if (base != TIME_UTC || virtual_timespec(CLOCK_REALTIME, ts) != 0)
        return 0;
    return base;
}

// The time-zone argument would set the kernel's time zone; it is ignored,
// never passed on.
SHIM_EXPORT int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    (void)tz;
    if (!tv)
        return 0;
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0 || tv->tv_sec >= STEP_SEC_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (step_fails())
        return -1;
    int64_t target = static_cast<int64_t>(tv->tv_sec) * NS_PER_SEC + tv->tv_usec * 1000;
    return change_state(do_step_to, &target);
}

SHIM_EXPORT int clock_settime(clockid_t clk, const struct timespec *ts)
{
    if (clk != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= NS_PER_SEC || ts->tv_sec < 0 ||
        ts->tv_sec >= STEP_SEC_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (step_fails())
        return -1;
    int64_t target = static_cast<int64_t>(ts->tv_sec) * NS_PER_SEC + ts->tv_nsec;
    return change_state(do_step_to, &target);
}

// The outstanding adjustment in microseconds as the C library reports it:
// both fields carry the sign, as division and remainder leave them.
static void fill_olddelta(struct timeval *old, int64_t old_ns)
{
    int64_t us = old_ns / 1000;
    old->tv_sec = static_cast<time_t>(us / 1000000);
    old->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

SHIM_EXPORT int adjtime(const struct timeval *delta, struct timeval *olddelta)
{
    slew_request rq = {0, 0, 0};
    if (delta) {
        int64_t sec = static_cast<int64_t>(delta->tv_sec) + delta->tv_usec / 1000000;
        int64_t usec = delta->tv_usec % 1000000;
        if (sec > ADJTIME_MAX_SEC || sec < -ADJTIME_MAX_SEC) {
            errno = EINVAL;
            return -1;
        }
        rq.set = 1;
        rq.delta_ns = (sec * 1000000 + usec) * 1000;
    }
    if (run_slew(&rq) != 0)
        return -1;
    if (olddelta)
        fill_olddelta(olddelta, rq.old_ns);
    return 0;
}

// The kernel's clock-adjustment call, for the realtime clock: reading, the
// one-shot adjtime offset, a relative step, and the tick and frequency are
// served from the state file; any other change (offset of the phase-locked
// loop, status, time constant) fails with EPERM, as it would for a process
// without the privilege to set the clock. As the kernel does, a tick outside
// 9000..11000 us is refused and a frequency beyond 500 ppm is cut to it.
static int virtual_adjtimex(struct timex *tx)
{
    if (!tx) {
        errno = EFAULT;
        return -1;
    }
    unsigned modes = tx->modes;
    if (modes == ADJ_OFFSET_SINGLESHOT &&
        (tx->offset > ADJTIME_MAX_SEC * 1000000 || tx->offset < -ADJTIME_MAX_SEC * 1000000)) {
        errno = EINVAL;
        return -1;
    }
    if (modes == ADJ_OFFSET_SINGLESHOT || modes == ADJ_OFFSET_SS_READ) {
        slew_request rq = {modes == ADJ_OFFSET_SINGLESHOT, static_cast<int64_t>(tx->offset) * 1000, 0};
        if (run_slew(&rq) != 0)
            return -1;
        tx->offset = static_cast<long>(rq.old_ns / 1000);
        return TIME_OK;
    }
    if (modes == ADJ_SETOFFSET || modes == (ADJ_SETOFFSET | ADJ_NANO)) {
        long frac = tx->time.tv_usec;
        long unit = (modes & ADJ_NANO) ? 1 : 1000;
        if (frac < 0 || frac >= NS_PER_SEC / unit || tx->time.tv_sec > STEP_SEC_MAX ||
            tx->time.tv_sec < -STEP_SEC_MAX) {
            errno = EINVAL;
            return -1;
        }
        int64_t delta = static_cast<int64_t>(tx->time.tv_sec) * NS_PER_SEC + frac * unit;
        if (step_fails())
            return -1;
        if (change_state(do_step_by, &delta) != 0)
            return -1;
        return TIME_OK;
    }
    if (modes != 0 && (modes & ~static_cast<unsigned>(ADJ_TICK | ADJ_FREQUENCY)) == 0) {
        if ((modes & ADJ_TICK) && (tx->tick < TICK_US_MIN || tx->tick > TICK_US_MAX)) {
            errno = EINVAL;
            return -1;
        }
        int64_t freq = tx->freq;
        freq = freq > FREQ_MAX ? FREQ_MAX : freq < -FREQ_MAX ? -FREQ_MAX : freq;
        rate_request rq = {modes, static_cast<int64_t>(tx->tick), freq};
        if (change_state(do_rate, &rq) != 0)
            return -1;
        modes = 0;  // the kernel answers with the clock's values, as a reading does
    }
    if (modes != 0) {
        errno = EPERM;
        return -1;
    }
    struct timespec ts;
    if (virtual_timespec(CLOCK_REALTIME, &ts) != 0)
        return -1;
    vclock_state st;
    const char *path = state_path();
    if (!path || vclock_state_read(path, &st) != 0)
        st = {0, 0, 0};
    struct timex out = {};
    out.status = 0;
    out.precision = 1;
    out.tolerance = 32768000;
    out.tick = static_cast<long>(st.tick_us);
    out.freq = static_cast<long>(st.freq);
    out.time.tv_sec = ts.tv_sec;
    out.time.tv_usec = ts.tv_nsec / 1000;
    *tx = out;
    return TIME_OK;
}

SHIM_EXPORT int adjtimex(struct timex *tx)
{
    return virtual_adjtimex(tx);
}

SHIM_EXPORT int ntp_adjtime(struct timex *tx)
{
    return virtual_adjtimex(tx);
}

SHIM_EXPORT int clock_adjtime(clockid_t clk, struct timex *tx)
{
    if (clk != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    return virtual_adjtimex(tx);
}

SHIM_EXPORT int ntp_gettimex(struct ntptimeval *ntv)
{
    struct timespec ts;
    if (virtual_timespec(CLOCK_REALTIME, &ts) != 0)
        return -1;
    struct ntptimeval out = {};
    out.time.tv_sec = ts.tv_sec;
    out.time.tv_usec = ts.tv_nsec / 1000;
    *ntv = out;
    return TIME_OK;
}
