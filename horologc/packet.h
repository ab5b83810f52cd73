// TSP packets as the control program sends and reads them: the fixed
// 76-byte layout, the few type codes it uses, and the encoding to and from
// the wire.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t TSP_PACKET_SIZE = 76;
constexpr std::size_t TSP_NAME_SIZE = 64;
constexpr std::uint8_t TSP_VERSION = 1;

constexpr std::uint8_t TSP_ACK = 2;
constexpr std::uint8_t TSP_DATEACK = 16;
constexpr std::uint8_t TSP_TRACEON = 17;
constexpr std::uint8_t TSP_TRACEOFF = 18;
constexpr std::uint8_t TSP_MSITE = 19;
constexpr std::uint8_t TSP_TEST = 21;
constexpr std::uint8_t TSP_SETDATE = 22;

// One TSP packet in host order. `name` is always NUL-terminated.
struct tsp_message {
    std::uint8_t type;
    std::uint8_t version;
    std::uint16_t seq;
    std::int32_t sec;
    std::int32_t usec;
    char name[TSP_NAME_SIZE];
};

// Writes `msg` into `out` (TSP_PACKET_SIZE bytes) in network order. The
// time words are written for SETDATE only, as the daemon reads them only
// for the types that carry a time.
void encode_message(const tsp_message *msg, unsigned char *out);

// Reads a received datagram of `len` bytes into `msg`. Returns 1 on success,
// 0 when the datagram is shorter than a packet header plus name. The name is
// bounded to the field, whatever the sender put there.
int decode_message(const unsigned char *in, std::size_t len, tsp_message *msg);
