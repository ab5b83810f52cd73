// The clock's fast slew in this process, and its end when the process ends.
#include "clockslew.h"

#include "logmsg.h"
#include "slew.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sys/timex.h>

// The slew in progress, changed only with the ending signals blocked so that
// their handler always finds it whole.
static slew_state clock_slew;

// Signals whose default ends the process: a slew running when one arrives
// is finished first.
static const int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// The kernel clock's tick.
static int kernel_read_tick(long *tick)
{
    timex tx = {};
    if (adjtimex(&tx) < 0)
        return -1;
    *tick = tx.tick;
    return 0;
}

// Sets the tick alone: the frequency stays as whoever set it left it.
static int kernel_set_tick(long tick)
{
    timex tx = {};
    tx.modes = ADJ_TICK;
    tx.tick = tick;
    return adjtimex(&tx) < 0 ? -1 : 0;
}

static int kernel_gradual(const timeval *delta, timeval *old)
{
    return adjtime(delta, old);
}

static const slew_kernel kernel = {kernel_read_tick, kernel_set_tick, kernel_gradual};

// The slew's time: a monotonic clock that the tick does not bend.
static int64_t slew_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Blocks the ending signals; *old receives the mask to restore.
static void block_ending(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, old);
}

static void unblock_ending(const sigset_t *old)
{
    int saved = errno;
    sigprocmask(SIG_SETMASK, old, nullptr);
    errno = saved;
}

// An ending signal: the slew is finished, then the signal ends the process
// as it would have (it stays pending until the handler returns).
static void finish_and_end(int sig)
{
    int saved = errno;
    slew_finish(&clock_slew, &kernel, slew_now_ns());
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

// exit() finishes a running slew too.
static void finish_at_exit()
{
    clock_slew_finish();
}

// Set up once, at the first slew: signals left at their default get the
// handler, ignored ones stay ignored.
static void prepare_ending()
{
    static int prepared = 0;
    if (prepared)
        return;
    prepared = 1;
    struct sigaction sa = {};
    sa.sa_handler = finish_and_end;
    sigemptyset(&sa.sa_mask);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : ENDING_SIGNALS) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL)
            sigaction(sig, &sa, nullptr);
    }
    std::atexit(finish_at_exit);
}

// Once in a process, before its first slew: a tick that a slew of an
// earlier daemon left (killed before it could end it) is put back.
static void reset_left_tick()
{
    static int checked = 0;
    if (checked)
        return;
    checked = 1;
    long found = SLEW_TICK_NOMINAL;
    int r = slew_reset_left_tick(&kernel, &found);
    if (r > 0)
        log_msg(LOG_WARNING, "tick %ld left by an unfinished slew, reset to %ld", found, SLEW_TICK_NOMINAL);
    else if (r < 0)
        log_msg(LOG_ERR, "adjtimex: %m");
}

void clock_slew_start_up()
{
    sigset_t old;
    block_ending(&old);
    reset_left_tick();
    unblock_ending(&old);
}

int clock_slew_apply(const timeval *delta, timeval *outstanding)
{
    // Beyond what adjtime takes: refused as adjtime refuses it, before the
    // nanoseconds could overflow.
    if (delta->tv_sec > SLEW_MAX_SEC + 1 || delta->tv_sec < -SLEW_MAX_SEC - 2) {
        errno = EINVAL;
        return -1;
    }
    sigset_t old;
    block_ending(&old);
    reset_left_tick();
    prepare_ending();
    int64_t ns = (int64_t{delta->tv_sec} * 1000000 + delta->tv_usec) * 1000;
    int64_t left = 0;
    int r = slew_start(&clock_slew, &kernel, slew_now_ns(), ns, &left);
    unblock_ending(&old);
    if (r == 0 && outstanding != nullptr) {
        // Whole microseconds, toward zero as adjtime reports them.
        int64_t us = left / 1000;
        int64_t sec = us / 1000000;
        int64_t usec = us % 1000000;
        if (usec < 0) {
            usec += 1000000;
            sec--;
        }
        outstanding->tv_sec = static_cast<time_t>(sec);
        outstanding->tv_usec = static_cast<suseconds_t>(usec);
    }
    return r;
}

void clock_slew_drop()
{
    sigset_t old;
    block_ending(&old);
    slew_cancel(&clock_slew, &kernel);
    unblock_ending(&old);
}

int clock_slew_wait_ms()
{
    int64_t due = slew_deadline(&clock_slew);
    if (due < 0)
        return -1;
    int64_t wait = due - slew_now_ns();
    if (wait <= 0)
        return 0;
    // Rounded up, so that the wait ends at the deadline and not just before.
    int64_t ms = (wait + 999999) / 1000000;
    return ms > 2000000000 ? 2000000000 : static_cast<int>(ms);
}

void clock_slew_serve()
{
    if (slew_deadline(&clock_slew) < 0)
        return;
    sigset_t old;
    block_ending(&old);
    int r = slew_serve(&clock_slew, &kernel, slew_now_ns());
    unblock_ending(&old);
    if (r < 0)
        log_msg(LOG_ERR, "adjtime: %m");
}

void clock_slew_finish()
{
    sigset_t old;
    block_ending(&old);
    slew_finish(&clock_slew, &kernel, slew_now_ns());
    unblock_ending(&old);
}

void clock_slew_forget()
{
    sigset_t old;
    block_ending(&old);
    clock_slew = slew_state{};
    unblock_ending(&old);
}
