// The nets this host serves as a table: the statuses of the nets, the
// counters over them and the upstream net.
#pragma once

#include "netlist.h"

// OR of every net's status without the IGNORE bit: 0, SLAVE, MASTER or
// SLAVE|MASTER.
extern int daemon_status;
// The net this host is a slave on, or null.
extern net_entry *upstream_net;
// Counters recomputed by recount_status.
extern int net_count, master_net_count, slave_net_count, ignored_net_count;

// Recomputes daemon_status and the net counters; writes the net status
// report to the trace when tracing.
void recount_status();

// Makes `net` (possibly null) the upstream net; every other SLAVE net
// becomes IGNORE. The status of `net` itself is not changed.
void set_upstream_net(net_entry *net);
