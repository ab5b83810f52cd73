// Feeds arbitrary datagrams to the reader of the raw ICMP socket: it must
// never read past the bytes given, and accepts only datagrams long enough
// for an IPv4 header and the Timestamp fields.
#include "icmp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    timestamp_reply r;
    if (!parse_timestamp_reply(data, size, &r))
        return 0;
    size_t header = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (size < ICMP_REQUEST_SIZE || header < 20 || size < header + 20)
        std::abort();
    return 0;
}
