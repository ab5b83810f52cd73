// The host table: the hosts heard on the nets this host masters, in a fixed
// array of HOST_TABLE_SIZE slots addressed by a hash of the name, chained
// inside the array, and walked in insertion order from own_entry (slot 0,
// this host). Pointers to entries stay valid only until the next add_host or
// remove_host, both of which may move an entry to another slot.
#pragma once

#include "netlist.h"

#include <cstdint>
#include <netinet/in.h>

constexpr int HOST_TABLE_SIZE = 1013;      // slots; slot 0 is this host
constexpr int HOST_NAME_SIZE = 65;         // bytes of a host entry's name
constexpr int MISS_LIMIT = 3;              // failures that remove a host
constexpr int32_t HOST_DOWN = 2147483647;  // delta unknown / no reply

// One host heard on a mastered net.
struct host_entry {
    host_entry *hash_prev;  // circular hash chain
    host_entry *hash_next;
    host_entry *order_prev;  // circular insertion-order list
    host_entry *order_next;
    net_entry *host_net;        // the net the host was first heard on
    sockaddr_in addr;           // address and port its message came from
    char name[HOST_NAME_SIZE];  // empty when the slot is free
    uint8_t chain_head;         // 1 when this slot is its name's bucket
    uint8_t trusted;            // is_trusted_host(name, addr) at insertion
    uint8_t miss_count;         // failures to answer
    uint8_t must_set;           // 1: SETTIME rather than ADJTIME next time
    uint16_t last_seq;          // seq of the last date change / SLAVEUP
    int32_t delta;              // its clock minus ours in ms, or HOST_DOWN
};

// The table and its bookkeeping. own_entry is slot 0.
extern host_entry host_table[HOST_TABLE_SIZE];
extern host_entry *const own_entry;
extern int host_count;  // entries besides own_entry, 0..1012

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
