// The state number of this host's status monitor, kept in "/var/lib/nfs/state".
#pragma once

#include <cstdint>
#include <string>

// The state file ("/var/lib/nfs/state"); tests point it elsewhere.
extern std::string state_path;

// This host's state number, zero before the first cycle.
extern uint32_t local_state;

// This host's canonical name, set in the first cycle.
extern char *local_name;

// Start cycles begun so far; zero only during the first (set by start-up).
extern uint16_t cycle_count;

// Reads the number in the state file at path, repairs a short file, and
// stores the next odd number in local_state and, atomically and durably, in
// the file: written to path + ".new", synced, renamed over path, and the
// directory synced, so that a power cut leaves the old number or the new one,
// never a torn or lost file. Every failure to open, read, re-create,
// position, write or sync the file is fatal.
void advance_state_file(const char *path);

// Runs once per start cycle: advances the state file and, in the first
// cycle only, determines local_name from the host name and the resolver.
void bump_state();

// The smallest odd number greater than old, modulo 2 to the power 32.
uint32_t next_odd_state(uint32_t old);
