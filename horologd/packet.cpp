// The TSP codec and the names of the message types.
#include "packet.h"

#include "cursor.h"

#include <cstdio>
#include <cstring>

// Each name's position is its type code, because tsp_type_name indexes the table directly; the
// order must follow the enum in packet.h.
const char *const tsp_type_names[TSP_TYPE_COUNT] = {
    "ANY",      "ADJTIME", "ACK",      "MASTERREQ", "MASTERACK", "SETTIME",    "MASTERUP", "SLAVEUP", "ELECTION",
    "ACCEPT",   "REFUSE",  "CONFLICT", "RESOLVE",   "QUIT",      "DATE",       "DATEREQ",  "DATEACK", "TRACEON",
    "TRACEOFF", "MSITE",   "MSITEREQ", "TEST",      "SETDATE",   "SETDATEREQ", "LOOP",
};

// Bytes of the field after seq: the time words, or the hop count and padding.
static constexpr size_t PAYLOAD_SIZE = 8;

// Whether a type carries the two time words.
static int carries_time(unsigned type)
{
    return type == TSP_ADJTIME || type == TSP_SETTIME || type == TSP_SETDATE || type == TSP_SETDATEREQ;
}

int tsp_decode(const uint8_t *bytes, size_t length, tsp_packet *out)
{
    // A short datagram is read as zero-padded: the missing bytes are zeros.
    uint8_t padded[TSP_PACKET_SIZE] = {};
    if (length != 0)
        std::memcpy(padded, bytes, length < sizeof padded ? length : sizeof padded);
    cursor c = cursor_of(padded, sizeof padded);

    // Clears the union and the name first, so a type that carries neither time nor hops leaves
    // zeros there.
    std::memset(out, 0, sizeof *out);
    cursor_u8(&c, &out->type);
    cursor_u8(&c, &out->version);
    cursor_u16(&c, &out->seq);
    cursor payload;
    // The eight bytes are taken whatever the type, so the name is read from offset 12 in each
    // packet.
    cursor_view(&c, PAYLOAD_SIZE, &payload);
    if (carries_time(out->type)) {
        uint32_t sec = 0, usec = 0;
        cursor_u32(&payload, &sec);
        cursor_u32(&payload, &usec);
        // The cast brings back the sign: 0xFFFFFFFF on the wire becomes -1 second.
        out->time.tv_sec = static_cast<int32_t>(sec);
        out->time.tv_usec = static_cast<int32_t>(usec);
        // A time is normalised: its microseconds lie in 0..999999.
        if (usec > 999999)
            return 0;
    } else if (out->type == TSP_LOOP) {
        uint8_t hops = 0;
        cursor_u8(&payload, &hops);
        out->hops = static_cast<int8_t>(hops);
    }
    char name[TSP_NAME_SIZE];
    cursor_bytes(&c, name, sizeof name);
    // A sender may fill all 64 bytes without a NUL; the last one is given up so that the name ends
    // inside the array. copy_name then also zeroes whatever followed the first NUL.
    name[TSP_NAME_SIZE - 1] = '\0';
    copy_name(out->name, name);
    return out->name[0] != '\0';
}

void tsp_encode(const tsp_packet *packet, uint8_t out[TSP_PACKET_SIZE])
{
    writer w = writer_of(out, TSP_PACKET_SIZE);
    writer_u8(&w, packet->type);
    writer_u8(&w, packet->version);
    writer_u16(&w, packet->seq);
    if (carries_time(packet->type)) {
        writer_u32(&w, static_cast<uint32_t>(packet->time.tv_sec));
        writer_u32(&w, static_cast<uint32_t>(packet->time.tv_usec));
    } else if (packet->type == TSP_LOOP) {
        writer_u8(&w, static_cast<uint8_t>(packet->hops));
        writer_zeros(&w, PAYLOAD_SIZE - 1);
    } else {
        writer_zeros(&w, PAYLOAD_SIZE);
    }
    // n is at most 63, so at least one NUL follows: "abc" goes out as 3 characters and 61 zeros.
    size_t n = strnlen(packet->name, TSP_NAME_SIZE - 1);
    writer_bytes(&w, packet->name, n);
    writer_zeros(&w, TSP_NAME_SIZE - n);
}

void copy_name(char *field, const char *name)
{
    size_t n = strnlen(name, TSP_NAME_SIZE - 1);
    // memmove, unlike memcpy, stays defined when name overlaps field.
    std::memmove(field, name, n);
    std::memset(field + n, 0, TSP_NAME_SIZE - n);
}

const char *tsp_type_name(unsigned type)
{
    static char number[16];
    // Code 24 gives "LOOP" from the table; 25 is printed as text into number.
    if (type < static_cast<unsigned>(TSP_TYPE_COUNT))
        return tsp_type_names[type];
    std::snprintf(number, sizeof number, "%u", type);
    return number;
}
