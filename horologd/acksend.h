// Sending: bare packets sent once, and requests retransmitted until their
// answer comes.
#pragma once

#include "horologd.h"

// Sends a bare packet of this type and seq, carrying this host's name, once
// to addr. A failure is reported and otherwise ignored.
void send_simple(int type, uint16_t seq, const sockaddr_in *addr);

// Sends a request and waits for its answer: the packet (host order, type,
// name and payload filled in; must not be readmsg's own packet) gets version
// 1 and seq next_seq, is converted to network order (and stays so) and is
// sent to addr up to 5 times (1 when bad is non-zero) with waits of 200 ms
// doubling, until readmsg returns an ack_type packet from `name` (null: any
// host) on `net` (null: any) carrying that seq. Returns readmsg's packet, or
// null when no answer with the right seq came. next_seq advances by one.
tsp_packet *acksend(tsp_packet *packet, const sockaddr_in *addr, const char *name, int ack_type, net_entry *net,
                    int bad);

// Sends 76 bytes of a network-order packet once on tsp_socket. Returns 0, or
// -1 with errno set (the caller reports it).
int send_packet(const tsp_packet *packet, const sockaddr_in *addr);

// Reports a failed send: "%s %d: sendto %s: %m" to the system log with the
// module name, the call site number and the dotted destination, and the same
// with the error number to the trace. Call right after the failure.
void report_send_failure(const char *module, int site, const sockaddr_in *addr);
