// The notification engine: restart notifications to peers and callbacks to
// local requesters, sent by hand over one UDP socket, with the destination
// port asked from the destination's port mapper first, replies matched by
// XID and source address, MAX_TRIES transmissions RETRY_INTERVAL apart.
#pragma once

#include <rpc/rpc.h>
#include <sys/select.h>

#include "monitor.h"

constexpr int RETRY_INTERVAL = 5;

// The notification socket, -1 until it exists.
extern int notify_sock;

// The socket, created on first use (reserved port when possible) and added
// to the RPC library's descriptor set; -1 when it cannot be created.
int get_notify_socket();

// Encodes and sends one call (a port query when the destination port is 0,
// which also sets the port in *dest to 111); the XID, or 0 when nothing
// complete was sent.
uint32_t xmit_mesg(int sock, struct sockaddr_in *dest, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t encode,
                   void *arg);

// Reads one reply; the pending entry it answers (its port query result in
// *port), or none.
watch_entry *recv_rply(int sock, struct sockaddr_in *from, uint32_t *port);

// Parses the entry's destination name into addr; 0 (and no tries left)
// when the name is not an address.
int resolve_entry_addr(watch_entry *entry);

// Transmits the entry once; 1 when a transmission was attempted, 0 when the
// entry must be given up.
int notify_host(int sock, watch_entry *entry);

// Consumes one datagram of notify_sock when it is in set; 1 when it did.
int handle_reply(fd_set *set);

// Transmits or gives up every due entry; 0 when no socket is available.
int send_due_entries();
