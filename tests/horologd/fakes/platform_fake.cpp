// Fakes of the clock and system-log seams (see fakes.h).
#include "fakes.h"

#include "clock.h"
#include "clockslew.h"
#include "logmsg.h"
#include "split.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

std::vector<std::string> fake_log_lines;
std::vector<timeval> fake_clock_adjusts;
std::vector<timeval> fake_clock_sets;
std::vector<std::string> fake_step_records;
timeval fake_clock_offset = {0, 0};
int fake_clock_step_errno = 0;
int fake_clock_slew_errno = 0;
timeval fake_clock_outstanding = {0, 0};
int fake_trace_opens = 0;
// A Tuesday in 2023, well inside 32-bit time.
timeval fake_now = {1700000000, 0};

// Sockets stay bound as well, and fake_icmp_fd keeps its value, so descriptors opened before a
// reset can still be used after it.
void fake_reset()
{
    fake_log_lines.clear();
    fake_clock_adjusts.clear();
    fake_clock_sets.clear();
    fake_step_records.clear();
    fake_clock_offset = {0, 0};
    fake_clock_step_errno = 0;
    fake_clock_slew_errno = 0;
    fake_clock_outstanding = {0, 0};
    fake_trace_opens = 0;
    fake_inbox.clear();
    fake_outbox.clear();
    // A callback may capture an object local to one test, so it must not outlive that test into
    // the next.
    fake_on_send = nullptr;
    fake_send_errno = 0;
    fake_receive_calls = 0;
    fake_hosts.clear();
}

double fake_seconds_since(const timeval *since)
{
    // The microsecond difference may be negative and still comes out right: from 4.9 s to 5.1 s is
    // 1 - 0.8 = 0.2.
    return static_cast<double>(fake_now.tv_sec - since->tv_sec) + (fake_now.tv_usec - since->tv_usec) / 1e6;
}

void fake_advance(double seconds)
{
    // The half rounds to the nearest microsecond, as the product may fall just below a whole
    // number.
    long usec = static_cast<long>(seconds * 1e6 + 0.5);
    fake_now.tv_sec += usec / 1000000;
    fake_now.tv_usec += usec % 1000000;
    // One carry is enough: two parts below 1000000 add up to at most 1999998.
    if (fake_now.tv_usec > 999999) {
        fake_now.tv_usec -= 1000000;
        fake_now.tv_sec++;
    }
}

void clock_now(timeval *now)
{
    *now = fake_now;
    now->tv_sec += fake_clock_offset.tv_sec;
    now->tv_usec += fake_clock_offset.tv_usec;
    // The single carry relies on an offset whose microseconds lie in 0 to 999999; half a second
    // back is therefore {-1, 500000}.
    if (now->tv_usec > 999999) {
        now->tv_usec -= 1000000;
        now->tv_sec++;
    }
}

// The clock process's loop asks for the slew's deadline: the fake clock
// never slews, so there is none.
int clock_slew_wait_ms()
{
    return -1;
}

void clock_slew_serve() {}

int clock_set(const timeval *when)
{
    if (fake_clock_step_errno != 0) {
        errno = fake_clock_step_errno;
        return -1;
    }
    // The step is only noted and fake_now does not move, so later readings of clock_now go on from
    // the old time.
    fake_clock_sets.push_back(*when);
    return 0;
}

int clock_step_dated(const timeval *when)
{
    if (fake_clock_step_errno != 0) {
        errno = fake_clock_step_errno;
        return -1;
    }
    // The records are written only once failure is ruled out, so a refused step leaves neither of
    // them.
    fake_step_records.push_back("|");
    fake_clock_sets.push_back(*when);
    fake_step_records.push_back("}");
    return 0;
}

// Passing through clock_slew gives both calls the same failure switch and the same record.
int clock_adjust(const timeval *delta)
{
    return clock_slew(delta, nullptr);
}

int clock_slew(const timeval *delta, timeval *outstanding)
{
    if (fake_clock_slew_errno != 0) {
        errno = fake_clock_slew_errno;
        return -1;
    }
    fake_clock_adjusts.push_back(*delta);
    if (outstanding != nullptr)
        *outstanding = fake_clock_outstanding;
    return 0;
}

// Each call opens a new descriptor, which the caller has to close.
int clock_open_trace()
{
    fake_trace_opens++;
    return memfd_create("trace", MFD_CLOEXEC);
}

void clock_use_process(int) {}

int split_daemon(const int *, int, int)
{
    return 0;
}

long clock_tick_rate()
{
    return sysconf(_SC_CLK_TCK);
}

long clock_ticks()
{
    // Ticks follow the fake time, so they advance only when it does. At 100 ticks per second a
    // tick is 10000 us, and 25000 us count as 2.
    return fake_now.tv_sec * clock_tick_rate() + fake_now.tv_usec / (1000000 / clock_tick_rate());
}

const char *clock_calendar_text(time_t t)
{
    // The next call overwrites this buffer, so a caller that needs the text for longer must copy
    // it.
    static char text[64];
    if (ctime_r(&t, text) == nullptr)
        std::strcpy(text, "??? ??? ?? ??:??:?? ????\n");
    return text;
}

void log_open() {}

void log_msg(int level, const char *format, ...)
{
    // Saved before anything else, because building the strings may change errno, and put back at
    // the end so that logging does not disturb the caller's error.
    int err = errno;
    std::string fmt;
    for (const char *p = format; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 'm') {
            fmt += std::strerror(err);
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            // Both characters are kept for vsnprintf to reduce to one. Taking them as a pair also
            // keeps the m of "%%m" from being read as part of %m.
            fmt += "%%";
            p++;
        } else {
            fmt += *p;
        }
    }
    char line[1024];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A line longer than 1023 characters is cut there.
    std::vsnprintf(line, sizeof line, fmt.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    // The level is stored as its number, so a LOG_ERR line begins with "3 ".
    fake_log_lines.push_back(std::to_string(level) + " " + line);
    errno = err;
}
