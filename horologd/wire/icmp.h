// The ICMP Timestamp messages of the measurements: the request this host
// sends and the reader of what arrives on the raw socket.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ICMP_TIMESTAMP = 13;
constexpr int ICMP_TIMESTAMP_REPLY = 14;
constexpr size_t ICMP_REQUEST_SIZE = 40;  // the request, padding included

// Writes a Timestamp request with its checksum: identifier and sequence
// number as they lie in memory (replies are matched against them the same
// way), the originate timestamp most significant byte first, the receive and
// transmit timestamps and the padding zero.
void icmp_timestamp_request(uint16_t ident, uint16_t seq, uint32_t originate, uint8_t out[ICMP_REQUEST_SIZE]);

// The fields of a received Timestamp reply (or any ICMP message of that
// layout): identifier and sequence number as they lie, timestamps in host
// order.
struct timestamp_reply {
    uint8_t type;
    uint16_t ident;
    uint16_t seq;
    uint32_t originate;
    uint32_t receive;
    uint32_t transmit;
};

// Reads a datagram of the raw ICMP socket: the IPv4 header (its length from
// the first byte), then the 20 bytes of the Timestamp fields. Returns 1, or 0
// when the datagram is shorter than a request (40 bytes) or than its header
// and those fields.
int parse_timestamp_reply(const uint8_t *data, size_t length, timestamp_reply *out);
