// The statuses of the nets.
#include "nets.h"

#include "trace.h"

#include <arpa/inet.h>

// Keeps a summary of this host's roles, derived from the statuses in net_list. The summary does
// not follow status changes by itself: after a status is changed, including by set_upstream_net,
// recount_status has to run before the counters and daemon_status are right again.
int daemon_status = 0;
net_entry *upstream_net = nullptr;
int net_count = 0, master_net_count = 0, slave_net_count = 0, ignored_net_count = 0;

void recount_status()
{
    // Indexed by status value; no single status has the value 3, hence the empty string.
    static const char *const names[] = {"NOMASTER\n", "SLAVE\n", "MASTER\n", "", "IGNORE\n"};
    net_count = master_net_count = slave_net_count = ignored_net_count = 0;
    daemon_status = 0;
    trace_line("Net status:\n");
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        net_count++;
        // A net that is neither MASTER nor SLAVE, NOMASTER included, counts as ignored.
        if (n->status == MASTER)
            master_net_count++;
        else if (n->status == SLAVE)
            slave_net_count++;
        else
            ignored_net_count++;
        in_addr a;
        a.s_addr = n->net;
        unsigned s = static_cast<unsigned>(n->status);
        trace_line("\t%-16s%s", inet_ntoa(a), s < 5 ? names[s] : "\n");
        daemon_status |= n->status;
    }
    // Statuses combine as bits: one SLAVE and one MASTER net give 3, and an IGNORE net adds
    // nothing.
    daemon_status &= ~IGNORE;
    trace_line("\tnets=%d masters=%d slaves=%d ignored=%d delay2=%ld\n", net_count, master_net_count, slave_net_count,
               ignored_net_count, static_cast<long>(delay2));
}

void set_upstream_net(net_entry *net)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n != net && n->status == SLAVE)
            n->status = IGNORE;
    }
    upstream_net = net;
}
