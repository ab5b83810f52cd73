// Sending: the only place TSP packets go out. Packets are in host order; the
// codec writes the wire bytes.
#pragma once

#include "packet.h"

#include <netinet/in.h>

// Sends a host-order packet once on tsp_socket. Returns 0, or -1 with errno
// set (the caller reports it).
int send_packet(const tsp_packet *packet, const sockaddr_in *addr);

// Reports a failed send: "%s %d: sendto %s: %m" to the system log with the
// module name, the call site number and the dotted destination, and the same
// with the error number to the trace. Call right after the failure.
void report_send_failure(const char *module, int site, const sockaddr_in *addr);

// Sends a bare packet of this type and seq, carrying this host's name, once
// to addr. A failure is reported and otherwise ignored.
void send_simple(int type, uint16_t seq, const sockaddr_in *addr);
