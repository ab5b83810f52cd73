// Host name comparison of the status monitor.
#pragma once

#include <cstdint>
#include <netdb.h>

// True when a and b name the same host: equal ignoring case, or both look
// like host names and resolve to the same canonical name or share an IPv4
// address. Two dotted quads are compared by address and a dotted quad
// resolves to itself, so no lookup is made for one.
bool same_host(const char *a, const char *b);

// False for an empty name, a name beginning with "@", or one holding an
// unescaped "*", "?", "[" or "/"; true otherwise.
bool looks_like_hostname(const char *s);

// True when the whole of s is an IPv4 address of four decimal parts (the
// strict form of the address parser); its address in network byte order
// goes to *addr when addr is given.
bool parse_dotted_quad(const char *s, uint32_t *addr);

// A private copy of one resolver result: canonical name and IPv4 addresses.
struct host_copy {
    char *name;
    int addr_count;
    uint32_t *addrs;  // network byte order
};

// Looks name up (a fresh answer that host_lookup_ready kept, else the
// resolver's by-name lookup); true and a copy the caller releases with
// host_copy_free, or false when it is unknown.
bool host_lookup(const char *name, host_copy *out);

// Answers kept by host_lookup_ready: for how many seconds, and how many.
constexpr int HOST_ANSWERS_TTL = 60;
constexpr int HOST_ANSWERS_SIZE = 1024;

// Readies host_lookup for name without waiting: 1 when it will answer
// without asking the resolver (name is a dotted quad or no host name, or
// an answer is kept, found or not, for HOST_ANSWERS_TTL seconds), 0 while
// the lookup on the asynchronous resolver runs (the first call starts it;
// none is started while HOST_ANSWERS_SIZE run).
int host_lookup_ready(const char *name);

// Forgets the kept answers (the resolver's files changed, or tests).
void host_answers_clear();

// Copies the canonical name and IPv4 addresses of a lookup result.
void host_copy_of(const struct hostent *hp, host_copy *out);

// Releases what host_lookup copied.
void host_copy_free(host_copy *h);

// True when the looked-up host is the same host as the dotted quad q with
// address addr: q is its canonical name, ignoring case, or one of its addresses.
bool host_copy_matches_quad(const host_copy *h, const char *q, uint32_t addr);
