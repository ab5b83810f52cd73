// Net roles and role selection: the per-net statuses, the probe for a
// master, the suppression of false masters, the choice of the upstream net
// and the selection of the master or slave loop after start-up and after
// every restart.
#pragma once

#include "horologd.h"

// Runs role selection for ever: saves the restart point, decides the role on
// every net and enters the master loop or the slave loop. A restart returns
// here with its code. Never returns.
[[noreturn]] void select_role();

// Runs fn(arg) under a restart point of its own and returns the restart code
// it raised, or 0 when fn returned normally. Role selection runs each of its
// passes this way; so can anything a restart must end alone.
int with_restart_point(void (*fn)(void *), void *arg);

// Recomputes daemon_status and the net counters; writes the net status
// report to the trace when tracing.
void recount_status();

// Asks `net` for its master and sets the net's status: SLAVE when a trusted
// master answered or another host is already asking, else MASTER for a
// master-capable host and NOMASTER otherwise. Sends CONFLICT to the first
// master when two answer.
void probe_for_master(net_entry *net);

// Silences a host that has no right to act as master: discards every packet
// of `net` that is queued or arriving, logs it and orders the host to quit.
// `addr` and `name` are copied first, so they may point into the packet
// readmsg returned last.
void suppress(const sockaddr_in *addr, const char *name, net_entry *net);

// Makes `net` (possibly null) the upstream net; every other SLAVE net
// becomes IGNORE. The status of `net` itself is not changed.
void set_upstream_net(net_entry *net);

// Probes every net whose status is IGNORE or NOMASTER; a host that is not
// master-capable stops at the first net that is SLAVE.
void probe_idle_nets();

// Picks the upstream net among the SLAVE nets: the current one if still
// SLAVE, else `hint` if SLAVE, else the first SLAVE net, else none.
void choose_upstream_net(net_entry *hint);

// Copies a host name into a packet's name field (TSP_NAME_SIZE bytes),
// shortened to fit and always terminated.
void copy_name(char *field, const char *name);
