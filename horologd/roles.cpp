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
#include <csetjmp>
#include <cstring>
#include <unistd.h>

int quit_recently = 0;

// The innermost jump point a restart returns to, or null outside any.
static sigjmp_buf *restart_point_now = nullptr;
// The net of the message that caused the latest restart, or null.
static net_entry *restart_net = nullptr;

// Returns to the innermost restart point with the given code. Every frame
// between that point and the caller is trivially destructible, so the jump
// abandons nothing that needs cleaning up.
void restart_roles(int code, net_entry *cause)
{
    restart_net = cause;
    if (restart_point_now == nullptr) {
        log_msg(LOG_ERR, "restart %d outside role selection", code);
        _exit(1);
    }
    siglongjmp(*restart_point_now, code == 0 ? -1 : code);
}

int with_restart_point(void (*fn)(void *), void *arg)
{
    sigjmp_buf here;
    sigjmp_buf *outer = restart_point_now;
    int code = sigsetjmp(here, 1);
    if (code != 0) {
        restart_point_now = outer;
        return code < 0 ? 0 : code;
    }
    restart_point_now = &here;
    fn(arg);
    restart_point_now = outer;
    return 0;
}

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
static void select_capable(int code, net_entry *noted)
{
    if (code == 0) {
        probe_idle_nets();
        choose_upstream_net(nullptr);
    } else if (code == RESTART_LOST_MASTER) {
        if (upstream_net != nullptr) {
            upstream_net->status = election(upstream_net);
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

// One pass of role selection after a restart with the code *arg (0 at start):
// decides the role on every net and enters the master or the slave loop, which
// leave only through a restart.
static void select_role_once(void *arg)
{
    int code = *static_cast<int *>(arg);
    net_entry *noted = restart_net;
    recount_status();
    if (master_capable) {
        select_capable(code, noted);
        recount_status();
        if (!(daemon_status & MASTER))
            close_raw_icmp_socket();
        if (daemon_status == MASTER)
            master();
        run_slave();
    }
    select_follower(code);
    recount_status();
    run_slave();
}

void select_role()
{
    int code = 0;
    for (;;)
        code = with_restart_point(select_role_once, &code);
}
