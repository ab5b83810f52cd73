// The master loop and the operations a submaster's slave loop shares with
// it: announcing mastership, admitting slaves, obeying QUIT, changing the
// date.
#pragma once

#include "horologd.h"

// Serves every net this host masters: answers messages, runs a round every
// SAMPLE_INTERVAL seconds and probes for loops. Left only by a restart.
[[noreturn]] void master();

// Broadcasts MASTERUP on `net` and notes the time.
void announce_master(net_entry *net);

// Admits the sender of a SLAVEUP on a net this host masters; sets its clock
// at once unless it answered this host's own MASTERUP within 3 seconds.
void new_slave(const tsp_packet *msg);

// Reacts to a QUIT that readmsg returned last: a trusted sender (or a
// repeated untrusted one) on a mastered net makes this host give up the net
// and restart role selection; a first untrusted one is suppressed.
void handle_quit(const tsp_packet *msg);

// Applies an accepted date change that readmsg returned last: acknowledges
// it, then moves the network's time gradually (under 10 s) or sets every
// clock.
void master_date_change(tsp_packet *msg);

// Copies the calendar text of a time's seconds, with its newline, into
// `text` (at least 32 bytes).
void date_text(int32_t seconds, char *text);
