// Trust: the hosts that may give this host time orders (-F), each with the
// addresses its name resolved to when the list was built.
#pragma once

#include "horologd.h"

// Adds a name at the front of the trusted hosts with the IPv4 addresses it
// resolves to; warns on standard error when it resolves to none, and keeps
// it all the same (it then matches no message).
void add_trusted_host(const char *name);

// 1 when a message naming itself `name` and sent from `from` may give orders
// to this host, else 0. With no trusted list, or on a host that may not be
// master, every sender is trusted. Otherwise the name must match a trusted
// name (ignoring case after an exactly equal first letter, as far as a packet
// carries it) and `from` must be one of that name's addresses; this host's
// own name also matches from loopback and from its own interface addresses.
int is_trusted_host(const char *name, const sockaddr_in *from);
