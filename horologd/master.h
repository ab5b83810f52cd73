// The master loop: serving every net this host masters.
#pragma once

#include "horologd.h"

// Serves every net this host masters: answers messages, runs a round every
// SAMPLE_INTERVAL seconds and probes for loops. Returns only with a restart
// (a QUIT that ends the mastership, or a full host table).
restart_status master();
