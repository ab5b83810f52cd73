// Leveled diagnostics of the agent and its fatal-error exit.
#pragma once

#include <cstdarg>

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

// Writes one message of the given level to standard error as "<text>\r\n",
// unless the level is above the fixed threshold (INFO).
void log_emit(int level, const char *format, va_list args);

// Logs at FATAL and ends the process with status 255; exit handlers run.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Log at their level and return.
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug1(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug2(const char *format, ...) __attribute__((format(printf, 1, 2)));
