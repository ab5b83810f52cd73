// Conversion of TSP packets between host and network byte order. Both
// directions swap the same fields: seq always, and the two time words of
// ADJTIME, SETTIME, SETDATE and SETDATEREQ. Converting twice restores the
// packet, so a packet a send routine converted must not be converted again
// before it is resent.
#pragma once

#include "horologd.h"

// Converts a host-order packet to network order in place.
void to_net_order(tsp_packet *packet);

// Converts a received packet to host order in place.
void to_host_order(tsp_packet *packet);

// The trace name of a type code; codes above TSP_LOOP get their number as
// text, in a buffer shared by all callers until the next call.
const char *tsp_type_name(unsigned type);
