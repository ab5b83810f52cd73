// The clock seam: time of day, clock steps and slews, elapsed ticks,
// calendar texts and the login accounting records of a clock step.
#include "clock.h"

#include <cstring>
#include <sys/times.h>
#include <unistd.h>
#include <utmp.h>

void clock_now(timeval *now)
{
    gettimeofday(now, nullptr);
}

int clock_set(const timeval *when)
{
    return settimeofday(when, nullptr);
}

int clock_adjust(const timeval *delta)
{
    return adjtime(delta, nullptr);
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
