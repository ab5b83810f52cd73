// The notification engine: restart notifications to peers and callbacks to
// local requesters, sent by hand over one UDP socket, with the destination
// port asked from the destination's port mapper first, replies matched by
// XID and source address, MAX_TRIES transmissions RETRY_INTERVAL apart.
#pragma once

#include <rpc/rpc.h>
#include <sys/select.h>

#include "monitor.h"

constexpr int RETRY_INTERVAL = 5;

// Calls in flight at once; entries beyond wait for their first transmission
// until an earlier one finishes.
constexpr int MAX_IN_FLIGHT = 128;

// Receive buffer of the socket, room for the replies to every call in flight.
constexpr int NOTIFY_RCVBUF = 4 * 1024 * 1024;

// Datagrams read from the socket in one wake-up at most, so that a sender
// that never stops cannot keep requests from being served.
constexpr int MAX_REPLIES_PER_WAKEUP = 1024;

// The notification socket, -1 until it exists.
extern int notify_sock;

// The source port of notifications and callbacks (option -o, host order);
// 0 for a reserved port chosen by the system library.
extern int notify_port;

// The socket, created on first use (on notify_port, or a reserved port when
// possible; a receive buffer of NOTIFY_RCVBUF, non-blocking reads) and added
// to the RPC library's descriptor set; -1 when it cannot be created or
// cannot have notify_port.
int get_notify_socket();

// The encoder of one call's argument, called with exactly this type.
using arg_encoder = bool_t (*)(XDR *xdrs, void *arg);

// Encodes and sends one call (a port query when the destination port is 0,
// which also sets the port in *dest to 111); the XID, or 0 when nothing
// complete was sent.
uint32_t xmit_mesg(int sock, struct sockaddr_in *dest, uint32_t prog, uint32_t vers, uint32_t proc, arg_encoder encode,
                   void *arg);

// Reads one datagram; the pending entry it answers (its port query result in
// *port), or none. The XID and the source are matched to a pending entry
// before anything else of the datagram is read. *drained is set when no
// datagram was waiting.
watch_entry *recv_rply(int sock, struct sockaddr_in *from, uint32_t *port, bool *drained);

// Parses the entry's destination name into addr; 0 (and no tries left)
// when the name is not an address.
int resolve_entry_addr(watch_entry *entry);

// Transmits the entry once; 1 when a transmission was attempted, 0 when the
// entry must be given up.
int notify_host(int sock, watch_entry *entry);

// Consumes the datagrams waiting on notify_sock when it is in set (at most
// MAX_REPLIES_PER_WAKEUP); 1 when it was in set.
int handle_reply(fd_set *set);

// Transmits or gives up every due entry, first transmissions only while
// fewer than MAX_IN_FLIGHT calls are in flight; 0 when no socket is available.
int send_due_entries();

// When send_due_entries next has something to do: 0 for at once (a first
// transmission with room in flight), the earliest due time of the
// transmitted entries, or -1 when nothing is pending.
time_t notify_next_due();
