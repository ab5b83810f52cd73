// Leveled diagnostics: every line goes to standard error, ended by "\r\n".
#include "log.h"

#include <string.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>

// The agent offers no way to change the threshold: debug levels cost only a comparison.
static const int log_threshold = LOG_LEVEL_INFO;

static int use_syslog = 0;

void log_to_syslog(const char *ident)
{
    openlog(ident, LOG_PID, LOG_AUTH);
    use_syslog = 1;
}

// The system log's priority of a level.
static int syslog_priority(int level)
{
    switch (level) {
    case LOG_LEVEL_FATAL: return LOG_CRIT;
    case LOG_LEVEL_ERROR: return LOG_ERR;
    case LOG_LEVEL_INFO: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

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
    if (use_syslog)
        syslog(syslog_priority(level), "%s", msgbuf);
    else
        fprintf(stderr, "%s\r\n", msgbuf);
}

char *log_visible(char *out, uint32_t size, const char *text, uint32_t length)
{
    static const char HEX[] = "0123456789abcdef";
    static const char MARK[] = "...";
    uint32_t o = 0;
    for (uint32_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t need = c >= 0x20 && c < 0x7f && c != '\\' ? 1 : 4;
        // Room for the mark and the terminator stays free while bytes remain.
        uint32_t reserve = i + 1 < length ? sizeof MARK : 1;
        if (o + need + reserve > size) {
            if (size >= sizeof MARK) {
                o = o + sizeof MARK > size ? size - sizeof MARK : o;
                memcpy(out + o, MARK, sizeof MARK);
            } else if (size > 0) {
                out[0] = '\0';
            }
            return out;
        }
        if (need == 1) {
            out[o++] = static_cast<char>(c);
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = HEX[c >> 4];
            out[o++] = HEX[c & 15];
        }
    }
    if (size > 0)
        out[o < size ? o : size - 1] = '\0';
    return out;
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
