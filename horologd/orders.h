// The orders the master loop and the slave loop both give, one copy of each:
// requests carrying this host's name, QUIT, the resolution of rival masters,
// LOOP probes, the suppression of a false master, the announcement of
// mastership, admission to the host table, miss counting, switching the
// trace, and the current second.
#pragma once

#include "readmsg.h"

// The seconds of the current time.
long now_seconds();

// Fills *msg as a request of `type` carrying this host's name, all else zero.
void build_request(tsp_packet *msg, int type);

// Sends QUIT to a host (once when bad is non-zero); returns 1 when it was
// acknowledged.
int order_quit(const sockaddr_in *to, const char *name, int bad);

// Broadcasts RESOLVE on `net`; returns 1 with the answering master's packet
// in *answer, or 0.
int ask_masters(net_entry *net, tsp_received *answer);

// How quit_rivals reports a rival that did not acknowledge its QUIT.
struct rival_failure {
    int level;           // log level
    const char *format;  // log line, one %s for the rival's name
    int remove;          // 1: the rival leaves the host table
};

// Asks a mastered net for rival masters up to three times, enters each in
// the host table and orders it to quit (once when it missed before).
// Returns CARRY_ON, or the restart of a full host table.
restart_status quit_rivals(net_entry *net, const rival_failure *failure);

// Which nets send_loop_probes announces a LOOP on.
enum loop_nets { LOOP_ON_EVERY_NET, LOOP_ON_MASTERED_NETS };

// Sends one LOOP probe, each with a sequence number of its own, on the
// chosen nets, so that a loop of masters shows itself. A failed send is
// reported as `module` with call site `site`.
void send_loop_probes(loop_nets which, const char *module, int site);

// Silences a host that has no right to act as master: discards every packet
// of `net` that is queued or arriving, logs it and orders the host to quit.
void suppress(const sockaddr_in *addr, const char *name, net_entry *net);

// Broadcasts MASTERUP on `net` and notes the time.
void announce_master(net_entry *net);

// The host table entry for a host heard on a mastered net (see add_host).
// When the table is full this host gives up being master: it logs, stops
// being master-capable and returns null; the caller then returns
// full_table_restart(net) up to role selection.
host_entry *admit_host(const char *name, const sockaddr_in *addr, net_entry *net);

// The restart a full host table asks for: RESTART_QUIT, caused by `net`.
restart_status full_table_restart(net_entry *net);

// Counts a failure of a host and removes it at MISS_LIMIT, tracing
// purge_format (one %s for the name) and a newline when `newline` is set.
// Returns the entry a walk of the table continues from.
host_entry *count_miss(host_entry *e, const char *purge_format, int newline);

// Traces a packet of a type the loop has no use for, as garbage.
void trace_garbage(const tsp_received *got);

// Starts tracing (see trace_on) and then writes the net status report and
// the host table.
void start_tracing();

// Writes the reports and stops tracing (see trace_off).
void stop_tracing(const char *closing_format);
