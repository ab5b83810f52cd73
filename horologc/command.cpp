// Parsing of the control program's command line.
#include "command.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Turns the control program's argument list into a filled command struct, or reports why it can't.
// parse_command consumes the options first, then matches the command word together with its
// argument count, and hands a date argument to parse_date. That function tells an offset, an epoch
// time and a local calendar time apart by the first character, sharing parse_seconds between the
// two numeric forms. Results are returned as 1 or 0, and only parse_command writes messages about
// bad input; printing the usage text is left to the caller.
void print_usage()
{
    std::fputs("usage: horologc [-h host] [-w seconds] command\n"
               "commands:\n"
               "  msite [host]            print the name of the daemon's master\n"
               "  trace on|off            start or stop the daemon's protocol trace\n"
               "  test                    make the daemon act on its next timer now\n"
               "  date [+|-]SECONDS[.f]   move the network's date by so many seconds\n"
               "  date @SECONDS           set the network's date to seconds since 1970\n"
               "  date 'YYYY-MM-DD hh:mm[:ss]'  set the network's date to a local time\n"
               "The daemon is the one on this host unless -h (or msite's host) names\n"
               "another; -w sets how long to wait for its answer (default 10).\n"
               "Exit status: 0 when the daemon answered (test: when it was sent),\n"
               "1 when no answer came or sending failed, 2 on a usage error.\n",
               stderr);
}

// Parses an unsigned decimal with an optional fraction of up to six digits.
static int parse_seconds(const char *s, std::int64_t *sec, std::int32_t *usec)
{
    // Demanding a digit first rejects an empty string, ".5" and a second sign such as "+-5".
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return 0;
    std::int64_t whole = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        whole = whole * 10 + (*s - '0');
        // Checking after each digit keeps the value far below the 64-bit limit, however long the
        // digit string is.
        if (whole > 4000000000LL)
            return 0;
        s++;
    }
    std::int32_t frac = 0;
    if (*s == '.') {
        s++;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            // A seventh fractional digit is refused, not rounded away.
            if (digits == 6)
                return 0;
            frac = frac * 10 + (*s - '0');
            digits++;
            s++;
        }
        // Scales the fraction to microseconds by its digit count: ".5" gives 5 and then 500000,
        // ".05" gives 5 and then 50000.
        for (; digits < 6; digits++)
            frac *= 10;
    }
    // Trailing text fails here, before either output is written.
    if (*s != '\0')
        return 0;
    *sec = whole;
    *usec = frac;
    return 1;
}

int parse_date(const char *text, command *cmd)
{
    std::int64_t sec;
    std::int32_t usec;
    if (text[0] == '+' || text[0] == '-') {
        if (!parse_seconds(text + 1, &sec, &usec))
            return 0;
        if (text[0] == '-') {
            sec = -sec;
            // Microseconds must stay in 0..999999 even for a negative offset, so a second is
            // borrowed. "-1.25" becomes -2 seconds plus 750000 microseconds.
            if (usec != 0) {
                sec -= 1;
                usec = 1000000 - usec;
            }
        }
        cmd->date_relative = 1;
        cmd->date_sec = sec;
        cmd->date_usec = usec;
        return 1;
    }
    if (text[0] == '@') {
        // parse_seconds accepts up to 4000000000, but an absolute date must fit the signed 32-bit
        // seconds of the packet.
        if (!parse_seconds(text + 1, &sec, &usec) || sec > 0x7fffffffLL)
            return 0;
        cmd->date_relative = 0;
        cmd->date_sec = sec;
        cmd->date_usec = usec;
        return 1;
    }
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    int year, mon, day, hour, min, s = 0, used = 0;
    char sep;
    // Each %n records how far the scan got, first after the minutes and again after the seconds.
    // For "12:30:" the second one is never reached, so used still points at the last colon and the
    // end-of-text test below rejects it.
    int n = std::sscanf(text, "%4d-%2d-%2d%c%2d:%2d%n:%2d%n", &year, &mon, &day, &sep, &hour, &min, &used, &s, &used);
    if (n < 6 || (sep != ' ' && sep != 'T') || text[used] != '\0')
        return 0;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || s > 60 || hour < 0 || min < 0 || s < 0)
        return 0;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < 0 || t > 0x7fffffff)
        return 0;
    cmd->date_relative = 0;
    cmd->date_sec = t;
    cmd->date_usec = 0;
    return 1;
}

int parse_command(int argc, char **argv, command *cmd)
{
    cmd->host = "localhost";
    cmd->wait_ms = 10000;
    cmd->date_relative = 0;
    cmd->date_sec = 0;
    cmd->date_usec = 0;
    int i = 1;
    // Option scanning ends at the first argument that doesn't start with a dash, at a lone "-", or
    // at a dash followed by a digit.
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0' && !std::isdigit(argv[i][1])) {
        if (std::strcmp(argv[i], "-h") == 0 && i + 1 < argc) {
            cmd->host = argv[i + 1];
            i += 2;
        } else if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
            char *end;
            long w = std::strtol(argv[i + 1], &end, 10);
            // Empty text yields 0 and an overflowing number yields LONG_MAX, so the range test
            // catches both; 600 seconds is 600000 ms, which fits an int.
            if (*end != '\0' || w < 1 || w > 600) {
                std::fprintf(stderr, "horologc: bad wait %s\n", argv[i + 1]);
                return 0;
            }
            cmd->wait_ms = static_cast<int>(w * 1000);
            i += 2;
        } else {
            std::fprintf(stderr, "horologc: unknown option %s\n", argv[i]);
            return 0;
        }
    }
    if (i >= argc) {
        std::fputs("horologc: no command given\n", stderr);
        return 0;
    }
    const char *word = argv[i++];
    int left = argc - i;
    // A host given here replaces one set earlier with -h.
    if (std::strcmp(word, "msite") == 0 && left <= 1) {
        cmd->kind = CMD_MSITE;
        if (left == 1)
            cmd->host = argv[i];
        return 1;
    }
    // The argument count is part of each match, so "trace" with no argument, or with a word other
    // than on or off, falls through to the bad command message at the end.
    if (std::strcmp(word, "trace") == 0 && left == 1) {
        if (std::strcmp(argv[i], "on") == 0) {
            cmd->kind = CMD_TRACE_ON;
            return 1;
        }
        if (std::strcmp(argv[i], "off") == 0) {
            cmd->kind = CMD_TRACE_OFF;
            return 1;
        }
    }
    if (std::strcmp(word, "test") == 0 && left == 0) {
        cmd->kind = CMD_TEST;
        return 1;
    }
    if (std::strcmp(word, "date") == 0 && left == 1) {
        cmd->kind = CMD_DATE;
        if (parse_date(argv[i], cmd))
            return 1;
        std::fprintf(stderr, "horologc: bad date %s\n", argv[i]);
        return 0;
    }
    std::fprintf(stderr, "horologc: bad command %s\n", word);
    return 0;
}
