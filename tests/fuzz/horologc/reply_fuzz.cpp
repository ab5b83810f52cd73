// Feeds arbitrary datagrams to the control program's reply reader: it must
// never read past the bytes given, and a decoded reply must re-encode to a
// packet whose name is still terminated.
#include "packet.h"
#include "reply.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tsp_packet msg;
    if (!read_reply(data, size, &msg))
        return 0;
    if (std::memchr(msg.name, '\0', sizeof msg.name) == nullptr)
        std::abort();
    uint8_t out[TSP_PACKET_SIZE];
    tsp_encode(&msg, out);
    if (out[TSP_PACKET_SIZE - 1] != '\0')
        std::abort();
    return 0;
}
