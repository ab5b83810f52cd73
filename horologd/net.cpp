// The network seam on the system's sockets.
#include "net.h"

#include "clock.h"

#include <cerrno>
#include <ctime>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// The time from now until *deadline, never negative.
static timeval time_left(const timeval *deadline)
{
    timeval now, left;
    clock_now(&now);
    left.tv_sec = deadline->tv_sec - now.tv_sec;
    left.tv_usec = deadline->tv_usec - now.tv_usec;
    // Borrows a second when the microseconds go negative: 5.2 s minus 3.7 s first gives 2 s and
    // -500000 us, then 1 s and 500000 us.
    if (left.tv_usec < 0) {
        left.tv_usec += 1000000;
        left.tv_sec--;
    }
    // A deadline already passed becomes zero, which makes select poll once; a negative timeout
    // would be an error.
    if (left.tv_sec < 0)
        left.tv_sec = left.tv_usec = 0;
    return left;
}

int net_open_tsp(in_port_t port, const char **failed)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *failed = "socket";
        return -1;
    }
    int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        *failed = "setsockopt";
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = port;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        *failed = "bind";
        return -1;
    }
    return fd;
}

int net_open_icmp()
{
    return socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
}

void net_close(int fd)
{
    close(fd);
}

int net_send(int fd, const void *bytes, size_t length, const sockaddr_in *to)
{
    ssize_t n = sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    return n < 0 ? -1 : 0;
}

// The descriptor whose hang-up ends this process, or -1.
static int watched_fd = -1;

void net_end_with(int fd)
{
    watched_fd = fd;
}

// Waits until fd (unless -1) is readable or *deadline passed, watching
// watched_fd as well: when that one becomes readable (its other end was
// closed) the process ends. Returns select's result for fd.
static int wait_readable(int fd, const timeval *deadline)
{
    for (;;) {
        // Time and set are rebuilt on each pass because select may modify both, and an interrupted
        // wait must resume with only the time that remains.
        timeval left = time_left(deadline);
        fd_set ready;
        FD_ZERO(&ready);
        if (fd >= 0)
            FD_SET(fd, &ready);
        if (watched_fd >= 0)
            FD_SET(watched_fd, &ready);
        // select wants the highest descriptor plus one; with both at -1 that is 0 and the call
        // merely sleeps.
        int top = fd > watched_fd ? fd : watched_fd;
        int r = select(top + 1, &ready, nullptr, nullptr, &left);
        if (r < 0 && errno == EINTR)
            continue;
        // Tested before the result is handed back, so a hang-up ends the process even when fd is
        // readable too.
        if (r > 0 && watched_fd >= 0 && FD_ISSET(watched_fd, &ready))
            _exit(1);
        return r;
    }
}

ssize_t net_receive(int fd, const timeval *deadline, void *buf, size_t size, sockaddr_in *from)
{
    for (;;) {
        int r = wait_readable(fd, deadline);
        if (r < 0)
            return -1;
        if (r == 0)
            return NET_TIMEOUT;
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr *>(from), &len);
        // Goes back to waiting against the same absolute deadline, so interruptions do not
        // lengthen the wait.
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

void net_sleep_until(const timeval *deadline)
{
    if (watched_fd >= 0) {
        // With no descriptor of its own to wait for, the loop ends on 0, select's timeout result.
        while (wait_readable(-1, deadline) != 0) {
        }
        return;
    }
    timeval left = time_left(deadline);
    timespec t = {left.tv_sec, left.tv_usec * 1000L};
    // nanosleep writes the unslept remainder back into t, so an interrupted sleep continues
    // instead of starting over.
    while (nanosleep(&t, &t) != 0) {
    }
}
