// Socket calls of the agent, in one place.
#include "sockio.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

// The word sets are handed to select as its bitmaps of longs: little-endian order matches.
static_assert(std::endian::native == std::endian::little);

// socket, bind with the whole address structure, listen.
int sock_listen_unix(const char *path, const char **failed_call)
{
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        *failed_call = "socket";
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path) >= static_cast<int>(sizeof addr.sun_path))
        addr.sun_path[sizeof addr.sun_path - 1] = '\0';
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        *failed_call = "bind";
        return -1;
    }
    if (listen(sock, 5) < 0) {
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
    return accept(listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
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

void sock_close(int fd)
{
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// select with no exception set and no time-out.
int sock_select(int nfds, uint32_t *read_words, uint32_t *write_words)
{
    return select(nfds, reinterpret_cast<fd_set *>(read_words), reinterpret_cast<fd_set *>(write_words), nullptr,
                  nullptr);
}
