// Answers of the resolver's by-name lookup kept for SM_STAT: a name is
// looked up once and its answer reused while the resolver's files
// ("/etc/hosts", "/etc/resolv.conf" and "/etc/nsswitch.conf") keep their
// identity and modification time, so an edit is seen at the next request.
#pragma once

// At most this many names are kept; the cache starts afresh when full.
constexpr int HOST_CACHE_SIZE = 1024;

// True when the resolver knows name. A dotted quad is known without a lookup.
bool host_known(const char *name);

// Forgets every kept answer.
void host_cache_clear();
