// Logging of refused calls at a bounded cost. Each refusal line is written
// by a short-lived child, so the daemon never blocks on the system log or
// the RPC program database; at most MAX_LOG_CHILDREN such children are alive
// at once, and the calls refused from one address are logged at most once
// per REFUSAL_LOG_INTERVAL seconds. The calls left out are counted and
// reported as "%lu more refused calls from %s" when their address's
// interval is over.
#pragma once

#include <ctime>
#include <netinet/in.h>

constexpr int MAX_LOG_CHILDREN = 4;
constexpr int REFUSAL_LOG_INTERVAL = 5;
constexpr int REFUSAL_TABLE_SIZE = 64;

// Forks a child that writes "connect from %s to %s in %s%s" to the system
// log, preceded by the count line when suppressed is not 0; 1 when a child
// was started, 0 when MAX_LOG_CHILDREN are alive or the fork failed.
int log_connection(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                   const char *suffix, unsigned long suppressed);

// Logs one refused call through log_connection, or counts it when its
// address was logged less than REFUSAL_LOG_INTERVAL seconds ago or no child
// can be started.
void note_refusal(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                  const char *suffix);

// When a count of left-out refusals is next due to be written; -1 when none is waiting.
time_t refusal_summary_due();

// Writes the count line of every address whose interval is over (each by a
// child; those that find no free child wait for the next turn).
void write_refusal_summaries();

// Forgets every address and every child (for tests).
void refusals_reset();
