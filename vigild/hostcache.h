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

// At most this many names are kept; the cache starts afresh when full.
constexpr int HOST_CACHE_SIZE = 1024;

// True when the resolver knows name. A dotted quad is known without a lookup.
bool host_known(const char *name);

// Forgets every kept answer (and, for tests, stops watching the files).
void host_cache_clear();

// The descriptor that reports changes of the resolver's files, -1 while
// there is none (before the first lookup, or where files cannot be watched).
int host_cache_watch_fd();

// Reads what the descriptor reports and forgets every answer when one of
// the files changed.
void host_cache_files_changed();
