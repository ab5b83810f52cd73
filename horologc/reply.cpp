// Reading the daemon's replies.
#include "reply.h"

int read_reply(const uint8_t *bytes, size_t length, tsp_packet *out)
{
    // A reply is one whole packet; the codec would read a short one as
    // padded with zeros.
    if (length < TSP_PACKET_SIZE)
        return 0;
    return tsp_decode(bytes, length, out);
}
