// Logging of refused calls at a bounded cost, written by the daemon itself
// (so the journal files the lines under the daemon's unit). The calls refused
// from one address are logged at most once per REFUSAL_LOG_INTERVAL seconds,
// and all addresses together get at most REFUSAL_LINE_BUDGET lines per
// interval, whatever their number. Every call left out is counted: a
// "%lu more refused calls from %s" line for its address when its interval is
// over and the budget allows, otherwise one "%lu more refused calls from
// other addresses" line per interval for all such calls together.
#pragma once

#include <ctime>
#include <netinet/in.h>

constexpr int REFUSAL_LOG_INTERVAL = 5;
constexpr int REFUSAL_TABLE_SIZE = 64;
constexpr int REFUSAL_LINE_BUDGET = 16;

// Writes "connect from %s to %s in %s%s" to the system log at severity.
void log_connection(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                    const char *suffix);

// Logs one refused call through log_connection, or counts it when its
// address was logged less than REFUSAL_LOG_INTERVAL seconds ago or the
// interval's budget of lines is spent.
void note_refusal(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                  const char *suffix);

// When a count of left-out refusals is next due to be written; -1 when none is waiting.
time_t refusal_summary_due();

// Writes the counts that are due: one line per address whose interval is
// over while the budget lasts, the rest in the line for other addresses.
void write_refusal_summaries();

// Forgets every address and count (for tests).
void refusals_reset();
