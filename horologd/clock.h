// The clock seam: the one place that reads, steps and slews the time of day,
// reads the elapsed-tick counter and its rate, writes the login accounting
// records around a clock step and renders calendar texts. Nothing else in
// the daemon calls those system interfaces.
#pragma once

#include <ctime>
#include <sys/time.h>

// Reads the time of day (gettimeofday) into *now.
void clock_now(timeval *now);

// Steps the clock to *when (settimeofday). Returns 0, or -1 with errno set.
int clock_set(const timeval *when);

// Slews the clock gradually by *delta (adjtime), cancelling any slew in
// progress. Returns 0, or -1 with errno set.
int clock_adjust(const timeval *delta);

// The elapsed-time tick counter (times()); only differences mean anything.
long clock_ticks();

// Clock ticks per second.
long clock_tick_rate();

// The standard 26-byte calendar text of t (ctime: 24 characters and a
// newline) in local time, in a buffer shared by all callers until the next
// call; a fixed placeholder text when t cannot be rendered.
const char *clock_calendar_text(time_t t);

// Writes a login accounting record with the given line, user "date" and an
// empty host, as around a clock step ("|" before, "}" after).
void clock_log_step(const char *line);
