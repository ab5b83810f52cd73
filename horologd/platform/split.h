// The split of the daemon into two processes after start-up:
//
// - the network process (the child, named NETWORK_PROCESS_NAME) keeps the TSP socket and the raw ICMP
//   socket and runs everything that reads the network. It runs as the
//   system user "horologd", or as "nobody" (uid 65534) where that user does
//   not exist, with no capability at all (effective, permitted,
//   inheritable, ambient and bounding sets empty), no_new_privs set and a
//   system-call allow-list; it asks the clock process for every change of
//   the clock and for the trace file (clock.h). It is not chrooted: it
//   still reads the file system at run time, for the system log's socket
//   (reconnecting when the log daemon restarts) and the time zone of its
//   calendar texts, and a preloaded clock library (the test lab's) reads
//   its state file at every reading of the time.
// - the clock process (the parent, the process start-up ran in) closes the
//   network sockets, keeps CAP_SYS_TIME alone (none when it did not hold
//   it) and serves the network process's requests (clockhalf.h).
//
// When either ends the other follows: the network process ends as soon as
// one of its waits sees the socket pair closed (net_end_with), and the clock process leaves as soon as the socket pair
// is closed, with the network process's exit status or signal.
#pragma once

// The command name of the network process (as process lists show it); the
// clock process keeps the program's own, "horologd".
constexpr char NETWORK_PROCESS_NAME[] = "horologd-net";

// Splits the daemon. `keep` holds the descriptors the network process
// keeps (the TSP socket, the raw ICMP socket or -1), `trace_fd` the trace
// file's descriptor or -1 (flushed by the caller; the clock process closes
// its copy). Returns 0 in the network process, ready to run the daemon's
// loops; the clock process never returns. Returns -1 with the failed call
// logged when the split could not be made.
int split_daemon(const int *keep, int keep_count, int trace_fd);
