// Election of a master by a slave whose master fell silent.
#include "candidate.h"

#include "acksend.h"
#include "clock.h"
#include "hosttable.h"
#include "logmsg.h"
#include "orders.h"
#include "send.h"
#include "timeval.h"
#include "trace.h"
#include "trust.h"

// Takes queued objections of one type left from before this election.
static void discard_stale(int type, const char *note, net_entry *net)
{
    // With a zero wait the loop takes only what is already queued and ends at the first empty
    // read, so it does not delay the election.
    timeval zero = {0, 0};
    tsp_received got;
    while (readmsg(type, nullptr, &zero, net, &got) != nullptr) {
        trace_line("%s", note);
    }
}

// Broadcasts the election message on the net. Returns 1 when it was sent.
static int broadcast_election(net_entry *net)
{
    tsp_packet msg;
    build_request(&msg, TSP_ELECTION);
    msg.version = TSP_VERSION;
    if (send_packet(&msg, &net->dest_addr) < 0) {
        report_send_failure("candidate", 1, &net->dest_addr);
        return 0;
    }
    return 1;
}

// Refuses a rival candidate that asked on our net. Returns 0, or -1 when
// the host table is full.
static int refuse_rival(const tsp_received *got)
{
    // The rival is entered in the host table first because the refusal is sent to the address and
    // name held in its entry.
    host_entry *e = admit_host(got->msg.name, &got->from, got->net);
    if (e == nullptr)
        return -1;
    tsp_packet refuse;
    build_request(&refuse, TSP_REFUSE);
    // A rival that does not acknowledge is only logged; the result is still 0, so the election
    // goes on.
    if (!acksend(&refuse, &e->addr, e->name, TSP_ACK, nullptr, e->miss_count, nullptr))
        log_msg(LOG_ERR, "error in election from %s", e->name);
    return 0;
}

int election(net_entry *net, restart_status *restart)
{
    *restart = CARRY_ON;
    // Counted across rebroadcasts, not per round: untrusted announcements 1 to 4 are each
    // suppressed and answered with a new round, and the fifth makes this host give way. A trusted
    // one does so at once.
    int8_t announcements = 0;
    // Must precede the broadcast: an old REFUSE or QUIT read in the loop below would count as an
    // objection to this election.
    discard_stale(TSP_REFUSE, "election: discarded stale REFUSE\n", net);
    discard_stale(TSP_QUIT, "election: discarded stale QUIT\n", net);
    for (;;) {
        log_msg(LOG_INFO, "This machine is a candidate time master");
        trace_line("This machine is a candidate time master\n");
        // Without a broadcast nobody could object, and the silence would be mistaken for a win.
        if (!broadcast_election(net))
            return SLAVE;
        timeval deadline, now, wait;
        clock_now(&deadline);
        deadline.tv_sec += 3;
        int again = 0;
        while (!again) {
            clock_now(&now);
            // The deadline stays fixed while messages arrive: after a vote at 1.2 s, the next read
            // waits at most 1.8 s.
            timeval_sub(&wait, &deadline, &now);
            if (wait.tv_sec < 0)
                wait.tv_sec = wait.tv_usec = 0;
            tsp_received got;
            // Silence until the deadline wins; votes only fill the host table and are not counted.
            if (readmsg(TSP_ANY, nullptr, &wait, net, &got) == nullptr)
                return MASTER;
            int full = 0;
            switch (got.msg.type) {
            case TSP_ACCEPT:
            case TSP_SLAVEUP: full = admit_host(got.msg.name, &got.from, got.net) == nullptr; break;
            case TSP_MASTERUP:
            case TSP_MASTERREQ:
                announcements++;
                if (announcements < 5 && !is_trusted_host(got.msg.name, &got.from)) {
                    if (admit_host(got.msg.name, &got.from, got.net) == nullptr) {
                        full = 1;
                        // Leaves only the switch; the check on full below ends the election.
                        break;
                    }
                    suppress(&got.from, got.msg.name, net);
                    again = 1;
                    break;
                }
                // Giving way drops this net's hosts, including those admitted as voters.
                remove_net_hosts(net);
                return SLAVE;
            case TSP_QUIT:
            case TSP_REFUSE: remove_net_hosts(net); return SLAVE;
            case TSP_ELECTION: full = refuse_rival(&got) < 0; break;
            // Date requests are passed over without a trace and do not affect the outcome.
            case TSP_SETDATE:
            case TSP_SETDATEREQ: break;
            default: trace_packet("candidate: ", &got.msg, &got.from); break;
            }
            if (full) {
                *restart = full_table_restart(got.net);
                return SLAVE;
            }
        }
    }
}
