// Encoding and decoding of TSP packets for the control program.
#include "packet.h"

#include <cstring>

// Stores a 32-bit value most significant byte first.
static void put32(unsigned char *p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Reads a 32-bit value stored most significant byte first.
static std::uint32_t get32(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Wire layout: type at byte 0, version at 1, sequence number at 2-3, seconds at 4-7, microseconds
// at 8-11 and the name at 12-75.
void encode_message(const tsp_message *msg, unsigned char *out)
{
    // Clearing first leaves the time words zero for types other than SETDATE.
    std::memset(out, 0, TSP_PACKET_SIZE);
    out[0] = msg->type;
    out[1] = msg->version;
    out[2] = static_cast<unsigned char>(msg->seq >> 8);
    out[3] = static_cast<unsigned char>(msg->seq);
    if (msg->type == TSP_SETDATE) {
        put32(out + 4, static_cast<std::uint32_t>(msg->sec));
        put32(out + 8, static_cast<std::uint32_t>(msg->usec));
    }
    std::memcpy(out + 12, msg->name, TSP_NAME_SIZE);
    out[12 + TSP_NAME_SIZE - 1] = '\0';
}

int decode_message(const unsigned char *in, std::size_t len, tsp_message *msg)
{
    // A longer datagram is accepted and its extra bytes are ignored.
    if (len < TSP_PACKET_SIZE)
        return 0;
    msg->type = in[0];
    msg->version = in[1];
    msg->seq = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
    // The cast restores the sign: four 0xff bytes read as -1.
    msg->sec = static_cast<std::int32_t>(get32(in + 4));
    msg->usec = static_cast<std::int32_t>(get32(in + 8));
    std::memcpy(msg->name, in + 12, TSP_NAME_SIZE);
    // Overwrites the last name byte, so a sender that filled all 64 bytes still yields a
    // terminated string of 63 characters.
    msg->name[TSP_NAME_SIZE - 1] = '\0';
    return 1;
}
