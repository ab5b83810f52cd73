// Logging and checked allocation of vigild: one leveled call that writes to
// the system log, or to standard error in foreground debug mode.
#pragma once

#include <cstddef>

// Bits of run_flags.
constexpr unsigned FLAG_NO_DAEMON = 1;
constexpr unsigned FLAG_LOG_STDERR = 2;

// The options -F and -d, set by start-up and read by every logging call.
extern unsigned int run_flags;

// The program name (identity in the system log and in standard-error lines)
// and the version text.
extern const char *program_name;
extern const char *version_text;

// Opens the system log (unless logging to standard error), records the
// process id and logs "Version %s Starting".
void log_open();

// Reconnects to the system log after the daemon closed every descriptor.
void log_reopen();

// Formats a line (at most 1023 characters, "%m" allowed) and writes it:
// levels up to informational go to the system log, debug lines are dropped;
// with FLAG_LOG_STDERR every line goes to standard error with a time stamp.
void log_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Logs the formatted text at error level and ends the process with status 2.
[[noreturn]] void log_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Allocates size bytes; a null result for size 0; fatal when memory is exhausted.
void *checked_malloc(size_t size);

// A fresh copy of text owned by the caller; fatal when memory is exhausted.
char *checked_strdup(const char *text);

// True when debug-only lines are to be produced at all (-F -d mode).
bool log_debug_enabled();
