// The clock's fast slew in this process (slew.h on the kernel's clock): the
// slew in progress, its deadline for the loop that waits, and its end when
// the process ends. The clock seam's direct calls (clock.h) use it; after
// the split that is the clock process alone.
#pragma once

#include <sys/time.h>

// Slews the clock by *delta, replacing the slew in progress: through the
// kernel clock's tick alone, done in at most max(1 s, |delta| / 83300 ppm),
// then the tick back at its nominal 10000 us. Stores in
// *outstanding (when not null) what the replaced slew and the gradual
// adjustment still had to do, normalised (microseconds in 0..999999, the
// sign in the seconds). From the first slew on, a terminating signal or
// exit() first leaves the remainder of a running slew to the gradual
// adjustment and puts the tick back. The first slew of a process first
// does what clock_slew_start_up does. Returns 0, or -1 with errno set (the
// slew in progress then stands).
int clock_slew_apply(const timeval *delta, timeval *outstanding);

// Once in a process (the clock process when it starts, or its first slew
// if that comes first): a tick other than the nominal one, left by a slew
// that could not end (its daemon killed or crashed), is reset to 10000 us
// with a warning, "tick %ld left by an unfinished slew, reset to 10000";
// a refusal of the kernel is logged as "adjtimex: %m".
void clock_slew_start_up();

// Ends the running slew without its remainder, for a clock step that has
// just been made.
void clock_slew_drop();

// Milliseconds until the running slew's deadline (0 when it is due), or -1
// when none runs: the most the loop may wait before clock_slew_serve.
int clock_slew_wait_ms();

// Ends the running slew when its deadline has come. A refusal of the
// kernel is logged as the gradual adjustment's ("adjtime: %m").
void clock_slew_serve();

// Ends a running slew at once, its remainder left to the gradual adjustment,
// for a process about to end.
void clock_slew_finish();

// Forgets the slew in progress without touching the clock: for the process
// that hands clock changes to another (the network process after the
// split), whose copy of it is not its own.
void clock_slew_forget();
