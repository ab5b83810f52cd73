// Net roles and role selection.
#include "roles.h"

#include "candidate.h"
#include "hosttable.h"
#include "logmsg.h"
#include "master.h"
#include "measure.h"
#include "nets.h"
#include "probe.h"
#include "slave.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

int quit_recently = 0;

// Probes every net whose status is IGNORE or NOMASTER; a host that is not
// master-capable stops at the first net that is SLAVE.
static void probe_idle_nets()
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (!master_capable && n->status == SLAVE)
            return;
        if (n->status == IGNORE || n->status == NOMASTER) {
            probe_for_master(n);
            if (!master_capable && n->status == SLAVE)
                return;
        }
    }
}

void choose_upstream_net(net_entry *hint)
{
    net_entry *choice = nullptr;
    if (upstream_net != nullptr && upstream_net->status == SLAVE) {
        choice = upstream_net;
    } else if (hint != nullptr && hint->status == SLAVE) {
        choice = hint;
    } else {
        for (net_entry *n = net_list; n != nullptr; n = n->next) {
            if (n->status == SLAVE) {
                choice = n;
                break;
            }
        }
    }
    set_upstream_net(choice);
}

// Decides the roles of a master-capable host for restart code `code`.
// Returns CARRY_ON, or the restart of an election abandoned because the
// host table filled up.
static restart_status select_capable(int code, net_entry *noted)
{
    if (code == 0) {
        probe_idle_nets();
        choose_upstream_net(nullptr);
    } else if (code == RESTART_LOST_MASTER) {
        if (upstream_net != nullptr) {
            restart_status abandoned;
            int status = election(upstream_net, &abandoned);
            if (abandoned.code != 0)
                return abandoned;
            upstream_net->status = status;
            if (upstream_net->status == MASTER) {
                probe_idle_nets();
                choose_upstream_net(nullptr);
            } else {
                set_upstream_net(upstream_net);
            }
        } else {
            probe_idle_nets();
            choose_upstream_net(nullptr);
        }
    } else {
        quit_recently = 1;
        choose_upstream_net(noted);
    }
    return CARRY_ON;
}

// Decides the roles of a host that may not be master: it drops every net it
// mastered and looks for one master to follow.
static void select_follower(int code)
{
    close_raw_icmp_socket();
    if (code != 0)
        quit_recently = 1;
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status == MASTER)
            remove_net_hosts(n);
        n->status = NOMASTER;
    }
    probe_idle_nets();
    choose_upstream_net(nullptr);
}

restart_status select_role_once(restart_status last)
{
    recount_status();
    if (master_capable) {
        restart_status r = select_capable(last.code, last.cause);
        if (r.code != 0)
            return r;
        recount_status();
        if (!(daemon_status & MASTER))
            close_raw_icmp_socket();
        if (daemon_status == MASTER)
            return master();
        return run_slave();
    }
    select_follower(last.code);
    recount_status();
    return run_slave();
}

void select_role()
{
    restart_status r = CARRY_ON;
    for (;;)
        r = select_role_once(r);
}
