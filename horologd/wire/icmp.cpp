// ICMP Timestamp requests and replies.
#include "icmp.h"

#include "cksum.h"
#include "cursor.h"

static constexpr size_t MIN_IP_HEADER = 20;
static constexpr size_t TIMESTAMP_FIELDS = 20;

void icmp_timestamp_request(uint16_t ident, uint16_t seq, uint32_t originate, uint8_t out[ICMP_REQUEST_SIZE])
{
    writer w = writer_of(out, ICMP_REQUEST_SIZE);
    writer_u8(&w, ICMP_TIMESTAMP);
    writer_u8(&w, 0);
    writer_u16(&w, 0);  // checksum, filled in below
    writer_raw16(&w, ident);
    writer_raw16(&w, seq);
    writer_u32(&w, originate);
    // Twelve bytes are written so far, so 28 zeros follow: 8 for receive and transmit, 20 of
    // padding.
    writer_zeros(&w, ICMP_REQUEST_SIZE - 12);
    // Summed while the checksum field is still zero, so every other field must be written first.
    uint16_t ck = internet_checksum(out, ICMP_REQUEST_SIZE);
    writer at_checksum = writer_of(out + 2, 2);
    writer_u16(&at_checksum, ck);
}

int parse_timestamp_reply(const uint8_t *data, size_t length, timestamp_reply *out)
{
    if (length < ICMP_REQUEST_SIZE)
        return 0;
    cursor c = cursor_of(data, length);
    cursor header;
    uint8_t first, code;
    uint16_t cksum;
    if (!cursor_u8(&c, &first))
        return 0;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    size_t ihl = static_cast<size_t>(first & 0x0f) * 4;
    cursor fields;
    // The minimum is tested first, so ihl - 1, the header left after its first byte, cannot wrap.
    // A failure midway can leave out partly filled; the type is stored unchecked.
    return ihl >= MIN_IP_HEADER && cursor_view(&c, ihl - 1, &header) && cursor_view(&c, TIMESTAMP_FIELDS, &fields) &&
           cursor_u8(&fields, &out->type) && cursor_u8(&fields, &code) && cursor_u16(&fields, &cksum) &&
           cursor_raw16(&fields, &out->ident) && cursor_raw16(&fields, &out->seq) &&
           cursor_u32(&fields, &out->originate) && cursor_u32(&fields, &out->receive) &&
           cursor_u32(&fields, &out->transmit) && cursor_done(&fields);
}
