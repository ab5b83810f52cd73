// Election: standing as master candidate on one net.
#pragma once

#include "horologd.h"

// Broadcasts ELECTION on `net` and collects votes for three seconds.
// Returns MASTER when no objection came (the hosts that accepted are then in
// the host table), SLAVE when a refusal, a quit order, a trusted master or
// a persistent untrusted one made this host give way.
int election(net_entry *net);
