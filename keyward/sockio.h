// The agent's seam to the system's socket calls: the listening Unix-domain socket,
// accepting, peer credentials, non-blocking reads and writes, and the kept set of
// watched descriptors that the loop waits on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Queue of connections not yet accepted: enough for many clients arriving at once.
constexpr int LISTEN_BACKLOG = 4096;

// A bound, listening, close-on-exec Unix-domain stream socket at path, backlog
// LISTEN_BACKLOG; with private set the socket file gets mode 0600 whatever the
// creation mask. -1 on failure, with the failed call's name ("socket", "bind",
// "listen") in *failed_call and errno set; a path too long for the address field
// fails in "bind" with ENAMETOOLONG.
int sock_listen_unix(const char *path, int private_mode, const char **failed_call);

// Makes a descriptor non-blocking; 0 on success, -1 with errno set.
int sock_set_nonblocking(int fd);

// A new close-on-exec connection from the listening socket, or -1 with errno set.
int sock_accept(int listen_fd);

// The uid of the process at the other end of a connection; 1 on success, 0 with errno set.
int sock_peer_uid(int fd, uid_t *uid);

// The uid and pid of the process at the other end of a connection; 1 on success, 0 with errno set.
int sock_peer_cred(int fd, uid_t *uid, pid_t *pid);

// This process's own uid.
uid_t sock_own_uid();

// One read or write, retried when interrupted; the results of read(2) and write(2).
ssize_t sock_read(int fd, void *buffer, size_t count);
ssize_t sock_write(int fd, const void *buffer, size_t count);

// A connected pair of close-on-exec stream sockets; 0 on success, -1 with errno set.
int sock_pair(int fds[2]);

// Shuts a connection down in both directions; the descriptor stays open.
void sock_shutdown(int fd);

// Shuts a connection down in both directions and closes it.
void sock_close(int fd);

// Events of a watched descriptor.
constexpr unsigned int SOCK_EV_READ = 1;    // readable (or a listener with a connection waiting)
constexpr unsigned int SOCK_EV_WRITE = 2;   // writable
constexpr unsigned int SOCK_EV_HANGUP = 4;  // the peer is gone or the descriptor failed (always watched)

struct SockEvent {
    uint64_t tag;         // the caller's tag given when the descriptor was added
    unsigned int events;  // SOCK_EV_*
};

// A new empty watch set, or -1 with errno set.
int sock_watch_create();

// Adds, changes or removes a descriptor of the set; 0 on success, -1 with errno set.
int sock_watch_add(int set, int fd, uint64_t tag, unsigned int events);
int sock_watch_modify(int set, int fd, uint64_t tag, unsigned int events);
int sock_watch_remove(int set, int fd);

// Waits up to timeout_ms (-1: no limit) until watched descriptors are ready; fills at
// most max events. Returns their count (0 on time-out), or -1 with errno set.
int sock_watch_wait(int set, SockEvent *events, int max, int timeout_ms);
