// The clock seam: time of day, clock steps and slews, elapsed ticks,
// calendar texts and the login accounting records of a clock step.
#include "clock.h"

#include "logmsg.h"
#include "slew.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/times.h>
#include <sys/timex.h>
#include <unistd.h>
#include <utmp.h>

// The slew in progress, changed only with the ending signals blocked so that
// their handler always finds it whole.
static slew_state clock_slew;

// Signals whose default ends the process: a slew running when one arrives
// is finished first.
static const int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// The kernel clock's tick and frequency.
static int kernel_read_rate(long *tick, long *freq)
{
    timex tx = {};
    if (adjtimex(&tx) < 0)
        return -1;
    *tick = tx.tick;
    *freq = tx.freq;
    return 0;
}

static int kernel_set_rate(long tick, long freq)
{
    timex tx = {};
    tx.modes = ADJ_TICK | ADJ_FREQUENCY;
    tx.tick = tick;
    tx.freq = freq;
    return adjtimex(&tx) < 0 ? -1 : 0;
}

static int kernel_gradual(const timeval *delta, timeval *old)
{
    return adjtime(delta, old);
}

static const slew_kernel kernel = {kernel_read_rate, kernel_set_rate, kernel_gradual};

// The slew's time: a monotonic clock that tick and frequency do not bend.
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
    sigset_t old;
    block_ending(&old);
    slew_finish(&clock_slew, &kernel, slew_now_ns());
    unblock_ending(&old);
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

void clock_now(timeval *now)
{
    gettimeofday(now, nullptr);
}

int clock_set(const timeval *when)
{
    if (settimeofday(when, nullptr) < 0)
        return -1;
    sigset_t old;
    block_ending(&old);
    slew_cancel(&clock_slew, &kernel);
    unblock_ending(&old);
    return 0;
}

int clock_adjust(const timeval *delta)
{
    sigset_t old;
    block_ending(&old);
    prepare_ending();
    int64_t ns = (int64_t{delta->tv_sec} * 1000000 + delta->tv_usec) * 1000;
    int r = slew_start(&clock_slew, &kernel, slew_now_ns(), ns, nullptr);
    unblock_ending(&old);
    return r;
}

int clock_slew_limit(timeval *left)
{
    int64_t due = slew_deadline(&clock_slew);
    if (due < 0)
        return 0;
    int64_t wait = due - slew_now_ns();
    if (wait < 0)
        wait = 0;
    int64_t asked = int64_t{left->tv_sec} * 1000000000 + int64_t{left->tv_usec} * 1000;
    if (wait >= asked)
        return 0;
    // Rounded up, so that the wait ends at the deadline and not just before.
    int64_t us = (wait + 999) / 1000;
    left->tv_sec = static_cast<time_t>(us / 1000000);
    left->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 1;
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

long clock_ticks()
{
    tms unused;
    return static_cast<long>(times(&unused));
}

long clock_tick_rate()
{
    static long rate = 0;
    if (rate <= 0) {
        rate = sysconf(_SC_CLK_TCK);
        if (rate <= 0)
            rate = 100;
    }
    return rate;
}

const char *clock_calendar_text(time_t t)
{
    // Large enough for any year ctime_r can render; 26 bytes in practice.
    static char text[64];
    if (ctime_r(&t, text) == nullptr)
        std::strcpy(text, "??? ??? ?? ??:??:?? ????\n");
    return text;
}

void clock_log_step(const char *line)
{
    logwtmp(line, "date", "");
}
