// The platform seam of vigild: the clock, the host name, the resolver, the
// system log, the interface list and the datagram sockets of the notification
// engine. No other module calls these system interfaces directly, so unit
// tests can link a fake of this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>

// Current time of day in seconds.
time_t plat_now();

// Calendar fields of the given time in local time; fills *out.
void plat_localtime(time_t t, struct tm *out);

// The process id.
int plat_getpid();

// Copies the system's host name into buf (size bytes); 0 on success, -1 with errno set.
int plat_gethostname(char *buf, size_t size);

// The resolver's by-name lookup; the result lives in the resolver's storage
// until the next lookup, none when the name is unknown.
const struct hostent *plat_host_by_name(const char *name);

// Starts an asynchronous by-name lookup (IPv4) that never blocks: done(arg,
// found) is called exactly once, from plat_lookup_process (or from here when
// the answer is at hand), with found 1 when the name is known, 0 when it is
// not or the name servers did not answer in time. 0 when no lookup could be
// started (done is then not called).
int plat_lookup_start(const char *name, void (*done)(void *arg, int found), void *arg);

// As plat_lookup_start, by name (addr none) or by IPv4 address (name
// none): done(arg, h) gets the answer, valid only during the call, or none
// when there is none.
int plat_lookup_host_start(const char *name, const struct in_addr *addr,
                           void (*done)(void *arg, const struct hostent *h), void *arg);

// Adds the descriptors of the lookups in progress to the sets and returns
// the highest (-1 for none); shortens *limit to when they next need
// attention (sets *has_limit when it gave one).
int plat_lookup_fds(fd_set *read, fd_set *write, struct timeval *limit, int *has_limit);

// Serves the lookups whose descriptors are ready in the sets or whose time
// ran out, calling their done functions.
void plat_lookup_process(fd_set *read, fd_set *write);

// Waits until a descriptor up to top in the sets is ready or the limit has
// passed, leaving the ready ones in the sets (none on a time-out or error).
void plat_wait_fds(int top, fd_set *read, fd_set *write, struct timeval *limit);

// Reads the resolver's configuration again (its files changed); lookups in
// progress are started again on the new configuration.
void plat_lookup_reconfigure();

// The resolver's by-address lookup for an IPv4 address of len bytes.
const struct hostent *plat_host_by_addr(const void *addr, int len);

// The name of an RPC program from the system's RPC program database, copied
// into buf (size bytes); 0 when the database has no entry for it.
int plat_rpc_program_name(unsigned long prog, char *buf, size_t size);

// Opens the system log with the identity, the process id option and facility LOCAL5.
void plat_log_open(const char *ident);

// Writes one text to the system log at the given level (format "%s").
void plat_log_write(int level, const char *text);

// Calls add(address) for every IPv4 address (network byte order) of an
// interface that is up; stops early when add returns 0. Returns 0 when the
// interface list could not be read, 1 otherwise. Failures are reported
// through perror with the name of the failed request.
int plat_scan_up_addrs(int (*add)(uint32_t addr));

// A new IPv4 UDP socket, or -1 with errno set.
int plat_udp_socket();

// Binds the socket to a free reserved port on any address; 0 on success.
int plat_bind_reserved(int fd);

// A new IPv4 socket of the type (SOCK_DGRAM or SOCK_STREAM) bound to port
// (host order) on any address; a stream socket reuses the address and
// listens. -1 with errno set.
int plat_bound_socket(int type, int port);

// Binds the socket to port (host order) on any address; 0 on success.
int plat_bind_port(int fd, int port);

// Makes reads of the descriptor return at once when nothing waits; 0 on success.
int plat_set_nonblocking(int fd);

// 1 when something waits to be read on the descriptor, 0 when not.
int plat_readable(int fd);

// Sends one datagram; the number of bytes sent or -1 with errno set.
long plat_sendto(int fd, const void *buf, size_t len, const struct sockaddr_in *to);

// Receives one datagram and its source; the byte count or -1 with errno set.
long plat_recvfrom(int fd, void *buf, size_t len, struct sockaddr_in *from);

// Closes the system log connection; the next write opens it again.
void plat_log_close();

// Makes the socket's receive buffer at least bytes large (beyond the system's
// limit where the process may) and its reads non-blocking; 0 on success.
int plat_prepare_receiver(int fd, int bytes);

// What identifies one version of a file: device, inode, size and
// modification time; all zero (exists 0) when the file is missing.
struct file_stamp {
    int exists;
    unsigned long dev;
    unsigned long ino;
    long long size;
    long long mtime_sec;
    long mtime_nsec;
};

// A file whose changes are watched: its path, and what the platform keeps
// between two looks (fd -1 and a zero stamp before the first).
struct watched_file {
    const char *path;
    int fd;
    file_stamp stamp;
};

// 1 when the file is not the version seen at the last call (at the first
// call: when it exists), 0 when it is. An edit in place changes its modification
// time; a file replaced or removed is seen by its old copy having no name
// left. The file is kept open between calls, so a look costs no path walk.
int plat_file_changed(watched_file *w);

// Starts watching the files and the directories that hold them for
// changes: a descriptor that becomes readable when one of them is written,
// replaced, created or removed, or -1 when the system cannot watch them all
// (a missing file counts as watched, through its directory; a symbolic link
// to a missing file does not).
int plat_watch_files(const char *const *paths, int count);

// Reads every event waiting on a descriptor of plat_watch_files (without
// blocking) and watches the files again where they were replaced; 1 when an
// event concerned one of the files, 0 when none did, -1 when one concerned
// them but they could not all be watched again (the descriptor then no
// longer sees every change).
int plat_watch_read(int fd, const char *const *paths, int count);

// Closes a descriptor made by this module.
void plat_close(int fd);

// Puts the file or directory behind fd on stable storage; 0 on success,
// -1 with errno set.
int plat_fsync(int fd);

