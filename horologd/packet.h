// The TSP codec: the only place that knows the 76-byte wire layout of a TSP
// packet, its byte order and the rules of its name field. Packets in memory
// are always in host order; they are decoded where they are received and
// encoded where they are sent, never converted in place.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int TSP_PACKET_SIZE = 76;  // bytes per datagram
constexpr int TSP_NAME_SIZE = 64;    // bytes of the name field
constexpr int TSP_VERSION = 1;       // version written into every packet sent
constexpr int TSP_TYPE_COUNT = 25;   // type codes and entries of tsp_type_names
constexpr int LOOP_HOP_LIMIT = 10;   // hop count a LOOP message starts with

// Message types.
enum : uint8_t {
    TSP_ANY = 0,
    TSP_ADJTIME = 1,
    TSP_ACK = 2,
    TSP_MASTERREQ = 3,
    TSP_MASTERACK = 4,
    TSP_SETTIME = 5,
    TSP_MASTERUP = 6,
    TSP_SLAVEUP = 7,
    TSP_ELECTION = 8,
    TSP_ACCEPT = 9,
    TSP_REFUSE = 10,
    TSP_CONFLICT = 11,
    TSP_RESOLVE = 12,
    TSP_QUIT = 13,
    TSP_DATE = 14,
    TSP_DATEREQ = 15,
    TSP_DATEACK = 16,
    TSP_TRACEON = 17,
    TSP_TRACEOFF = 18,
    TSP_MSITE = 19,
    TSP_MSITEREQ = 20,
    TSP_TEST = 21,
    TSP_SETDATE = 22,
    TSP_SETDATEREQ = 23,
    TSP_LOOP = 24,
};

// The time a packet carries: two signed 32-bit words.
struct tsp_time {
    int32_t tv_sec;
    int32_t tv_usec;
};

// A TSP packet, always in host order in memory; tsp_decode and tsp_encode
// read and write its 76 wire bytes.
struct tsp_packet {
    uint8_t type;     // message type, TSP_ANY..TSP_LOOP
    uint8_t version;  // protocol version, TSP_VERSION when built here
    uint16_t seq;     // sequence number; a reply carries its request's
    union {
        tsp_time time;  // ADJTIME, SETTIME, SETDATE, SETDATEREQ
        int8_t hops;    // LOOP: remaining hop count
    };
    char name[TSP_NAME_SIZE];  // host name, NUL-terminated
};
static_assert(sizeof(tsp_packet) == TSP_PACKET_SIZE, "TSP packet must be 76 bytes");

// Type names indexed by code, as trace lines print them.
extern const char *const tsp_type_names[TSP_TYPE_COUNT];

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
