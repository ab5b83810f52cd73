// The TSP codec: the only place that knows the 76-byte wire layout of a TSP
// packet, its byte order and the rules of its name field. Packets in memory
// are always in host order; they are decoded where they are received and
// encoded where they are sent, never converted in place.
#pragma once

#include "horologd.h"

#include <cstddef>
#include <cstdint>

// Reads a received datagram of `length` bytes into *out. A datagram shorter
// than TSP_PACKET_SIZE reads as if padded with zero bytes; bytes beyond it
// are ignored. The time words are read for ADJTIME, SETTIME, SETDATE and
// SETDATEREQ, the hop count for LOOP; the other types carry neither. The
// name ends at its first NUL and always within the field. Returns 1, or 0
// when the name is empty (such a packet names no host and is dropped) or
// when a time's microseconds lie outside 0..999999 (read as unsigned, so a
// negative word is out too).
int tsp_decode(const uint8_t *bytes, size_t length, tsp_packet *out);

// Writes *packet into out in network order: the time words for the types
// that carry a time, the hop count for LOOP, zero bytes otherwise, and the
// name cut to TSP_NAME_SIZE - 1 characters and padded with NUL bytes.
void tsp_encode(const tsp_packet *packet, uint8_t out[TSP_PACKET_SIZE]);

// Copies a host name into a packet's name field (TSP_NAME_SIZE bytes),
// shortened to fit and always terminated.
void copy_name(char *field, const char *name);

// The trace name of a type code; codes above TSP_LOOP get their number as
// text, in a buffer shared by all callers until the next call.
const char *tsp_type_name(unsigned type);
