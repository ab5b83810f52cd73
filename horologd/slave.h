// The slave loop: following the master of the upstream net, voting in
// elections, relaying queries and date changes, and, for a submaster,
// serving the nets it masters and breaking loops of masters.
#pragma once

#include "horologd.h"

// Runs while this host is not exactly master (slave, submaster or without
// a role). Left only by a restart.
[[noreturn]] void run_slave();

// Logs a change of master or of role, once per change.
void note_new_master(const tsp_packet *msg);

// Passes a date change the last readmsg returned on to the master of the
// upstream net and, when it acknowledges, acknowledges to the requester.
void forward_date_change(tsp_packet *msg, const char *new_date);

// Sleeps this host's answer delay before answering a MASTERUP or ELECTION,
// so that the hosts of a net do not all answer at once.
void sleep_answer_delay();
