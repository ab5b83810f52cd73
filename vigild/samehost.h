// Host name comparison of the status monitor.
#pragma once

// True when a and b name the same host: equal ignoring case, or both look
// like host names and resolve to the same canonical name or share an IPv4
// address.
bool same_host(const char *a, const char *b);

// False for an empty name, a name beginning with "@", or one holding an
// unescaped "*", "?", "[" or "/"; true otherwise.
bool looks_like_hostname(const char *s);
