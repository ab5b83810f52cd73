// Tracing: the trace file, switching it on and off, packet lines and the
// date text.
#include "trace.h"

#include "clock.h"
#include "packet.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

int tracing = 0;
FILE *trace_file = nullptr;

void trace_on()
{
    if (trace_file == nullptr) {
        int fd = clock_open_trace();
        trace_file = fd < 0 ? nullptr : fdopen(fd, "w");
        if (trace_file == nullptr) {
            if (fd >= 0)
                close(fd);
            tracing = 0;
            return;
        }
        std::fprintf(trace_file, "Tracing started at %s\n", now_string());
    }
    tracing = 1;
}

void trace_off(const char *closing_format)
{
    if (tracing && trace_file != nullptr) {
        std::fprintf(trace_file, closing_format, now_string());
        std::fclose(trace_file);
        trace_file = nullptr;
    }
    tracing = 0;
}

const char *now_string()
{
    // A buffer of its own, so that a calendar text of another time can be
    // used alongside it.
    static char text[64];
    timeval now;
    clock_now(&now);
    std::snprintf(text, sizeof text, "%s", clock_calendar_text(now.tv_sec));
    return text;
}

void date_text(int32_t seconds, char *text)
{
    std::snprintf(text, 32, "%s", clock_calendar_text(seconds));
}

void trace_message(const tsp_packet *packet, const sockaddr_in *peer)
{
    if (trace_file == nullptr)
        return;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer->sin_addr, addr, sizeof addr);
    // The name is printed only up to its field's end, terminated or not.
    int name_len = static_cast<int>(strnlen(packet->name, TSP_NAME_SIZE));
    const char *type = tsp_type_name(packet->type);
    unsigned seq = packet->seq;
    switch (packet->type) {
    case TSP_LOOP:
        std::fprintf(trace_file, "%s %d %-6u #%d %-15s %.*s\n", type, packet->version, seq, packet->hops, addr,
                     name_len, packet->name);
        break;
    case TSP_SETTIME:
    case TSP_SETDATE:
    case TSP_SETDATEREQ: {
        // Month, day and clock time: the 15 characters after the weekday.
        const char *date = clock_calendar_text(packet->time.tv_sec);
        std::fprintf(trace_file, "%s %d %-6u %.15s %-15s %.*s\n", type, packet->version, seq,
                     std::strlen(date) >= 19 ? date + 4 : date, addr, name_len, packet->name);
        break;
    }
    case TSP_ADJTIME:
        std::fprintf(trace_file, "%s %d %-6u (%lld,%lld) %-15s %.*s   \n", type, packet->version, seq,
                     static_cast<long long>(packet->time.tv_sec), static_cast<long long>(packet->time.tv_usec), addr,
                     name_len, packet->name);
        break;
    default:
        std::fprintf(trace_file, "%s %d %-6u %-15s %.*s\n", type, packet->version, seq, addr, name_len, packet->name);
        break;
    }
}

int trace_active()
{
    // Tracing is on exactly while the file is open (trace_on, trace_off).
    return trace_file != nullptr;
}

void trace_line(const char *format, ...)
{
    if (!trace_active())
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(trace_file, format, args);
    va_end(args);
}

void trace_packet(const char *prefix, const tsp_packet *packet, const sockaddr_in *peer)
{
    if (!trace_active())
        return;
    std::fputs(prefix, trace_file);
    trace_message(packet, peer);
}

void trace_flush()
{
    if (trace_active())
        std::fflush(trace_file);
}

void trace_flush_or_end(const char *closing_format)
{
    if (trace_active() && std::fflush(trace_file) == EOF)
        trace_off(closing_format);
}

int trace_descriptor()
{
    if (trace_file == nullptr)
        return -1;
    std::fflush(trace_file);
    return fileno(trace_file);
}
