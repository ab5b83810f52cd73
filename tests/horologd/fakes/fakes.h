// Fakes of the platform seams for the unit tests. The clock is a fake one:
// it stands still until a fake wait, receive or sleep moves it, so every
// timed rule is checked exactly and at once. Steps, slews and login records
// are only recorded, log lines are kept in memory, and the network is a
// scripted inbox and a recorded outbox of datagrams.
#pragma once

#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <vector>

// Every log_msg line as "<level> <text>", %m expanded.
extern std::vector<std::string> fake_log_lines;
// Every clock_adjust/clock_slew and clock_set/clock_step_dated request
// that succeeded, in order.
extern std::vector<timeval> fake_clock_adjusts;
extern std::vector<timeval> fake_clock_sets;
// The date records ("|", "}") of every clock_step_dated that happened.
extern std::vector<std::string> fake_step_records;
// When non-zero, steps (clock_set, clock_step_dated) or slews fail with
// this errno and are not recorded.
extern int fake_clock_step_errno;
extern int fake_clock_slew_errno;
// What clock_slew reports as the outstanding slew it replaced.
extern timeval fake_clock_outstanding;
// How many times clock_open_trace was called (each returns a fresh memfd).
extern int fake_trace_opens;
// Added to every clock_now reading (tests of clock arithmetic).
extern timeval fake_clock_offset;

// The fake time of day; clock_now reads it (plus fake_clock_offset).
extern timeval fake_now;
// Seconds of fake time since *since, as a double.
double fake_seconds_since(const timeval *since);
// Moves the fake clock on by `seconds` (never back).
void fake_advance(double seconds);

// One datagram of the fake network.
struct fake_datagram {
    int fd;                      // the socket it arrives at (inbox) or left from (outbox)
    sockaddr_in peer;            // its sender (inbox) or destination (outbox)
    std::vector<uint8_t> bytes;  // as on the wire
    timeval at;                  // arrival (inbox) or sending (outbox) time
};

// Datagrams waiting to be received, in any order: each is received no
// earlier than its time, the earliest first.
extern std::vector<fake_datagram> fake_inbox;
// Every datagram sent, in order.
extern std::vector<fake_datagram> fake_outbox;
// Called at every send after it is recorded (a scripted peer answering).
extern std::function<void(const fake_datagram &)> fake_on_send;
// When non-zero, sends fail with this errno.
extern int fake_send_errno;
// How many times a receive was called on each socket (tests of loops that
// must end).
extern long fake_receive_calls;

// A socket of the fake network bound to address:port (port 0: a fresh one).
int fake_socket(const char *address, in_port_t port, sockaddr_in *bound);
// The fake socket bound to exactly this address and port, or -1.
int fake_socket_at(const sockaddr_in *addr);
// Puts a datagram for socket fd into the inbox, `after` seconds from now.
void fake_deliver(int fd, const sockaddr_in *from, const void *bytes, size_t length, double after = 0);
// The descriptor the last net_open_icmp returned, -1 before.
extern int fake_icmp_fd;

// Addresses names_host_addresses resolves each name to (absent: unknown).
extern std::vector<std::pair<std::string, std::vector<in_addr_t>>> fake_hosts;

// Forgets everything recorded and scripted; the clock stays where it is.
void fake_reset();
