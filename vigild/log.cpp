// Leveled logging to the system log or standard error; fatal exit; checked allocation.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "platform.h"

unsigned int run_flags;
const char *program_name = "vigild";
const char *version_text = "0.3.1";

static int recorded_pid;

// Formats into a 1024-byte buffer; the library's "%m" stands for errno's text.
static void format_text(char *buf, size_t size, const char *format, va_list ap)
{
    vsnprintf(buf, size, format, ap);
    buf[size - 1] = '\0';
}

// Writes an already formatted text to the chosen destination.
static void write_text(int level, const char *text)
{
    if (!(run_flags & FLAG_LOG_STDERR)) {
        if (level <= LOG_INFO)
            plat_log_write(level, text);
        return;
    }
    struct tm tm;
    plat_localtime(plat_now(), &tm);
    fprintf(stderr, "%02d/%02d/%04d %02d:%02d:%02d %s[%d]: %s\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
            tm.tm_hour, tm.tm_min, tm.tm_sec, program_name, recorded_pid, text);
    fflush(stderr);
}

// Opens the log and announces the version.
void log_open()
{
    if (!(run_flags & FLAG_LOG_STDERR))
        plat_log_open(program_name);
    recorded_pid = plat_getpid();
    log_line(LOG_NOTICE, "Version %s Starting", version_text);
}

// A fresh connection after detaching; the old descriptor number may be reused.
void log_reopen()
{
    if (run_flags & FLAG_LOG_STDERR)
        return;
    plat_log_close();
    plat_log_open(program_name);
    recorded_pid = plat_getpid();
}

// Formats and writes one line at the given level.
void log_line(int level, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    format_text(text, sizeof text, format, ap);
    va_end(ap);
    write_text(level, text);
}

// Logs at error level and exits with status 2.
void log_fatal(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    format_text(text, sizeof text, format, ap);
    va_end(ap);
    log_line(LOG_ERR, "%s", text);
    exit(2);
}

// Allocates memory or ends the process.
void *checked_malloc(size_t size)
{
    if (size == 0)
        return nullptr;
    void *p = malloc(size);
    if (!p)
        log_fatal("malloc failed");
    return p;
}

// Copies a text or ends the process.
char *checked_strdup(const char *text)
{
    char *p = strdup(text);
    if (!p)
        log_fatal("strdup failed");
    return p;
}

// Lines "logged only with -d" are produced only when this holds.
bool log_debug_enabled()
{
    return (run_flags & FLAG_LOG_STDERR) != 0;
}
