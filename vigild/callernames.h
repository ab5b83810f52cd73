// The names of callers' addresses for the access rules, found without
// holding the service loop: the address's reverse name, trusted only when a
// forward lookup of that name includes the address again. The lookups run on
// the asynchronous resolver; a request whose caller's names are not known
// yet is dropped, and the caller's retransmission finds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Callers whose names are kept at most; the table starts afresh when full.
// Also the bound of callers whose lookups run at once: a further caller
// gets 0 and no lookup until one of them is answered.
constexpr int CALLER_NAMES_SIZE = 1024;

// Seconds a caller's names are kept (also when there were none).
constexpr int CALLER_NAMES_TTL = 60;

// 1 and *names, the confirmed canonical name and aliases (empty when the
// address has no confirmed name), when they are known; 0 while their
// lookups run (the first call starts them).
int caller_names(uint32_t addr, std::vector<std::string> *names);

// Forgets every caller's names (the resolver's files changed, or tests).
void caller_names_clear();
