// Parsing of time spans.
#include "duration.h"

// Seconds of a unit letter, or 0 for none.
static uint64_t unit_seconds(char c)
{
    switch (c) {
    case 's':
    case 'S': return 1;
    case 'm':
    case 'M': return 60;
    case 'h':
    case 'H': return 3600;
    case 'd':
    case 'D': return 86400;
    case 'w':
    case 'W': return 604800;
    default: return 0;
    }
}

int parse_duration(const char *text, uint32_t *seconds)
{
    uint64_t total = 0;
    const char *p = text;
    if (*p == '\0')
        return 0;
    while (*p != '\0') {
        if (*p < '0' || *p > '9')
            return 0;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            if (value > UINT32_MAX)
                return 0;
            p++;
        }
        uint64_t unit = 1;
        if (*p != '\0') {
            unit = unit_seconds(*p);
            if (unit == 0)
                return 0;
            p++;
        }
        total += value * unit;
        if (total > UINT32_MAX)
            return 0;
    }
    if (total == 0)
        return 0;
    *seconds = static_cast<uint32_t>(total);
    return 1;
}
