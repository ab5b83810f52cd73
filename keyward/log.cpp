// Leveled diagnostics: every line goes to standard error, ended by "\r\n".
#include "log.h"

#include <cstdio>
#include <cstdlib>

// The agent offers no way to change the threshold: debug levels cost only a comparison.
static const int log_threshold = LOG_LEVEL_INFO;

// Prefix written before a message of the level, or nullptr for none.
static const char *level_prefix(int level)
{
    switch (level) {
    case LOG_LEVEL_DEBUG1: return "debug1";
    case LOG_LEVEL_DEBUG2: return "debug2";
    case LOG_LEVEL_DEBUG3: return "debug3";
    default: return nullptr;
    }
}

// Formats the message into a fixed area (cut when too long) and writes it with "\r\n".
void log_emit(int level, const char *format, va_list args)
{
    if (level > log_threshold)
        return;
    char fmtbuf[LOG_LINE_SIZE];
    const char *prefix = level_prefix(level);
    if (prefix != nullptr) {
        snprintf(fmtbuf, sizeof fmtbuf, "%s: %s", prefix, format);
        format = fmtbuf;
    }
    char msgbuf[LOG_LINE_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(msgbuf, sizeof msgbuf, format, args);
#pragma GCC diagnostic pop
    fprintf(stderr, "%s\r\n", msgbuf);
}

// Logs the message and ends the process normally with status 255.
void fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_emit(LOG_LEVEL_FATAL, format, args);
    va_end(args);
    exit(255);
}

// Logs at ERROR.
void error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_emit(LOG_LEVEL_ERROR, format, args);
    va_end(args);
}

// Logs at INFO.
void log_info(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_emit(LOG_LEVEL_INFO, format, args);
    va_end(args);
}

// Logs at DEBUG1 (never written at the fixed threshold).
void log_debug1(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_emit(LOG_LEVEL_DEBUG1, format, args);
    va_end(args);
}

// Logs at DEBUG2 (never written at the fixed threshold).
void log_debug2(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_emit(LOG_LEVEL_DEBUG2, format, args);
    va_end(args);
}
