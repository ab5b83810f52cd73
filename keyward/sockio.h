// The agent's seam to the system's socket calls: the listening Unix-domain socket,
// accepting, peer credentials, non-blocking reads and writes, select.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A bound, listening Unix-domain stream socket at path (cut to the address field),
// backlog 5; -1 on failure, with the failed call's name ("socket", "bind", "listen")
// in *failed_call and errno set.
int sock_listen_unix(const char *path, const char **failed_call);

// Makes a descriptor non-blocking; 0 on success, -1 with errno set.
int sock_set_nonblocking(int fd);

// A new connection from the listening socket, or -1 with errno set.
int sock_accept(int listen_fd);

// The uid of the process at the other end of a connection; 1 on success, 0 with errno set.
int sock_peer_uid(int fd, uid_t *uid);

// This process's own uid.
uid_t sock_own_uid();

// One read or write, retried when interrupted; the results of read(2) and write(2).
ssize_t sock_read(int fd, void *buffer, size_t count);
ssize_t sock_write(int fd, const void *buffer, size_t count);

// Shuts a connection down in both directions and closes it.
void sock_close(int fd);

// Waits without time-out until a descriptor below nfds in the read or write set
// (32-bit words, bit fd % 32 of word fd / 32) is ready; the sets are updated.
// Returns the count of ready descriptors, or -1 with errno set.
int sock_select(int nfds, uint32_t *read_words, uint32_t *write_words);
