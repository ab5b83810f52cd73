// Fakes of the clock and system-log seams for the unit tests: the clock is
// read for real, but steps, slews and login records are only recorded, and
// log lines are kept in memory.
#pragma once

#include <string>
#include <syslog.h>
#include <sys/time.h>
#include <vector>

// Every log_msg line as "<level> <text>", %m expanded.
extern std::vector<std::string> fake_log_lines;
// Every clock_adjust and clock_set request, in order.
extern std::vector<timeval> fake_clock_adjusts;
extern std::vector<timeval> fake_clock_sets;
// Every clock_log_step line.
extern std::vector<std::string> fake_step_records;
// Added to every clock_now reading (tests of clock arithmetic).
extern timeval fake_clock_offset;

// Forgets everything recorded.
void fake_reset();
