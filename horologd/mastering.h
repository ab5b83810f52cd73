// What a master and a submaster both do on a net they master: admitting
// slaves, obeying QUIT and applying a date change.
#pragma once

#include "readmsg.h"

// Admits the sender of a SLAVEUP on a net this host masters; sets its clock
// at once unless it answered this host's own MASTERUP within 3 seconds.
// Returns CARRY_ON, or the restart of a full host table.
restart_status new_slave(const tsp_received *got);

// Reacts to a QUIT: a trusted sender (or a repeated untrusted one) on a
// mastered net makes this host give up the net and return a restart with
// RESTART_QUIT; a first untrusted one is suppressed (CARRY_ON).
restart_status handle_quit(const tsp_received *got);

// Applies an accepted date change: acknowledges it, then moves the
// network's time gradually (under 10 s) or sets every clock.
void master_date_change(const tsp_received *got);
