// The slave loop: following the master of the upstream net, voting in
// elections, relaying queries and date changes, and, for a submaster,
// serving the nets it masters and breaking loops of masters.
#pragma once

#include "horologd.h"

// Runs while this host is not exactly master (slave, submaster or without
// a role). Returns only with a restart: RESTART_LOST_MASTER when the
// election timer ran out, RESTART_QUIT from a QUIT or a full host table.
restart_status run_slave();
