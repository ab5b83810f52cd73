// The interface seam: the interface configuration list and the per-interface
// flag, netmask, broadcast and peer address queries.
#pragma once

#include <net/if.h>
#include <netinet/in.h>

// One record of the interface configuration list.
struct iface_record {
    char name[IFNAMSIZ];  // interface name, NUL-terminated
    int family;           // address family of the record
    in_addr_t addr;       // IPv4 address (network order) when family is AF_INET
};

// Reads the configuration list through socket fd into out (at most max
// records, from an 8192-byte request). Returns the number of records, or -1
// with errno set.
int iface_list(int fd, iface_record *out, int max);

// Reads the interface flags (IFF_*). Returns 0, or -1 with errno set.
int iface_flags(int fd, const char *name, int *flags);

// Reads the netmask, broadcast address or peer address (network order).
// Each returns 0, or -1 with errno set.
int iface_netmask(int fd, const char *name, in_addr_t *mask);
int iface_broadaddr(int fd, const char *name, in_addr_t *addr);
int iface_destaddr(int fd, const char *name, in_addr_t *addr);
