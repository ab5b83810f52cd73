// Feeds arbitrary datagrams to the TSP decoder: it must never read past the
// bytes given; a packet it accepts has a non-empty name ending within its
// field, and encoding it and decoding the bytes again gives the same packet.
#include "packet.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tsp_packet m;
    if (!tsp_decode(data, size, &m))
        return 0;
    if (m.name[0] == '\0' || std::memchr(m.name, '\0', sizeof m.name) == nullptr)
        std::abort();
    uint8_t wire[TSP_PACKET_SIZE];
    tsp_encode(&m, wire);
    tsp_packet again;
    if (!tsp_decode(wire, sizeof wire, &again) || std::memcmp(&m, &again, sizeof m) != 0)
        std::abort();
    return 0;
}
