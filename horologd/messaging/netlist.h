// The nets this host has an address on: one record per usable IPv4
// interface in a list fixed after start-up, this host's role on each, and
// whether an address is one of this host's own.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

// Net statuses: this host's role on a net.
constexpr int NOMASTER = 0;
constexpr int SLAVE = 1;
constexpr int MASTER = 2;
constexpr int IGNORE = 4;

// One usable IPv4 interface; the list is fixed after start-up.
struct net_entry {
    net_entry *next;        // next entry of net_list, null at the end
    in_addr_t net;          // network number (network order)
    in_addr_t mask;         // netmask (network order)
    in_addr_t my_addr;      // this host's address on it (network order)
    sockaddr_in dest_addr;  // broadcast or peer address, TSP port
    int32_t status;         // NOMASTER, SLAVE, MASTER or IGNORE
    timeval masterup_time;  // when this host last announced itself master
    int32_t quit_count;     // recent untrusted QUITs on a mastered net, 0..2
};

// The nets in the order the system reported them (filled by start-up).
extern net_entry *net_list;

// 1 when the address is one of this host's own: loopback or the address of
// one of the nets of net_list.
int is_own_address(const sockaddr_in *from);
