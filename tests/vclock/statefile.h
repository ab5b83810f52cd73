// The file that holds one lab host's virtual clock, shared by every process
// of that host (daemon, control programs, ICMP responder) and read and set
// by the tests from outside. It is a few lines of text,
//     offset_ns <n>
//     pending_ns <n>
//     since_ns <n>
// (see vstate.h), read under a shared flock and rewritten in place under an
// exclusive one. Everything here goes to the kernel through syscall(2)
// directly, so that the shim stays clear of the C library's own clock code
// and of any interceptors a sanitized program carries.
#pragma once

#include "vstate.h"

#include <cstddef>
#include <ctime>

// Longest text of a state record.
constexpr size_t VCLOCK_STATE_MAX = 256;

// Reads a record from text of len bytes; returns 1 when it is complete and
// well-formed, 0 otherwise (st is then unspecified).
int vclock_state_parse(const char *text, size_t len, vclock_state *st);

// Writes the record's text into buf (size len); returns its length, or 0
// when it does not fit.
size_t vclock_state_format(const vclock_state *st, char *buf, size_t len);

// The clock clk of the real system in nanoseconds, or 0 if it cannot be read.
int64_t vclock_real_ns(clockid_t clk);

// Reads the record of the file at path under a shared lock; returns 0, or a
// negative errno value (-EINVAL for a malformed file).
int vclock_state_read(const char *path, vclock_state *st);

// Changes the record at path under an exclusive lock: reads it, hands it to
// change together with the monotonic time and arg, and writes it back when
// change returns 0. Returns change's result, or a negative errno value when
// the file cannot be used.
int vclock_state_update(const char *path, int (*change)(vclock_state *st, int64_t mono_ns, void *arg), void *arg);

// Creates (or replaces) the file at path holding st; returns 0 or a negative
// errno value.
int vclock_state_create(const char *path, const vclock_state *st);

// Appends the event's line to the host's event file at path (created when
// missing):
//     adjtime <amount_ns> <mono_ns> <mono_ns>
//     frequency <amount_ns> <start_mono_ns> <end_mono_ns>
// Returns 0 or a negative errno value.
int vclock_event_append(const char *path, const vclock_event *ev);

// The host's current offset in nanoseconds, read from the file at path;
// returns 0 and sets *offset_ns, or a negative errno value.
int vclock_current_offset(const char *path, int64_t *offset_ns);
