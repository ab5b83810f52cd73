// ICMP Timestamp messages (type 13 request, type 14 reply): the 20-byte
// message of a type, code, checksum, identifier, sequence number and three
// timestamps in milliseconds since midnight UT, parsed from received bytes
// with bounds checks and encoded for sending.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t ICMP_TIMESTAMP = 13;
constexpr uint8_t ICMP_TIMESTAMP_REPLY = 14;
constexpr size_t TS_MSG_LEN = 20;
constexpr uint8_t IPPROTO_ICMP_NUMBER = 1;

// One timestamp message. ident and seq hold the two bytes of each field as
// they came (read and written most significant first), so a reply echoes
// them unchanged whatever byte order the sender used.
struct ts_message {
    uint8_t type;
    uint8_t code;
    uint16_t ident;
    uint16_t seq;
    uint32_t originate;
    uint32_t receive;
    uint32_t transmit;
};

// The Internet checksum of len bytes (one's complement of the one's
// complement sum of the 16-bit words, an odd last byte padded with zero).
uint16_t ts_checksum(const uint8_t *data, size_t len);

// Reads a timestamp message from an ICMP message of len bytes (the message
// may be longer than 20 bytes, as with padded requests). Returns 1 when it is
// at least 20 bytes long, has a correct checksum over all len bytes and is of
// type 13 or 14 with code 0; 0 otherwise.
int ts_parse_icmp(const uint8_t *icmp, size_t len, ts_message *msg);

// Reads a timestamp message from a whole IPv4 datagram of len bytes as a raw
// socket delivers it; *src and *dst receive the header's addresses (network
// order). Returns 1 on success, 0 for anything malformed, fragmented or not
// ICMP.
int ts_parse_ipv4(const uint8_t *pkt, size_t len, ts_message *msg, uint32_t *src, uint32_t *dst);

// Encodes msg as 20 bytes into out (size len), checksum included; returns
// TS_MSG_LEN, or 0 when out is too small.
size_t ts_encode(const ts_message *msg, uint8_t *out, size_t len);

// The reply to request: type 14, identifier, sequence number and originate
// timestamp echoed, with the given receive and transmit timestamps.
ts_message ts_reply(const ts_message *request, uint32_t receive_ms, uint32_t transmit_ms);
