// Sending TSP packets.
#include "send.h"

#include "logmsg.h"
#include "net.h"
#include "packet.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

// Encodes each packet into a fixed-size buffer and sends it through the one TSP socket; a negative
// result goes back to the caller, which must report it before another call changes errno.
int send_packet(const tsp_packet *packet, const sockaddr_in *addr)
{
    uint8_t wire[TSP_PACKET_SIZE];
    tsp_encode(packet, wire);
    return net_send(tsp_socket, wire, sizeof wire, addr);
}

void report_send_failure(const char *module, int site, const sockaddr_in *addr)
{
    int err = errno;
    char dest[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, dest, sizeof dest);
    // The %m below prints the current errno, which inet_ntop may have changed; the last line
    // restores it again for the caller.
    errno = err;
    log_msg(LOG_ERR, "%s %d: sendto %s: %m", module, site, dest);
    trace_line("%s %d: sendto %s: %d", module, site, dest, err);
    errno = err;
}

void send_simple(int type, uint16_t seq, const sockaddr_in *addr)
{
    tsp_packet packet;
    // Fields not set below, such as the time, stay zero instead of holding stack leftovers.
    std::memset(&packet, 0, sizeof packet);
    packet.type = static_cast<uint8_t>(type);
    packet.version = TSP_VERSION;
    packet.seq = seq;
    copy_name(packet.name, own_hostname);
    // A failed send is only logged; the caller gets no result and nothing is retried.
    if (send_packet(&packet, addr) < 0)
        report_send_failure("acksend", 2, addr);
}
