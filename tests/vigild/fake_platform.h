// A fake platform seam for vigild's unit tests: a resolver table, a
// captured system log and a fixed clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct fake_host {
    std::string name;  // canonical name
    std::vector<std::string> aliases;
    std::vector<std::string> addrs;  // dotted quads
};

struct fake_log_line {
    int level;
    std::string text;
};

// Replaces the resolver's table; lookups match the canonical name, an
// alias, or (for a dotted quad) resolve to the address itself.
void fake_set_hosts(const std::vector<fake_host> &hosts);

// Number of by-name lookups made so far.
extern int fake_lookup_count;

// Everything written to the system log.
extern std::vector<fake_log_line> fake_log;

// Datagrams the code under test sent, with their destinations.
struct fake_datagram {
    std::vector<unsigned char> bytes;
    uint32_t addr;  // network byte order
    uint16_t port;  // host byte order
};
extern std::vector<fake_datagram> fake_sent;

// Datagrams plat_recvfrom hands out, first in first out.
extern std::vector<fake_datagram> fake_inbox;

// The host name plat_gethostname reports.
extern std::string fake_hostname;

// The time plat_now reports (1000 unless a test moves it).
extern long fake_now;

// With fake_defer_lookups, plat_lookup_start keeps every lookup until
// fake_finish_lookups answers them (from the resolver table when answer
// is true, as unknown otherwise; the answered ones no longer count in
// fake_lookup_count); without, it answers at once from the table.
// plat_wait_fds moves fake_now on by its limit.
extern bool fake_defer_lookups;
int fake_finish_lookups(bool answer);

// With fake_defer_host_lookups, plat_lookup_host_start keeps every lookup
// until fake_finish_host_lookups answers them (from the resolver table when
// answer is true, as unknown otherwise); without, it answers at once.
// fake_host_lookups_started counts every lookup started.
extern bool fake_defer_host_lookups;
extern int fake_host_lookups_started;
int fake_finish_host_lookups(bool answer);

// Modification times plat_file_changed sees, by path (missing paths: no file).
void fake_set_stamp(const std::string &path, long long mtime_sec);


// What the code under test did, in order: "fsync PATH" for each sync (the
// path behind the descriptor) and "send PORT" for each datagram sent.
extern std::vector<std::string> fake_events;

// The error plat_fsync fails with; 0: it succeeds.
extern int fake_fsync_errno;

// Sizes asked of plat_prepare_receiver.
extern int fake_rcvbuf;

// The descriptor plat_watch_files hands out (-1: files cannot be watched)
// and the number of events plat_watch_read reports next (below 0: the
// files changed and can no longer all be watched).
extern int fake_watch_fd;
extern int fake_watch_events;
