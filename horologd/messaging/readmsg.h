// Reception: the only place TSP packets are received. Packets that arrive
// while a caller waits for something else are acknowledged at once when
// their type calls for it and kept in a queue for later calls.
#pragma once

#include "netlist.h"
#include "packet.h"

#include <netinet/in.h>
#include <sys/time.h>

// Queued packets beyond which the queue is flushed.
constexpr int MSG_QUEUE_LIMIT = 3039;

// A received packet with where and when it came from.
struct tsp_received {
    tsp_packet msg;     // host order
    sockaddr_in from;   // sender
    net_entry *net;     // the net of net_list the sender belongs to, or null
    timeval recv_time;  // when it was received
};

// The first packet, queued or arriving within *wait (null or zero: only
// what is queued or already readable), whose type is `type` (TSP_ANY: any),
// whose name is `name` exactly (null: any; it must not point into *out) and
// whose sender belongs to `net` (null: any). Once the deadline has passed
// it takes at most 256 more datagrams that are waiting, so other traffic
// cannot prolong the wait. Fills *out and returns out, or returns null when
// the wait ran out. A failed receive ends the process.
tsp_received *readmsg(int type, const char *name, const timeval *wait, net_entry *net, tsp_received *out);

// Packets counted in the queue.
int queued_count();
