// The split into the network process and the clock process.
//
// What the daemon needs from whoever confines it from the outside (a
// service manager's capability bounding set and system-call filter):
// - capabilities at start: CAP_NET_BIND_SERVICE (the TSP port), CAP_NET_RAW
//   (the raw ICMP socket, opened before the split), CAP_SYS_TIME (kept by
//   the clock process alone), CAP_SETUID and CAP_SETGID (the network
//   process changes to its user), CAP_SETPCAP (both processes empty their
//   bounding sets). No chroot, so no CAP_SYS_CHROOT; no CAP_KILL.
// - system calls of the split, all made once: socketpair, clone (fork),
//   getpid, getuid/geteuid/getgid/getegid, setgroups, setresgid, setresuid,
//   capget, capset, prctl (PR_CAPBSET_READ, PR_CAPBSET_DROP,
//   PR_CAP_AMBIENT, PR_SET_NAME, PR_SET_NO_NEW_PRIVS), seccomp; the
//   password database (openat, read, close) for the user; wait4, kill and
//   exit_group when a process ends.
// - the clock process then: poll, recvfrom, sendmsg (with SCM_RIGHTS),
//   clock_gettime, settimeofday and clock_settime (a step; the C library
//   may make it either), adjtimex and clock_adjtime (a slew, likewise),
//   openat, fcntl (the login records' lock), lseek, write, close (the trace
//   file and the login records), getpid; rt_sigprocmask around the changes
//   of a slew in progress, and rt_sigaction and tgkill when a signal ends
//   it (the slew is ended first).
// - the network process: the table NETWORK_CALLS below; its filter fails
//   anything else with EPERM.

#include "split.h"

#include "logmsg.h"

#include "clock.h"
#include "clockhalf.h"
#include "clockslew.h"
#include "net.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The uid and gid of "nobody" when the password database does not say.
static constexpr uid_t NOBODY = 65534;

// The system calls the network process may make; anything else fails with
// EPERM. Besides its own work (datagrams, waits, the time, the trace file
// it was handed, the system log) these cover the C library's memory and
// stdio, the lab's preloaded clock library (which reads a state file under
// a lock) and the sanitizers' run-time.
static const int NETWORK_CALLS[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(pread64),
    SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendto),
    SCMP_SYS(sendmsg),
    SCMP_SYS(select),
    SCMP_SYS(pselect6),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    SCMP_SYS(times),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(clock_getres),
    SCMP_SYS(open),
    SCMP_SYS(openat),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(lseek),
    SCMP_SYS(flock),
    SCMP_SYS(fcntl),
    SCMP_SYS(connect),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getppid),
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(mprotect),
    SCMP_SYS(futex),
    SCMP_SYS(getrandom),
    SCMP_SYS(sched_yield),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(getrlimit),
    SCMP_SYS(uname),
    SCMP_SYS(readlink),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

int confine_network_calls()
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int r = 0;
    for (int call : NETWORK_CALLS) {
        if (r == 0)
            r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
    }
    // The comparison spelt out: the library's macro leaves a field to its
    // default, which clang's warnings refuse.
    scmp_arg_cmp unix_only = {0, SCMP_CMP_EQ, AF_UNIX, 0};
    if (r == 0)
        r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, unix_only);
    // Signals (raise, abort) and resource limits of this process alone, not
    // of the other processes that run as the same user.
    scmp_arg_cmp own_process = {0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()), 0};
    if (r == 0)
        r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, own_process);
    scmp_arg_cmp this_process = {0, SCMP_CMP_EQ, 0, 0};
    if (r == 0)
        r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, this_process);
    if (r == 0)
        r = seccomp_load(ctx);
    seccomp_release(ctx);
    if (r != 0) {
        errno = -r;
        return -1;
    }
    return 0;
}

// Empties the capability bounding set except `keep` (-1: keep none).
// Returns 0, or -1 with errno set.
static int limit_bounding_set(int keep)
{
    for (int cap = 0; cap <= CAP_LAST_CAP; cap++) {
        if (cap == keep || prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1)
            continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0)
            return -1;
    }
    return 0;
}

// Leaves this process the capability `keep` alone in its effective and
// permitted sets, when it holds it (-1: none at all); inheritable and
// ambient sets empty. Returns 0, or -1 with errno set.
static int keep_only(int keep)
{
    cap_t caps = cap_get_proc();
    if (caps == nullptr)
        return -1;
    cap_flag_value_t held = CAP_CLEAR;
    if (keep >= 0)
        cap_get_flag(caps, static_cast<cap_value_t>(keep), CAP_PERMITTED, &held);
    int r = cap_clear(caps);
    if (r == 0 && held == CAP_SET) {
        cap_value_t v = static_cast<cap_value_t>(keep);
        r = cap_set_flag(caps, CAP_PERMITTED, 1, &v, CAP_SET);
        if (r == 0)
            r = cap_set_flag(caps, CAP_EFFECTIVE, 1, &v, CAP_SET);
    }
    if (r == 0)
        r = cap_set_proc(caps);
    int err = errno;
    cap_free(caps);
    if (r == 0 && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
        return -1;
    errno = err;
    return r == 0 ? 0 : -1;
}

// The unprivileged user of the network process: "horologd", else "nobody".
static void network_user(uid_t *uid, gid_t *gid)
{
    const passwd *pw = getpwnam("horologd");
    if (pw == nullptr || pw->pw_uid == 0)
        pw = getpwnam("nobody");
    *uid = pw != nullptr && pw->pw_uid != 0 ? pw->pw_uid : NOBODY;
    *gid = pw != nullptr && pw->pw_gid != 0 ? pw->pw_gid : NOBODY;
}

// Turns the child into the network process: unprivileged user, no
// capabilities, no_new_privs, the allow-list. (It ends with the clock
// process through its waits, which watch the socket pair: a parent death
// signal would not reach it, as the clock process may not signal it.)
// Returns 0, or -1 after logging the failed call.
static int become_network_process(uid_t uid, gid_t gid)
{
    // Named apart from the clock process, which keeps the program's name:
    // process lists tell the two halves apart, and the daemon's process of
    // that name is still the one whose end ends the daemon.
    prctl(PR_SET_NAME, NETWORK_PROCESS_NAME, 0, 0, 0);
    if (limit_bounding_set(-1) < 0) {
        log_msg(LOG_ERR, "prctl: %m");
        return -1;
    }
    if (getuid() == 0 || geteuid() == 0 || getgid() == 0 || getegid() == 0) {
        if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0) {
            log_msg(LOG_ERR, "setresgid: %m");
            return -1;
        }
        if (setresuid(uid, uid, uid) < 0) {
            log_msg(LOG_ERR, "setresuid: %m");
            return -1;
        }
    }
    if (keep_only(-1) < 0) {
        log_msg(LOG_ERR, "capset: %m");
        return -1;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || confine_network_calls() < 0) {
        log_msg(LOG_ERR, "seccomp: %m");
        return -1;
    }
    return 0;
}

// The clock process after the fork: keeps CAP_SYS_TIME alone, serves the
// network process until it closes the socket pair, then ends as it did.
[[noreturn]] static void run_clock_process(int sock, pid_t child)
{
    if (limit_bounding_set(CAP_SYS_TIME) < 0 || keep_only(CAP_SYS_TIME) < 0) {
        log_msg(LOG_ERR, "capset: %m");
        kill(child, SIGKILL);
        clock_slew_finish();
        _exit(1);
    }
    clock_slew_start_up();
    clock_half_run(sock);
    close(sock);
    // The slew in progress ends with the daemon: the tick back,
    // the remainder to the gradual adjustment.
    clock_slew_finish();
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            kill(child, SIGKILL);
            _exit(1);
        }
    }
    if (WIFSIGNALED(status)) {
        // End as the network process ended: by the same signal.
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int split_daemon(const int *keep, int keep_count, int trace_fd)
{
    uid_t uid;
    gid_t gid;
    network_user(&uid, &gid);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        log_msg(LOG_ERR, "socketpair: %m");
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        log_msg(LOG_ERR, "fork: %m");
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (child > 0) {
        close(pair[1]);
        for (int i = 0; i < keep_count; i++) {
            if (keep[i] >= 0)
                close(keep[i]);
        }
        if (trace_fd >= 0)
            close(trace_fd);
        run_clock_process(pair[0], child);
    }
    close(pair[0]);
    if (become_network_process(uid, gid) < 0)
        _exit(1);
    clock_use_process(pair[1]);
    net_end_with(pair[1]);
    return 0;
}
