// Trust: the hosts that may give this host time orders (-F), each with the
// addresses its name resolved to when the list was built.
#pragma once

#include <netinet/in.h>

// One trusted host name and the addresses it resolved to; the list holds
// the most recently added first.
constexpr int TRUSTED_ADDRS = 8;
constexpr int TRUSTED_NAME_SIZE = 65;  // bytes of a name, as a host entry's
struct trusted_host {
    trusted_host *next;
    char name[TRUSTED_NAME_SIZE];
    int addr_count;                  // 0: the name did not resolve
    in_addr_t addrs[TRUSTED_ADDRS];  // network order
};
extern trusted_host *trusted_hosts;  // empty: every host is trusted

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
