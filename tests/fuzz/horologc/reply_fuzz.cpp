// Feeds arbitrary datagrams to the control program's reply reader: it must
// never read past the bytes given, and a decoded reply must re-encode to a
// packet whose name is still terminated.
#include "packet.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    tsp_message msg;
    if (!decode_message(data, size, &msg))
        return 0;
    if (std::memchr(msg.name, '\0', sizeof msg.name) == nullptr)
        std::abort();
    unsigned char out[TSP_PACKET_SIZE];
    encode_message(&msg, out);
    if (out[TSP_PACKET_SIZE - 1] != '\0')
        std::abort();
    return 0;
}
