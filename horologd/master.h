// The master loop: serving every net this host masters.
#pragma once

#include "horologd.h"

// Serves every net this host masters: answers messages, runs a round every
// SAMPLE_INTERVAL seconds and probes for loops. Left only by a restart.
[[noreturn]] void master();
