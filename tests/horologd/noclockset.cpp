// horologd-noclockset PROGRAM ARGS...: runs PROGRAM behind a system-call
// filter under which every call that sets the machine's clock
// (settimeofday, clock_settime, adjtimex, clock_adjtime) fails with EPERM,
// so that a daemon may be started with CAP_SYS_TIME in a lab host and still
// never move the real clock. The filter is inherited by every process the
// program starts and cannot be lifted.
#include <cerrno>
#include <cstdio>
#include <seccomp.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: horologd-noclockset program [args...]\n", stderr);
        return 2;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr)
        return 2;
    const int calls[] = {SCMP_SYS(settimeofday), SCMP_SYS(clock_settime), SCMP_SYS(adjtimex), SCMP_SYS(clock_adjtime),
                         SCMP_SYS(stime)};
    for (int call : calls) {
        int r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
        // stime does not exist on every architecture.
        if (r != 0 && r != -EFAULT && r != -EDOM && call != SCMP_SYS(stime)) {
            std::fprintf(stderr, "horologd-noclockset: seccomp_rule_add: %d\n", r);
            return 2;
        }
    }
    if (seccomp_load(ctx) != 0) {
        std::fputs("horologd-noclockset: seccomp_load failed\n", stderr);
        return 2;
    }
    seccomp_release(ctx);
    execvp(argv[1], argv + 1);
    std::perror("horologd-noclockset: exec");
    return 2;
}
