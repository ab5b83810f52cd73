// The system log seam: the daemon's only way to the system log.
#pragma once

#include <syslog.h>

// Opens the system log with identity "horologd", facility daemon, the
// process id in every line, falling back to the console.
void log_open();

// Writes one line at the given level (LOG_ERR, LOG_WARNING, LOG_NOTICE,
// LOG_INFO ...); the format may use %m for the current error text.
void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
