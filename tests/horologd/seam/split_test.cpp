// Tests of the network process's system-call filter on the real platform:
// each case installs it in a child process (a death test), so nothing else
// runs under it. Nothing here touches the clock.
#include <gtest/gtest.h>

#include "split.h"

#include <cerrno>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// The network process may signal itself and read its own limits, as the C
// library does, and open the system log's local socket; it may neither
// signal nor limit another process (one running as the same user, here
// the test itself) nor open a network socket. The child exits with the
// number of the first check that failed.
TEST(NetworkCalls, OnlyThisProcessCanBeSignalledOrLimited)
{
    pid_t parent = getpid();
    EXPECT_EXIT(
        {
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || confine_network_calls() < 0)
                _exit(10);
            rlimit limit;
            if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
                _exit(11);
            if (syscall(SYS_tgkill, getpid(), gettid(), 0) < 0)
                _exit(12);
            int local = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (local < 0)
                _exit(13);
            close(local);
            if (syscall(SYS_tgkill, parent, parent, 0) == 0 || errno != EPERM)
                _exit(14);
            if (prlimit(parent, RLIMIT_NOFILE, nullptr, &limit) == 0 || errno != EPERM)
                _exit(15);
            if (socket(AF_INET, SOCK_DGRAM, 0) >= 0 || errno != EPERM)
                _exit(16);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
