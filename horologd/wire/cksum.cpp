// The Internet checksum.
#include "cksum.h"

uint16_t internet_checksum(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (i < length)
        sum += static_cast<uint32_t>(p[i]) << 8;
    // The first fold can itself carry, hence the second: 0x1ffff becomes 0x10000, then 0x10001,
    // which the mask reduces to 1.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum & 0xffff);
}
