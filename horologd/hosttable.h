// The host table: the hosts heard on the nets this host masters, in a fixed
// array of HOST_TABLE_SIZE slots addressed by a hash of the name, chained
// inside the array, and walked in insertion order from own_entry (slot 0,
// this host). Pointers to entries stay valid only until the next add_host or
// remove_host, both of which may move an entry to another slot.
#pragma once

#include "horologd.h"

// Makes slot 0 this host's own entry with the given name: links to itself,
// chain head, trusted.
void init_own_entry(const char *name);

// The bucket slot a name hashes to (first 8 characters).
int host_hash(const char *name);

// The entry of that exact name (case matters), or null.
host_entry *find_host(const char *name);

// The entry for name, created when it does not exist (addr and net are where
// the host was heard). An existing entry keeps its address and net, has its
// miss_count lowered to 1 if it was higher and last_seq reset. Returns null
// when the table is full (the caller gives up mastering, see admit_host).
host_entry *add_host(const char *name, const sockaddr_in *addr, net_entry *net);

// Removes entry (never own_entry) and returns the entry now preceding it in
// the order list, from whose order_next a walk continues.
host_entry *remove_host(host_entry *entry);

// Removes every entry heard on net.
void remove_net_hosts(net_entry *net);

// Writes the table to the trace file when one is open, at most once a second
// unless slack_ticks allows an earlier print.
void print_host_table(long slack_ticks);
