// Answers of the resolver's by-name lookup kept for SM_STAT: a name is
// looked up once and its answer reused while the resolver's files
// ("/etc/hosts", "/etc/resolv.conf" and "/etc/nsswitch.conf") stay as they
// are, so an edit is seen at the next request. The files are watched by a
// descriptor that the service loop selects on and hands to
// host_cache_files_changed, and that each lookup reads too (one read that
// finds nothing while the files stay), so an edit that lands after the
// loop's select is still seen; where the system cannot watch files, their
// identity and modification time are looked at before every answer instead.
#pragma once

#include <sys/select.h>

// At most this many names are kept; the cache starts afresh when full.
constexpr int HOST_CACHE_SIZE = 1024;

// Longest time a lookup may take; a lookup not answered by then counts as
// an unknown name (and is not kept).
constexpr int LOOKUP_DEADLINE = 5;

// True when the resolver knows name. A dotted quad is known without a lookup.
// Waits for a lookup not answered yet (at most LOOKUP_DEADLINE seconds).
bool host_known(const char *name);

// Callers that may wait for lookups at once, all names together.
constexpr int LOOKUP_WAITERS_MAX = 1024;

// The answer for name without waiting: 1 with *known set when it is kept,
// a dotted quad, or answered at once (from "/etc/hosts"); otherwise 0, and
// done(ctx, known) is called later, from host_cache_serve, once the lookup,
// shared by every caller asking for the same name, is answered or its
// deadline has passed; -1 (nothing started, done never called) when
// LOOKUP_WAITERS_MAX callers wait already.
int host_known_async(const char *name, bool *known, void (*done)(void *ctx, bool known), void *ctx);

// Adds the descriptors of lookups in progress to the sets and shortens
// *limit (*has_limit set) to when host_cache_serve next has work; the
// highest descriptor or -1.
int host_cache_fds(fd_set *read, fd_set *write, struct timeval *limit, int *has_limit);

// Serves lookups whose descriptors are ready or whose time ran out.
void host_cache_serve(fd_set *read, fd_set *write);

// Looks for changes of the resolver's files (the first call starts
// watching them): a change forgets every kept answer, here, in
// callernames and in samehost, and makes the resolver read its files again.
void host_cache_check_files();

// Forgets every kept answer (and, for tests, stops watching the files).
void host_cache_clear();

// The descriptor that reports changes of the resolver's files, -1 while
// there is none (before the first lookup, or where files cannot be watched).
int host_cache_watch_fd();

// Reads what the descriptor reports and forgets every answer when one of
// the files changed.
void host_cache_files_changed();
