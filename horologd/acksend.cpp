// Sending TSP packets: bare packets once, requests until their answer.
#include "acksend.h"

#include "byteorder.h"
#include "logmsg.h"
#include "readmsg.h"
#include "timeval.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

// Attempts of a request to a host that answers, and to one that did not.
static constexpr int ACKSEND_ATTEMPTS = 5;
static constexpr int FIRST_WAIT_MS = 200;

// send_simple's own packet: only type, version, seq and name are written.
static tsp_packet simple_packet;

int send_packet(const tsp_packet *packet, const sockaddr_in *addr)
{
    ssize_t n = sendto(tsp_socket, packet, sizeof *packet, 0, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
    return n < 0 ? -1 : 0;
}

void report_send_failure(const char *module, int site, const sockaddr_in *addr)
{
    int err = errno;
    char dest[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, dest, sizeof dest);
    errno = err;
    log_msg(LOG_ERR, "%s %d: sendto %s: %m", module, site, dest);
    if (tracing)
        std::fprintf(trace_file, "%s %d: sendto %s: %d", module, site, dest, err);
    errno = err;
}

void send_simple(int type, uint16_t seq, const sockaddr_in *addr)
{
    simple_packet.type = static_cast<uint8_t>(type);
    simple_packet.version = TSP_VERSION;
    simple_packet.seq = seq;
    std::strncpy(simple_packet.name, own_hostname, TSP_NAME_SIZE - 1);
    simple_packet.name[TSP_NAME_SIZE - 1] = '\0';
    to_net_order(&simple_packet);
    if (send_packet(&simple_packet, addr) < 0)
        report_send_failure("acksend", 2, addr);
}

tsp_packet *acksend(tsp_packet *packet, const sockaddr_in *addr, const char *name, int ack_type, net_entry *net,
                    int bad)
{
    // The caller's address and name may be readmsg's, which every wait
    // below overwrites.
    sockaddr_in dest = *addr;
    char want_name[TSP_NAME_SIZE];
    if (name != nullptr) {
        std::strncpy(want_name, name, TSP_NAME_SIZE - 1);
        want_name[TSP_NAME_SIZE - 1] = '\0';
        name = want_name;
    }

    packet->version = TSP_VERSION;
    packet->seq = next_seq;
    packet->name[TSP_NAME_SIZE - 1] = '\0';
    if (tracing) {
        std::fprintf(trace_file, "acksend: to %s: ", name != nullptr ? name : "broadcast");
        trace_message(packet, &dest);
    }
    to_net_order(packet);
    tsp_packet wire = *packet;

    int wait_ms = FIRST_WAIT_MS;
    int attempts = bad != 0 ? 1 : ACKSEND_ATTEMPTS;
    tsp_packet *answer = nullptr;  // a stale answer held over a pass
    tsp_packet *result = nullptr;
    while (attempts > 0) {
        if (answer == nullptr && send_packet(&wire, &dest) < 0) {
            report_send_failure("acksend", 1, &dest);
            break;
        }
        timeval wait;
        ms_to_timeval(&wait, wait_ms);
        answer = readmsg(ack_type, name, &wait, net);
        if (answer != nullptr && answer->seq == next_seq) {
            result = answer;
            break;
        }
        if (answer != nullptr) {
            if (tracing)
                std::fprintf(trace_file, "acksend: seq # %u!=%u\n", answer->seq, next_seq);
        } else {
            wait_ms *= 2;
        }
        attempts--;
    }
    next_seq++;
    return result;
}
