// Election: standing as master candidate on one net.
#pragma once

#include "horologd.h"

// Broadcasts ELECTION on `net` and collects votes for three seconds.
// Returns MASTER when no objection came (the hosts that accepted are then in
// the host table), SLAVE when a refusal, a quit order, a trusted master or
// a persistent untrusted one made this host give way. When the host table
// fills up meanwhile, the election is abandoned: *restart then holds the
// restart of a full table (else CARRY_ON) and the result is SLAVE.
int election(net_entry *net, restart_status *restart);
