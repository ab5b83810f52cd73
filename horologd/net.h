// The network seam: the one place that opens, binds, sends on, receives from
// and waits on the daemon's sockets (the UDP socket of all TSP traffic and
// the raw ICMP socket of the measurements), and that sleeps. Deadlines are
// times of day as clock_now reads them.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

// What net_receive returns when the deadline passed with nothing readable.
constexpr ssize_t NET_TIMEOUT = -2;

// Opens the TSP socket with broadcast permission, bound to `port` (network
// order) on every local address. Returns the descriptor, or -1 with errno
// set and *failed naming the call that failed ("socket", "setsockopt" or
// "bind").
int net_open_tsp(in_port_t port, const char **failed);

// Opens the raw ICMP socket. Returns the descriptor, or -1 with errno set.
int net_open_icmp();

// Closes a socket of this module.
void net_close(int fd);

// Sends `length` bytes once to `to`. Returns 0, or -1 with errno set.
int net_send(int fd, const void *bytes, size_t length, const sockaddr_in *to);

// Receives one datagram (at most `size` bytes, the rest of a longer one is
// lost) that is readable before *deadline; a deadline already passed takes
// only one that is waiting. Stores the sender in *from. Returns the bytes
// received, NET_TIMEOUT, or -1 with errno set (interrupted waits are
// resumed).
ssize_t net_receive(int fd, const timeval *deadline, void *buf, size_t size, sockaddr_in *from);

// From now on every wait of this module (net_receive, net_sleep_until) also
// watches fd, and ends the process (exit status 1) as soon as fd becomes
// readable: the other end of a socket pair that only answers requests was
// closed. The network process watches its link to the clock process so.
void net_end_with(int fd);

// Sleeps until the time of day reaches *deadline.
void net_sleep_until(const timeval *deadline);
