// The clock process: checks and applies the network process's requests.
#include "clockhalf.h"

#include "clock.h"
#include "clockslew.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void clock_half_answer(const uint8_t *bytes, size_t length, clock_reply *reply, int *fd)
{
    std::memset(reply, 0, sizeof *reply);
    *fd = -1;
    if (length >= sizeof reply->type)
        std::memcpy(&reply->type, bytes, sizeof reply->type);
    clock_request rq;
    int error;
    if (!clock_request_read(bytes, length, &rq, &error)) {
        reply->result = -1;
        reply->error = error;
        return;
    }
    timeval t = {static_cast<time_t>(rq.sec), static_cast<suseconds_t>(rq.usec)};
    int r = -1;
    switch (rq.type) {
    case CLOCK_SLEW: {
        timeval outstanding = {0, 0};
        r = clock_slew(&t, &outstanding);
        reply->sec = outstanding.tv_sec;
        reply->usec = outstanding.tv_usec;
        break;
    }
    case CLOCK_STEP: r = clock_set(&t); break;
    case CLOCK_STEP_DATED: r = clock_step_dated(&t); break;
    case CLOCK_OPEN_TRACE:
        *fd = clock_open_trace();
        r = *fd < 0 ? -1 : 0;
        break;
    }
    reply->result = r < 0 ? -1 : 0;
    reply->error = r < 0 ? errno : 0;
}

// Sends one answer, with the descriptor fd when it is not -1. Returns 0, or
// -1 when the network process is gone.
static int send_answer(int sock, const clock_reply *reply, int fd)
{
    iovec iov = {const_cast<clock_reply *>(reply), sizeof *reply};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *reply) ? 0 : -1;
}

void clock_half_run(int sock)
{
    for (;;) {
        // The one timer is the end of a slew in progress.
        clock_slew_serve();
        int wait_ms = clock_slew_wait_ms();
        pollfd p = {sock, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0)
            continue;
        // One byte more than a request, so that a longer one is seen as such
        // (the socket pair keeps record boundaries; MSG_TRUNC tells the rest).
        uint8_t buf[sizeof(clock_request) + 1];
        ssize_t n = recv(sock, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        if (n == 0)
            return;  // the network process closed its end
        clock_reply reply;
        int fd;
        size_t length = static_cast<size_t>(n);
        clock_half_answer(buf, length > sizeof buf ? sizeof buf : length, &reply, &fd);
        int sent = send_answer(sock, &reply, fd);
        if (fd >= 0)
            close(fd);
        if (sent < 0)
            return;
    }
}
