// The clock seam: the one place that reads, steps and slews the time of day,
// reads the elapsed-tick counter and its rate, writes the login accounting
// records around a clock step and renders calendar texts. Nothing else in
// the daemon calls those system interfaces.
#pragma once

#include <ctime>
#include <sys/time.h>

// Reads the time of day (gettimeofday) into *now.
void clock_now(timeval *now);

// Steps the clock to *when (settimeofday); a step ends any slew in
// progress. Returns 0, or -1 with errno set.
int clock_set(const timeval *when);

// Slews the clock by *delta, replacing any slew in progress: fast, through
// the kernel clock's tick and frequency (see slew.h), done in at most
// max(1 s, |delta| / 83333 ppm). Once a slew ran, a terminating signal or
// exit() first leaves what it has still to do to the gradual adjustment and
// puts tick and frequency back. Returns 0, or -1 with errno set (the slew in
// progress then stands).
int clock_adjust(const timeval *delta);

// Shortens *left (a time to wait) to the time until the running slew's
// deadline; returns 1 when it did, 0 when the wait may stay as it is. The
// seam's waits call it so that a slew ends on time whatever the daemon is
// waiting for.
int clock_slew_limit(timeval *left);

// Ends the running slew when its deadline has come. A refusal of the
// kernel is logged as the gradual adjustment's ("adjtime: %m").
void clock_slew_serve();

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
