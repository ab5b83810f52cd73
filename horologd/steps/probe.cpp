// Probing a net for its master.
#include "probe.h"

#include "acksend.h"
#include "logmsg.h"
#include "orders.h"
#include "settings.h"
#include "trust.h"

#include <cstring>

// Looks, without waiting, for a host of `net` that is already asking for or
// claiming the master role. Returns 1 when one was found.
static int other_claimant(net_entry *net)
{
    static const int types[] = {TSP_MASTERREQ, TSP_MASTERUP, TSP_ELECTION};
    timeval zero = {0, 0};
    for (int type : types) {
        tsp_received got;
        if (readmsg(type, nullptr, &zero, net, &got) == nullptr)
            continue;
        if (is_trusted_host(got.msg.name, &got.from)) {
            net->status = SLAVE;
        } else {
            suppress(&got.from, got.msg.name, net);
            net->status = NOMASTER;
        }
        return 1;
    }
    return 0;
}

// Tells the first of two masters that answered on one net about the second.
static void report_conflict(const tsp_received *first, net_entry *net)
{
    timeval window = {0, 300000};
    tsp_received second;
    if (readmsg(TSP_MASTERACK, nullptr, &window, net, &second) == nullptr ||
        std::strcmp(second.msg.name, first->msg.name) == 0)
        return;
    tsp_packet conflict;
    build_request(&conflict, TSP_CONFLICT);
    if (!acksend(&conflict, &first->from, first->msg.name, TSP_ACK, nullptr, 0, nullptr))
        log_msg(LOG_ERR, "error on sending TSP_CONFLICT");
}

void probe_for_master(net_entry *net)
{
    net->status = SLAVE;
    tsp_packet req;
    build_request(&req, TSP_MASTERREQ);
    tsp_received answer;
    if (acksend(&req, &net->dest_addr, nullptr, TSP_MASTERACK, net, 0, &answer)) {
        if (is_trusted_host(answer.msg.name, &answer.from)) {
            report_conflict(&answer, net);
            return;
        }
        suppress(&answer.from, answer.msg.name, net);
        net->status = NOMASTER;
    }
    if (other_claimant(net))
        return;
    net->status = master_capable ? MASTER : NOMASTER;
}
