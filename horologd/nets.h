// The nets this host serves as a table: the statuses of the nets, the
// counters over them and the upstream net.
#pragma once

#include "horologd.h"

// Recomputes daemon_status and the net counters; writes the net status
// report to the trace when tracing.
void recount_status();

// Makes `net` (possibly null) the upstream net; every other SLAVE net
// becomes IGNORE. The status of `net` itself is not changed.
void set_upstream_net(net_entry *net);
