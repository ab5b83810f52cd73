// The command line of the control program: which packet to send and to
// whom.
#pragma once

#include <cstdint>

enum command_kind { CMD_MSITE, CMD_TRACE_ON, CMD_TRACE_OFF, CMD_TEST, CMD_DATE };

struct command {
    command_kind kind;
    const char *host;        // daemon to ask; "localhost" unless named
    int wait_ms;             // how long to wait for the answer
    int date_relative;       // CMD_DATE: 1 when the time is an offset from now
    std::int64_t date_sec;   // CMD_DATE: the absolute date or the offset
    std::int32_t date_usec;  // CMD_DATE: microseconds of it, 0..999999
};

// Parses argv into `cmd`. Returns 1 on success, 0 on a usage error after
// writing the reason to standard error.
int parse_command(int argc, char **argv, command *cmd);

// Parses a date argument: "+S[.f]" or "-S[.f]" is an offset in seconds from
// now; "@S" is seconds since the epoch; "YYYY-MM-DD hh:mm[:ss]" (or with a
// "T" between) is a local time. Returns 1 and fills the date fields of
// `cmd` on success, else 0.
int parse_date(const char *text, command *cmd);

// Prints the usage text to standard error.
void print_usage();
