// Starting a token helper process.
#include "helperproc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "pkcs11helper.h"
#include "sockio.h"

extern char **environ;

// fork and exec of the agent's own binary in helper mode. The child gets the agent's
// environment (a token finds its configuration there, SOFTHSM2_CONF say), its socket
// as HELPER_FD and no other descriptor of the agent, the null device as input and
// output, default signal handling and a process group of its own. /proc/self/exe is
// the very binary the agent runs, even if a newer one has since been installed.
pid_t helper_spawn(int *sock)
{
    int sv[2];
    if (sock_pair(sv) == -1)
        return -1;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (null_fd != -1) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        if (sv[1] == HELPER_FD)
            fcntl(HELPER_FD, F_SETFD, 0);
        else if (dup2(sv[1], HELPER_FD) == -1)
            _exit(127);
        close_range(HELPER_FD + 1, ~0U, 0);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char *argv[] = {const_cast<char *>("keyward"), const_cast<char *>(HELPER_MODE_ARGUMENT), nullptr};
        execve("/proc/self/exe", argv, environ);
        _exit(127);
    }
    int saved = errno;
    if (null_fd != -1)
        close(null_fd);
    close(sv[1]);
    if (pid == -1) {
        close(sv[0]);
        errno = saved;
        return -1;
    }
    setpgid(pid, pid);
    // Never blocks: every wait for the helper is a bounded wait for readiness.
    sock_set_nonblocking(sv[0]);
    *sock = sv[0];
    return pid;
}
