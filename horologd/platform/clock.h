// The clock seam: the one place that reads, steps and slews the time of day,
// writes the login accounting records around a clock step, opens the trace
// file, reads the elapsed-tick counter and its rate and renders calendar
// texts. Nothing else in the daemon calls those system interfaces.
//
// Once the daemon has split (split.h), the network process reads the time
// itself but hands every change of the clock and the opening of the trace
// file to the clock process as a request (clockmsg.h) and waits for its
// answer; before the split, and in the clock process, the calls are made
// here directly.
#pragma once

#include <ctime>
#include <sys/time.h>

// Reads the time of day (gettimeofday) into *now.
void clock_now(timeval *now);

// Steps the clock to *when (settimeofday); a step ends any slew in
// progress. Returns 0, or -1 with errno set.
int clock_set(const timeval *when);

// Steps the clock to *when framed by the login accounting records of a
// date change (line "|", user "date", the time before the step; then line
// "}" with the time after it). The records are written only when the step
// happened. Returns 0, or -1 with errno set.
int clock_step_dated(const timeval *when);

// Slews the clock by *delta, replacing any slew in progress: fast, through
// the kernel clock's tick (clockslew.h), done in at most
// max(1 s, |delta| / 83300 ppm). Returns 0, or -1 with errno set.
int clock_adjust(const timeval *delta);

// Slews as clock_adjust and stores in *outstanding the part of the replaced
// slew (and of the gradual adjustment) that was still to come. Returns 0,
// or -1 with errno set.
int clock_slew(const timeval *delta, timeval *outstanding);

// Opens the trace file "/var/log/horologd.log" for appending, emptied
// (created with mode 0666 less the umask). Returns the descriptor, which
// the caller owns, or -1 with errno set.
int clock_open_trace();

// From now on hands clock changes and the trace file's opening to the
// clock process at the other end of the socket pair `fd` (the network
// process calls this right after the split).
void clock_use_process(int fd);

// The elapsed-time tick counter (times()); only differences mean anything.
long clock_ticks();

// Clock ticks per second.
long clock_tick_rate();

// The standard 26-byte calendar text of t (ctime: 24 characters and a
// newline) in local time, in a buffer shared by all callers until the next
// call; a fixed placeholder text when t cannot be rendered.
const char *clock_calendar_text(time_t t);
