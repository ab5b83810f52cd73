// Acknowledged sending: requests retransmitted until their answer comes.
#pragma once

#include "readmsg.h"

#include <cstdint>

extern uint16_t next_seq;  // seq of the next request

// Sends a request and waits for its answer: the packet (host order, type,
// name and payload filled in) gets version 1 and seq next_seq and is sent to
// addr up to 5 times (1 when bad is non-zero) with waits of 200 ms doubling,
// until readmsg returns an ack_type packet from `name` (null: any host) on
// `net` (null: any) carrying that seq. Returns 1 with the answer in *answer
// (null: the caller only wants to know whether one came), or 0 when no
// answer with the right seq came. addr and name must not point into
// *answer. next_seq advances by one.
int acksend(tsp_packet *packet, const sockaddr_in *addr, const char *name, int ack_type, net_entry *net,
            int bad, tsp_received *answer);
