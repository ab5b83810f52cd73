// The state number of this host's status monitor, kept in "/var/lib/nfs/state".
#pragma once

#include <cstdint>

// Reads the number in the state file at path, repairs a short file, stores
// the next odd number in the file and in local_state. Every failure to open,
// read, re-create, position or write the file is fatal.
void advance_state_file(const char *path);

// Runs once per start cycle: advances "/var/lib/nfs/state" and, in the first
// cycle only, determines local_name from the host name and the resolver.
void bump_state();

// The smallest odd number greater than old, modulo 2 to the power 32.
uint32_t next_odd_state(uint32_t old);
