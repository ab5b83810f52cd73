// Restarts into role selection: what the protocol steps and the loops hand
// up to role selection as their returned status.
#pragma once

#include "netlist.h"

// Restart codes of a return to role selection.
constexpr int RESTART_LOST_MASTER = 1;  // the slave's election timer expired
constexpr int RESTART_QUIT = 2;         // told to quit, or host table full

// Code 0 to carry on, or a restart code and the net of the message that
// caused it (or null). Every level checks it and returns it on at once when
// its code is not 0; only role selection acts on it.
struct restart_status {
    int code;
    net_entry *cause;
};
constexpr restart_status CARRY_ON = {0, nullptr};

// Set by a restart with RESTART_QUIT and by any restart of a host that is
// not master-capable (role selection sets it, the loops read it).
extern int quit_recently;
