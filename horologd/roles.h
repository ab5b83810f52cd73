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

// Picks the upstream net among the SLAVE nets: the current one if still
// SLAVE, else `hint` if SLAVE, else the first SLAVE net, else none.
void choose_upstream_net(net_entry *hint);

