// Socket calls of the agent, in one place.
#include "sockio.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

// socket, bind with the whole address structure, listen. A path that does not fit is
// refused rather than cut, since a cut path would be bound somewhere not asked for.
// The private mode is set by the creation mask during bind, so the file never exists
// with wider permissions.
int sock_listen_unix(const char *path, int private_mode, const char **failed_call)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        *failed_call = "bind";
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path));
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        *failed_call = "socket";
        return -1;
    }
    mode_t old_mask = private_mode ? umask(0177) : 0;
    int bound = bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    int bind_errno = errno;
    if (private_mode)
        umask(old_mask);
    if (bound < 0) {
        close(sock);
        errno = bind_errno;
        *failed_call = "bind";
        return -1;
    }
    if (listen(sock, LISTEN_BACKLOG) < 0) {
        int listen_errno = errno;
        close(sock);
        errno = listen_errno;
        *failed_call = "listen";
        return -1;
    }
    return sock;
}

// Adds O_NONBLOCK to the status flags.
int sock_set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return -1;
    return 0;
}

// accept into an address area the size of a Unix-domain address.
int sock_accept(int listen_fd)
{
    struct sockaddr_un addr;
    socklen_t len = sizeof addr;
    return accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_CLOEXEC);
}

// SO_PEERCRED: the credentials the peer had when it connected.
int sock_peer_uid(int fd, uid_t *uid)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1)
        return 0;
    *uid = cred.uid;
    return 1;
}

int sock_peer_cred(int fd, uid_t *uid, pid_t *pid)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1)
        return 0;
    *uid = cred.uid;
    *pid = cred.pid;
    return 1;
}

uid_t sock_own_uid()
{
    return getuid();
}

ssize_t sock_read(int fd, void *buffer, size_t count)
{
    ssize_t n;
    do {
        n = read(fd, buffer, count);
    } while (n == -1 && errno == EINTR);
    return n;
}

ssize_t sock_write(int fd, const void *buffer, size_t count)
{
    ssize_t n;
    do {
        n = write(fd, buffer, count);
    } while (n == -1 && errno == EINTR);
    return n;
}

int sock_pair(int fds[2])
{
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

void sock_shutdown(int fd)
{
    shutdown(fd, SHUT_RDWR);
}

void sock_close(int fd)
{
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

int sock_watch_create()
{
    return epoll_create1(EPOLL_CLOEXEC);
}

// SOCK_EV_* to the kernel's event bits; level-triggered.
static uint32_t to_epoll(unsigned int events)
{
    uint32_t e = 0;
    if (events & SOCK_EV_READ)
        e |= EPOLLIN;
    if (events & SOCK_EV_WRITE)
        e |= EPOLLOUT;
    return e;
}

int sock_watch_add(int set, int fd, uint64_t tag, unsigned int events)
{
    struct epoll_event ev;
    ev.events = to_epoll(events);
    ev.data.u64 = tag;
    return epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
}

int sock_watch_modify(int set, int fd, uint64_t tag, unsigned int events)
{
    struct epoll_event ev;
    ev.events = to_epoll(events);
    ev.data.u64 = tag;
    return epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev);
}

int sock_watch_remove(int set, int fd)
{
    return epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
}

// One wait; the cost is that of the ready descriptors, not of all that are watched.
int sock_watch_wait(int set, SockEvent *events, int max, int timeout_ms)
{
    struct epoll_event evs[64];
    if (max > 64)
        max = 64;
    int n = epoll_wait(set, evs, max, timeout_ms);
    for (int i = 0; i < n; i++) {
        unsigned int e = 0;
        if (evs[i].events & EPOLLIN)
            e |= SOCK_EV_READ;
        if (evs[i].events & EPOLLOUT)
            e |= SOCK_EV_WRITE;
        if (evs[i].events & (EPOLLHUP | EPOLLERR))
            e |= SOCK_EV_HANGUP;
        events[i].tag = evs[i].data.u64;
        events[i].events = e;
    }
    return n;
}
