// Parsing and encoding ICMP Timestamp messages.
#include "tsmsg.h"

// A view of received bytes; getters return 1 and advance, or 0 and stay.
struct byte_cursor {
    const uint8_t *p;
    size_t left;
};

static int get_u8(byte_cursor *c, uint8_t *v)
{
    if (c->left < 1)
        return 0;
    *v = c->p[0];
    c->p++;
    c->left--;
    return 1;
}

static int get_u16(byte_cursor *c, uint16_t *v)
{
    if (c->left < 2)
        return 0;
    *v = static_cast<uint16_t>(c->p[0] << 8 | c->p[1]);
    c->p += 2;
    c->left -= 2;
    return 1;
}

static int get_u32(byte_cursor *c, uint32_t *v)
{
    if (c->left < 4)
        return 0;
    *v = static_cast<uint32_t>(c->p[0]) << 24 | static_cast<uint32_t>(c->p[1]) << 16 |
         static_cast<uint32_t>(c->p[2]) << 8 | c->p[3];
    c->p += 4;
    c->left -= 4;
    return 1;
}

// Skips n bytes.
static int skip(byte_cursor *c, size_t n)
{
    if (c->left < n)
        return 0;
    c->p += n;
    c->left -= n;
    return 1;
}

// Sum of 16-bit words with the carries folded back.
uint16_t ts_checksum(const uint8_t *data, size_t len)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < len)
        sum += static_cast<uint32_t>(data[i] << 8);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum & 0xffff);
}

// A timestamp message of type 13 or 14; longer messages are accepted, the
// bytes after the timestamps ignored (but covered by the checksum).
int ts_parse_icmp(const uint8_t *icmp, size_t len, ts_message *msg)
{
    byte_cursor c = {icmp, len};
    uint16_t sum;
    if (len < TS_MSG_LEN || ts_checksum(icmp, len) != 0)
        return 0;
    if (!get_u8(&c, &msg->type) || !get_u8(&c, &msg->code) || !get_u16(&c, &sum) || !get_u16(&c, &msg->ident) ||
        !get_u16(&c, &msg->seq) || !get_u32(&c, &msg->originate) || !get_u32(&c, &msg->receive) ||
        !get_u32(&c, &msg->transmit))
        return 0;
    if (msg->code != 0 || (msg->type != ICMP_TIMESTAMP && msg->type != ICMP_TIMESTAMP_REPLY))
        return 0;
    return 1;
}

// The IPv4 header gives its own length and the datagram's; the message is
// what lies between, never more than was received.
int ts_parse_ipv4(const uint8_t *pkt, size_t len, ts_message *msg, uint32_t *src, uint32_t *dst)
{
    byte_cursor c = {pkt, len};
    uint8_t vihl, tos, ttl, proto;
    uint16_t total, id, frag, sum;
    uint32_t s, d;
    if (!get_u8(&c, &vihl) || !get_u8(&c, &tos) || !get_u16(&c, &total) || !get_u16(&c, &id) || !get_u16(&c, &frag) ||
        !get_u8(&c, &ttl) || !get_u8(&c, &proto) || !get_u16(&c, &sum) || !get_u32(&c, &s) || !get_u32(&c, &d))
        return 0;
    size_t ihl = static_cast<size_t>(vihl & 0x0f) * 4;
    if ((vihl >> 4) != 4 || ihl < 20 || proto != IPPROTO_ICMP_NUMBER)
        return 0;
    if ((frag & 0x3fff) != 0)  // a fragment (offset or more-fragments set)
        return 0;
    // Linux hands raw sockets the total length in network order as sent.
    if (total < ihl || total > len)
        return 0;
    c = {pkt, total};
    if (!skip(&c, ihl))
        return 0;
    if (!ts_parse_icmp(c.p, c.left, msg))
        return 0;
    *src = s;
    *dst = d;
    return 1;
}

static void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

static void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The 20 bytes in network order, checksum computed over them.
size_t ts_encode(const ts_message *msg, uint8_t *out, size_t len)
{
    if (len < TS_MSG_LEN)
        return 0;
    out[0] = msg->type;
    out[1] = msg->code;
    put_u16(out + 2, 0);
    put_u16(out + 4, msg->ident);
    put_u16(out + 6, msg->seq);
    put_u32(out + 8, msg->originate);
    put_u32(out + 12, msg->receive);
    put_u32(out + 16, msg->transmit);
    put_u16(out + 2, ts_checksum(out, TS_MSG_LEN));
    return TS_MSG_LEN;
}

// Echoes what the requester needs to match the reply to its request.
ts_message ts_reply(const ts_message *request, uint32_t receive_ms, uint32_t transmit_ms)
{
    ts_message r = *request;
    r.type = ICMP_TIMESTAMP_REPLY;
    r.code = 0;
    r.receive = receive_ms;
    r.transmit = transmit_ms;
    return r;
}
