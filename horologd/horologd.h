// horologd: the time synchronisation daemon. The shared header: the net and
// host records, the process-wide values every module may read, and the
// start-up's own functions (the TSP packet is packet.h's). Each value says which module owns
// (defines) it; functions of the other modules are declared in their own
// headers (see the layers in README.md).
#pragma once

#include "packet.h"

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/time.h>

// ---------------------------------------------------------------- nets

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

// The nets in the order the system reported them (horologd.cpp).
extern net_entry *net_list;

// ---------------------------------------------------------------- roles

// Restart codes of a return to role selection.
constexpr int RESTART_LOST_MASTER = 1;  // the slave's election timer expired
constexpr int RESTART_QUIT = 2;         // told to quit, or host table full

// What the protocol steps and the loops hand up to role selection, as their
// returned status: code 0 to carry on, or a restart code and the net of the
// message that caused it (or null). Every level checks it and returns it on
// at once when its code is not 0; only role selection acts on it.
struct restart_status {
    int code;
    net_entry *cause;
};
constexpr restart_status CARRY_ON = {0, nullptr};

// OR of every net's status without the IGNORE bit: 0, SLAVE, MASTER or
// SLAVE|MASTER (nets.cpp).
extern int daemon_status;
// The net this host is a slave on, or null (nets.cpp).
extern net_entry *upstream_net;
// Counters recomputed by recount_status (nets.cpp).
extern int net_count, master_net_count, slave_net_count, ignored_net_count;
// Set by a restart with RESTART_QUIT and by any restart of a host that is
// not master-capable (roles.cpp).
extern int quit_recently;

// ---------------------------------------------------------------- host table

constexpr int HOST_TABLE_SIZE = 1013;      // slots; slot 0 is this host
constexpr int HOST_NAME_SIZE = 65;         // bytes of a host entry's name
constexpr int MISS_LIMIT = 3;              // failures that remove a host
constexpr int32_t HOST_DOWN = 2147483647;  // delta unknown / no reply

// One host heard on a mastered net (see hosttable.h for the operations).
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

// The table and its bookkeeping (hosttable.cpp). own_entry is slot 0.
extern host_entry host_table[HOST_TABLE_SIZE];
extern host_entry *const own_entry;
extern int host_count;  // entries besides own_entry, 0..1012

// ---------------------------------------------------------------- measurement

// Result codes of measure (measure.cpp); HOST_DOWN is the fourth.
constexpr int MEASURE_GOOD = 1;
constexpr int MEASURE_UNREACHABLE = 2;
constexpr int MEASURE_NONSTD_TIME = 3;
constexpr int MEASURE_TRIALS = 10;  // requests at most per measurement
constexpr int MEASURE_REPLIES = 5;  // usable replies that end one

extern int raw_icmp_socket;  // raw ICMP socket, -1 when closed
extern uint16_t icmp_seqno;  // first ICMP sequence number of the next one

// ---------------------------------------------------------------- tracing

// The trace module's own state (trace.cpp): the other modules write the
// trace only through its functions (trace.h).
extern int tracing;       // trace lines are written only while on
extern FILE *trace_file;  // the open trace stream, or null

// ---------------------------------------------------------------- start-up

constexpr int SAMPLE_INTERVAL = 240;  // seconds between a master's rounds
constexpr int FAST_TIMEOUT = 3;       // seconds

// Process-wide values set once by start-up (horologd.cpp).
extern int master_capable;                    // may become master of a net
extern int foreground;                        // do not detach
extern char own_hostname[TSP_NAME_SIZE + 1];  // this host's name
extern int tsp_socket;                        // the UDP socket of all TSP traffic
extern in_port_t tsp_port;                    // the TSP service port, network order
extern uint16_t next_seq;                     // seq of the next request
extern int32_t answer_delay_usec;             // delay before answering, 1..100000 us
extern int32_t delay2;                        // slave election timeout, 360..900 s
extern const char *trusted_group;             // the -G text, or null

// One trusted host name and the addresses it resolved to; the list holds
// the most recently added first.
constexpr int TRUSTED_ADDRS = 8;
struct trusted_host {
    trusted_host *next;
    char name[HOST_NAME_SIZE];
    int addr_count;                  // 0: the name did not resolve
    in_addr_t addrs[TRUSTED_ADDRS];  // network order
};
extern trusted_host *trusted_hosts;  // empty: every host is trusted (trust.cpp)

// Start-up: everything from the command line to role selection; returns
// only with an exit status when start-up fails (the daemon itself never
// returns from role selection).
int horologd_main(int argc, char **argv);

// ---------------------------------------------------------------- synchronisation

// While above 0, a master's rounds use the correction they are given
// (syncround.cpp).
extern int dictate_rounds;
