// Time spans as users write them for sshd_config: a number of seconds ("90"), or
// numbers each followed by a unit s, m, h, d or w (either case), added up ("1m30s",
// "2h", "1d").
#pragma once

#include <cstdint>

// Parses text into *seconds: 1 when it is a span of 1 to 4294967295 seconds, 0 for
// anything else (empty, signs, spaces, unknown units, a unit without a number, zero,
// too large).
int parse_duration(const char *text, uint32_t *seconds);
