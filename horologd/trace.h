// Tracing: the trace file "/var/log/horologd.log", switching it on and off,
// the one-line rendering of a packet, and the date text of trace and log
// lines.
#pragma once

#include "horologd.h"

// Starts tracing: opens the trace file (emptying it) unless one is open and
// writes "Tracing started at ...". A failed open silently leaves tracing
// off. The reports that follow are the caller's (see start_tracing).
void trace_on();

// Stops tracing: writes closing_format (one %s for the date text) and
// closes the file. Nothing visible when tracing is off.
void trace_off(const char *closing_format);

// The current local time as the 24-character calendar text and a newline,
// in a buffer shared by all callers until the next call.
const char *now_string();

// Copies the calendar text of a time's seconds, with its newline, into
// `text` (at least 32 bytes).
void date_text(int32_t seconds, char *text);

// Writes one line describing a host-order packet to the trace file; peer is
// the address it came from or goes to. Does nothing without a trace file.
void trace_message(const tsp_packet *packet, const sockaddr_in *peer);

// Whether trace lines are being written: tracing is on, its file open.
int trace_active();

// Writes formatted text to the trace while it is active; nothing otherwise.
void trace_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes `prefix` and then the packet's line (trace_message) to the trace
// while it is active.
void trace_packet(const char *prefix, const tsp_packet *packet, const sockaddr_in *peer);

// Flushes the trace file while the trace is active.
void trace_flush();

// Flushes the trace file while the trace is active; when that fails, stops
// tracing with closing_format (see trace_off).
void trace_flush_or_end(const char *closing_format);

// Flushes the trace file and returns its descriptor, or -1 when none is
// open (start-up hands it to the clock process's side of the split).
int trace_descriptor();
