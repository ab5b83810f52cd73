// The probe of a net for its master.
#pragma once

#include "netlist.h"

// Asks `net` for its master and sets the net's status: SLAVE when a trusted
// master answered or another host is already asking, else MASTER for a
// master-capable host and NOMASTER otherwise. Sends CONFLICT to the first
// master when two answer within 0.3 s.
void probe_for_master(net_entry *net);
