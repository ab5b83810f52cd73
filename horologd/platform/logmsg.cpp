// The system log seam.
#include "logmsg.h"

#include <cstdarg>

// Sets up and writes the system log, passing log_msg's variable arguments on to vsyslog.
void log_open()
{
    openlog("horologd", LOG_PID | LOG_CONS, LOG_DAEMON);
}

void log_msg(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(level, format, args);
    va_end(args);
}
