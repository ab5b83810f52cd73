// Leveled diagnostics of the agent and its fatal-error exit.
#pragma once

#include <cstdarg>
#include <cstdint>

enum LogLevel {
    LOG_LEVEL_QUIET = 0,
    LOG_LEVEL_FATAL = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_VERBOSE = 4,
    LOG_LEVEL_DEBUG1 = 5,
    LOG_LEVEL_DEBUG2 = 6,
    LOG_LEVEL_DEBUG3 = 7,
};

// Size of the areas a message and its prefixed format are built in.
constexpr int LOG_LINE_SIZE = 1024;

// Size of the area a name from a client is shown in (log_visible).
constexpr int LOG_NAME_SHOWN = 128;

// Sends the messages to the system log (identity ident, with the process id,
// facility AUTH) instead of standard error; the agent does so once detached.
void log_to_syslog(const char *ident);

// Writes one message of the given level to standard error as "<text>\r\n" (or to
// the system log), unless the level is above the fixed threshold (INFO).
void log_emit(int level, const char *format, va_list args);

// Logs at FATAL and ends the process with status 255; exit handlers run.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Log at their level and return.
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug1(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug2(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the length bytes of text into out as a terminated line safe to show: bytes
// outside printable ASCII (and the backslash) as \xNN, cut to size with "..." at the
// end when longer. Returns out.
char *log_visible(char *out, uint32_t size, const char *text, uint32_t length);
