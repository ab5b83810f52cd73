// vclock-ctl: reads, steps and slews the clock through the ordinary C
// library calls, for tests of a lab host's virtual clock.
//   vclock-ctl now                  prints the time as each reading call gives
//                                   it, one "CALL SEC.FRACTION" line per call
//   vclock-ctl adjtime [USEC]       slews by USEC (or only reads) and prints
//                                   the outstanding adjustment "olddelta SEC USEC"
//   vclock-ctl step MS              sets the time of day to now + MS with settimeofday
//   vclock-ctl setclock SEC NSEC    sets the realtime clock with clock_settime
// It refuses to run while it holds the privilege to set the machine's clock,
// so that without the shim a call can only fail, never move the real clock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

// 1 when the process holds CAP_SYS_TIME in its effective set (or that
// cannot be told).
static int holds_sys_time()
{
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return 1;
    return (data[CAP_SYS_TIME / 32].effective >> (CAP_SYS_TIME % 32)) & 1;
}

// Reads a decimal integer argument; returns 1 when it is one.
static int read_long(const char *s, long long *v)
{
    char *end;
    errno = 0;
    *v = strtoll(s, &end, 10);
    return errno == 0 && *s && *end == 0;
}

// Prints the time through every call that reads the time of day.
static int print_now()
{
    struct timeval tv;
    struct timespec ts;
    gettimeofday(&tv, nullptr);
    printf("gettimeofday %lld.%06ld\n", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    clock_gettime(CLOCK_REALTIME, &ts);
    printf("clock_gettime %lld.%09ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    printf("clock_gettime_coarse %lld.%09ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    timespec_get(&ts, TIME_UTC);
    printf("timespec_get %lld.%09ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    printf("time %lld\n", static_cast<long long>(time(nullptr)));
    return 0;
}

static int usage()
{
    fprintf(stderr, "usage: vclock-ctl now | adjtime [usec] | step ms | setclock sec nsec\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    long long a = 0, b = 0;
    if (strcmp(cmd, "now") == 0 && argc == 2)
        return print_now();
    int sets = strcmp(cmd, "step") == 0 || strcmp(cmd, "setclock") == 0 || (strcmp(cmd, "adjtime") == 0 && argc == 3);
    if (sets && holds_sys_time()) {
        fprintf(stderr, "vclock-ctl: refusing to run with CAP_SYS_TIME\n");
        return 3;
    }
    if (strcmp(cmd, "adjtime") == 0 && argc <= 3) {
        struct timeval delta, old;
        if (argc == 3) {
            if (!read_long(argv[2], &a))
                return usage();
            delta.tv_sec = static_cast<time_t>(a / 1000000);
            delta.tv_usec = static_cast<suseconds_t>(a % 1000000);
        }
        if (adjtime(argc == 3 ? &delta : nullptr, &old) != 0) {
            fprintf(stderr, "vclock-ctl: adjtime: %s\n", strerror(errno));
            return 1;
        }
        printf("olddelta %lld %ld\n", static_cast<long long>(old.tv_sec), static_cast<long>(old.tv_usec));
        return 0;
    }
    if (strcmp(cmd, "step") == 0 && argc == 3 && read_long(argv[2], &a)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        long long us = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec + a * 1000;
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        if (tv.tv_usec < 0) {
            tv.tv_usec += 1000000;
            tv.tv_sec -= 1;
        }
        if (settimeofday(&tv, nullptr) != 0) {
            fprintf(stderr, "vclock-ctl: settimeofday: %s\n", strerror(errno));
            return 1;
        }
        return 0;
    }
    if (strcmp(cmd, "setclock") == 0 && argc == 4 && read_long(argv[2], &a) && read_long(argv[3], &b)) {
        struct timespec ts = {static_cast<time_t>(a), static_cast<long>(b)};
        if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
            fprintf(stderr, "vclock-ctl: clock_settime: %s\n", strerror(errno));
            return 1;
        }
        return 0;
    }
    return usage();
}
