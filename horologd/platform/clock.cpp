// The clock seam: time of day, clock steps and slews, the login accounting
// records of a clock step, the trace file, elapsed ticks and calendar
// texts; after the split, the requests to the clock process.
#include "clock.h"

#include "clockmsg.h"
#include "clockslew.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <unistd.h>
#include <utmp.h>

static const char TRACE_PATH[] = "/var/log/horologd.log";

// The socket pair end of the clock process, or -1 while changes are made
// here directly.
static int clock_process = -1;

void clock_use_process(int fd)
{
    clock_process = fd;
    // A slew started before the split is the clock process's to end.
    clock_slew_forget();
}

// Sends one request to the clock process and waits for its answer; a
// descriptor that comes with it is stored in *fd_out (when asked for).
// Returns the answer's result with errno set from it. A clock process that
// is gone ends this process: the daemon does not run without its clock.
static int ask_clock_process(uint32_t type, const timeval *t, clock_reply *answer, int *fd_out)
{
    clock_request rq{};
    rq.type = type;
    if (t != nullptr) {
        rq.sec = t->tv_sec;
        rq.usec = t->tv_usec;
    }
    for (;;) {
        if (send(clock_process, &rq, sizeof rq, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof rq))
            break;
        if (errno != EINTR)
            _exit(1);
    }
    uint8_t buf[sizeof(clock_reply) + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov = {buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(clock_process, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    if (n <= 0 || !clock_reply_read(buf, static_cast<size_t>(n), type, answer))
        _exit(1);
    if (fd_out != nullptr)
        *fd_out = fd;
    else if (fd >= 0)
        close(fd);
    errno = answer->error;
    return answer->result;
}

// Asks the clock process for a request without a descriptor in the answer.
static int ask(uint32_t type, const timeval *t, timeval *outstanding)
{
    clock_reply answer;
    int r = ask_clock_process(type, t, &answer, nullptr);
    if (outstanding != nullptr) {
        outstanding->tv_sec = static_cast<time_t>(answer.sec);
        outstanding->tv_usec = static_cast<suseconds_t>(answer.usec);
    }
    return r;
}

void clock_now(timeval *now)
{
    gettimeofday(now, nullptr);
}

int clock_set(const timeval *when)
{
    if (clock_process >= 0)
        return ask(CLOCK_STEP, when, nullptr);
    if (settimeofday(when, nullptr) < 0)
        return -1;
    clock_slew_drop();
    return 0;
}

// Writes one login accounting record of a date change at time *at.
static void write_date_record(const char *line, const timeval *at)
{
    utmp ut{};
    ut.ut_type = USER_PROCESS;
    ut.ut_pid = getpid();
    std::strncpy(ut.ut_line, line, sizeof ut.ut_line);
    std::strncpy(ut.ut_user, "date", sizeof ut.ut_user);
    ut.ut_tv.tv_sec = static_cast<int32_t>(at->tv_sec);
    ut.ut_tv.tv_usec = static_cast<int32_t>(at->tv_usec);
    updwtmp(_PATH_WTMP, &ut);
}

int clock_step_dated(const timeval *when)
{
    if (clock_process >= 0)
        return ask(CLOCK_STEP_DATED, when, nullptr);
    timeval before, after;
    clock_now(&before);
    if (settimeofday(when, nullptr) < 0)
        return -1;
    clock_slew_drop();
    clock_now(&after);
    write_date_record("|", &before);
    write_date_record("}", &after);
    return 0;
}

int clock_adjust(const timeval *delta)
{
    return clock_slew(delta, nullptr);
}

int clock_slew(const timeval *delta, timeval *outstanding)
{
    if (clock_process >= 0)
        return ask(CLOCK_SLEW, delta, outstanding);
    return clock_slew_apply(delta, outstanding);
}

int clock_open_trace()
{
    if (clock_process >= 0) {
        clock_reply answer;
        int fd = -1;
        if (ask_clock_process(CLOCK_OPEN_TRACE, nullptr, &answer, &fd) < 0)
            return -1;
        if (fd < 0)
            errno = EBADF;
        return fd;
    }
    // Appending only: whoever holds the descriptor adds lines, never
    // rewrites what is there.
    return open(TRACE_PATH, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
