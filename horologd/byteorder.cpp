// Byte order of TSP packets and the names of the message types.
#include "byteorder.h"

#include <arpa/inet.h>
#include <cstdio>

// Converts packets between host and network byte order in place and gives message types printable
// names. The table is indexed by the type number, so its order must follow the numeric codes. Both
// conversions share one swap, which means a second call undoes the first and callers must track
// which order a packet is in.
const char *const tsp_type_names[TSP_TYPE_COUNT] = {
    "ANY",      "ADJTIME", "ACK",      "MASTERREQ", "MASTERACK", "SETTIME",    "MASTERUP", "SLAVEUP", "ELECTION",
    "ACCEPT",   "REFUSE",  "CONFLICT", "RESOLVE",   "QUIT",      "DATE",       "DATEREQ",  "DATEACK", "TRACEON",
    "TRACEOFF", "MSITE",   "MSITEREQ", "TEST",      "SETDATE",   "SETDATEREQ", "LOOP",
};

// Swaps the fields that are wider than a byte; both directions are the same.
static void swap_fields(tsp_packet *packet)
{
    packet->seq = static_cast<uint16_t>((packet->seq >> 8) | (packet->seq << 8));
    // Other types keep their time bytes untouched. The type itself isn't swapped, so both
    // directions pick the same case.
    switch (packet->type) {
    case TSP_ADJTIME:
    case TSP_SETTIME:
    case TSP_SETDATE:
    case TSP_SETDATEREQ:
        packet->time.tv_sec = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(packet->time.tv_sec)));
        packet->time.tv_usec = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(packet->time.tv_usec)));
        break;
    default: break;
    }
}

void to_net_order(tsp_packet *packet)
{
    // The test is true only on little-endian hosts; elsewhere the packet already has network
    // order.
    if (htons(1) != 1)
        swap_fields(packet);
}

void to_host_order(tsp_packet *packet)
{
    if (htons(1) != 1)
        swap_fields(packet);
}

const char *tsp_type_name(unsigned type)
{
    // An unknown type's text lives in this shared buffer until the next unknown type overwrites
    // it.
    static char number[16];
    if (type < static_cast<unsigned>(TSP_TYPE_COUNT))
        return tsp_type_names[type];
    std::snprintf(number, sizeof number, "%u", type);
    return number;
}
