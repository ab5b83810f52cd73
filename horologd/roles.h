// Net roles and role selection: the per-net statuses, the probe for a
// master, the suppression of false masters, the choice of the upstream net
// and the selection of the master or slave loop after start-up and after
// every restart.
#pragma once

#include "horologd.h"

// Runs role selection for ever: decides the role on every net and runs the
// master loop or the slave loop; the restart a loop returns decides the
// next pass. Never returns. Role selection is the only place that decides
// what runs next.
[[noreturn]] void select_role();

// One pass of role selection after the restart `last` (CARRY_ON at start):
// decides the role on every net and runs the master or the slave loop.
// Returns the restart that ended the pass.
restart_status select_role_once(restart_status last);

// Picks the upstream net among the SLAVE nets: the current one if still
// SLAVE, else `hint` if SLAVE, else the first SLAVE net, else none.
void choose_upstream_net(net_entry *hint);
