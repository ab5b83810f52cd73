// The slave loop: following the master of the upstream net, voting in
// elections, relaying queries and date changes, and, for a submaster,
// serving the nets it masters and breaking loops of masters.
#pragma once

#include "horologd.h"

// Runs while this host is not exactly master (slave, submaster or without
// a role). Left only by a restart.
[[noreturn]] void run_slave();
