// Socket activation: which descriptors the agent takes from its service manager, and
// that the variables naming them never reach its children. Each case runs in a child
// process, since it puts its own socket at descriptor 3.
#include "activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

enum Passed { NOTHING, LISTENING_STREAM, UNBOUND_STREAM, DATAGRAM, TWO_LISTENERS };

// Answers of a child: what activation_listener gave, checked there.
enum Outcome { GOT_NONE = 10, GOT_REFUSED, GOT_LISTENER, WRONG_DETAILS, SETUP_FAILED };

// A listening Unix stream socket bound at path, or -1.
int listener_at(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 5) < 0)
        return -1;
    return fd;
}

// In the child: sets up what a service manager would pass, then asks.
[[noreturn]] void child_case(Passed passed, const std::string &dir, int pid_is_ours)
{
    int fds[2] = {-1, -1};
    int count = 1;
    switch (passed) {
    case NOTHING: count = 0; break;
    case LISTENING_STREAM: fds[0] = listener_at(dir + "/socket"); break;
    case UNBOUND_STREAM: fds[0] = socket(AF_UNIX, SOCK_STREAM, 0); break;
    case DATAGRAM: fds[0] = socket(AF_UNIX, SOCK_DGRAM, 0); break;
    case TWO_LISTENERS:
        fds[0] = listener_at(dir + "/socket");
        fds[1] = listener_at(dir + "/other");
        count = 2;
        break;
    }
    // Out of the way first, so that moving one to 3 or 4 never replaces the other.
    for (int i = 0; i < count; i++) {
        int high = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD, 10);
        if (high < 0 || close(fds[i]) < 0)
            _exit(SETUP_FAILED);
        fds[i] = high;
    }
    for (int i = 0; i < count; i++)
        if (dup2(fds[i], 3 + i) < 0 || close(fds[i]) < 0)
            _exit(SETUP_FAILED);
    if (count > 0) {
        setenv("LISTEN_PID", std::to_string(pid_is_ours ? getpid() : getpid() + 1).c_str(), 1);
        setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
    }
    char path[108] = "unchanged";
    int fd = activation_listener(path, sizeof path);
    if (getenv("LISTEN_PID") != nullptr || getenv("LISTEN_FDS") != nullptr)
        _exit(WRONG_DETAILS);
    if (fd == ACTIVATION_NONE)
        _exit(path[0] == '\0' ? GOT_NONE : WRONG_DETAILS);
    if (fd == ACTIVATION_REFUSED)
        _exit(fcntl(3, F_GETFD) == -1 && errno == EBADF ? GOT_REFUSED : WRONG_DETAILS);
    int flags = fcntl(fd, F_GETFD);
    _exit(fd == 3 && flags != -1 && (flags & FD_CLOEXEC) && dir + "/socket" == path ? GOT_LISTENER : WRONG_DETAILS);
}

struct Case {
    const char *name;
    Passed passed;
    int pid_is_ours;
    int expected;
};

TEST(Activation, TakesOnlyOneListeningStreamSocketPassedToThisProcess)
{
    const Case cases[] = {
        {"no variables", NOTHING, 1, GOT_NONE},
        {"one listening stream socket", LISTENING_STREAM, 1, GOT_LISTENER},
        {"meant for another process", LISTENING_STREAM, 0, GOT_NONE},
        {"a stream socket that does not listen", UNBOUND_STREAM, 1, GOT_REFUSED},
        {"a datagram socket", DATAGRAM, 1, GOT_REFUSED},
        {"two listening sockets", TWO_LISTENERS, 1, GOT_REFUSED},
    };
    for (const Case &c : cases) {
        char dir[] = "/tmp/keyward-activation-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0)
            child_case(c.passed, dir, c.pid_is_ours);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.name;
        unlink((std::string(dir) + "/socket").c_str());
        unlink((std::string(dir) + "/other").c_str());
        rmdir(dir);
    }
}

}  // namespace
