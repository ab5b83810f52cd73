// Reception: the only place TSP packets are received. Packets that arrive
// while a caller waits for something else are acknowledged at once when
// their type calls for it and kept in a queue for later calls.
#pragma once

#include "horologd.h"

// Queued packets beyond which the queue is flushed.
constexpr int MSG_QUEUE_LIMIT = 3039;

// The first packet, queued or arriving within *wait (null or zero: only
// what is queued or already readable), whose type is `type` (TSP_ANY: any),
// whose name is `name` exactly (null: any) and whose sender belongs to `net`
// (null: any). Returns a host-order packet owned by readmsg and overwritten
// by the next call, with msg_from, msg_from_net and msg_recv_time describing
// it; or null when the wait ran out. A failed receive ends the process.
tsp_packet *readmsg(int type, const char *name, const timeval *wait, net_entry *net);

// The net of net_list a sender address belongs to, or null.
net_entry *net_of(const sockaddr_in *from);

// Packets counted in the queue.
int queued_count();
