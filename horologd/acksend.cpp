// Sending requests until their answer comes.
#include "acksend.h"

#include "send.h"
#include "timeval.h"
#include "trace.h"

// Attempts of a request to a host that answers, and to one that did not.
static constexpr int ACKSEND_ATTEMPTS = 5;
static constexpr int FIRST_WAIT_MS = 200;

int acksend(tsp_packet *packet, const sockaddr_in *addr, const char *name, int ack_type, net_entry *net, int bad,
            tsp_received *answer)
{
    tsp_received own_answer;
    if (answer == nullptr)
        answer = &own_answer;
    packet->version = TSP_VERSION;
    packet->seq = next_seq;
    trace_line("acksend: to %s: ", name != nullptr ? name : "broadcast");
    trace_packet("", packet, addr);

    int wait_ms = FIRST_WAIT_MS;
    int attempts = bad != 0 ? 1 : ACKSEND_ATTEMPTS;
    int held = 0;  // a stale answer held over a pass
    int result = 0;
    while (attempts > 0) {
        if (!held && send_packet(packet, addr) < 0) {
            report_send_failure("acksend", 1, addr);
            break;
        }
        timeval wait;
        ms_to_timeval(&wait, wait_ms);
        held = readmsg(ack_type, name, &wait, net, answer) != nullptr;
        if (held && answer->msg.seq == next_seq) {
            result = 1;
            break;
        }
        if (held) {
            trace_line("acksend: seq # %u!=%u\n", answer->msg.seq, next_seq);
        } else {
            wait_ms *= 2;
        }
        attempts--;
    }
    next_seq++;
    return result;
}
