// Net roles and role selection.
#include "roles.h"

#include "acksend.h"
#include "candidate.h"
#include "logmsg.h"
#include "master.h"
#include "measure.h"
#include "masterloop.h"
#include "readmsg.h"
#include "slave.h"

#include <arpa/inet.h>
#include <csetjmp>
#include <cstring>
#include <unistd.h>

int daemon_status = 0;
net_entry *upstream_net = nullptr;
int net_count = 0, master_net_count = 0, slave_net_count = 0, ignored_net_count = 0;
int quit_recently = 0;

// The innermost jump point a restart returns to, or null outside any.
static sigjmp_buf *restart_point_now = nullptr;

// Returns to the innermost restart point with the given code. Every frame
// between that point and the caller is trivially destructible, so the jump
// abandons nothing that needs cleaning up.
void restart_roles(int code)
{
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

void copy_name(char *field, const char *name)
{
    size_t n = strnlen(name, TSP_NAME_SIZE - 1);
    std::memcpy(field, name, n);
    field[n] = '\0';
}

// Puts this host's name into a packet.
static void put_own_name(tsp_packet *msg)
{
    copy_name(msg->name, own_hostname);
}

void recount_status()
{
    static const char *const names[] = {"NOMASTER\n", "SLAVE\n", "MASTER\n", "", "IGNORE\n"};
    net_count = master_net_count = slave_net_count = ignored_net_count = 0;
    daemon_status = 0;
    if (tracing)
        fputs("Net status:\n", trace_file);
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        net_count++;
        if (n->status == MASTER)
            master_net_count++;
        else if (n->status == SLAVE)
            slave_net_count++;
        else
            ignored_net_count++;
        if (tracing) {
            in_addr a;
            a.s_addr = n->net;
            fprintf(trace_file, "\t%-16s", inet_ntoa(a));
            unsigned s = static_cast<unsigned>(n->status);
            fputs(s < 5 ? names[s] : "\n", trace_file);
        }
        daemon_status |= n->status;
    }
    daemon_status &= ~IGNORE;
    if (tracing)
        fprintf(trace_file, "\tnets=%d masters=%d slaves=%d ignored=%d delay2=%ld\n", net_count, master_net_count,
                slave_net_count, ignored_net_count, static_cast<long>(delay2));
}

void suppress(const sockaddr_in *addr, const char *name, net_entry *net)
{
    if (tracing)
        fprintf(trace_file, "suppress: %s\n", name);
    sockaddr_in to = *addr;
    char who[TSP_NAME_SIZE];
    copy_name(who, name);
    timeval zero = {0, 0};
    tsp_packet *msg;
    while ((msg = readmsg(TSP_ANY, nullptr, &zero, net)) != nullptr) {
        if (tracing)
            fprintf(trace_file, "suppress:\tdiscarded packet from %s\n", msg->name);
    }
    log_msg(LOG_NOTICE, "suppressing false master %s", who);
    tsp_packet quit;
    std::memset(&quit, 0, sizeof quit);
    quit.type = TSP_QUIT;
    put_own_name(&quit);
    acksend(&quit, &to, who, TSP_ACK, nullptr, 1);
}

// Looks, without waiting, for a host of `net` that is already asking for or
// claiming the master role. Returns 1 when one was found.
static int other_claimant(net_entry *net)
{
    static const int types[] = {TSP_MASTERREQ, TSP_MASTERUP, TSP_ELECTION};
    timeval zero = {0, 0};
    for (int type : types) {
        tsp_packet *msg = readmsg(type, nullptr, &zero, net);
        if (msg == nullptr)
            continue;
        if (is_trusted_host(msg->name)) {
            net->status = SLAVE;
        } else {
            suppress(&msg_from, msg->name, net);
            net->status = NOMASTER;
        }
        return 1;
    }
    return 0;
}

// Tells the first of two masters that answered on one net about the second.
static void report_conflict(const sockaddr_in *first_addr, const char *first_name, net_entry *net)
{
    timeval window = {0, 300000};
    tsp_packet *second = readmsg(TSP_MASTERACK, nullptr, &window, net);
    if (second == nullptr || std::strcmp(second->name, first_name) == 0)
        return;
    tsp_packet conflict;
    std::memset(&conflict, 0, sizeof conflict);
    conflict.type = TSP_CONFLICT;
    put_own_name(&conflict);
    if (acksend(&conflict, first_addr, first_name, TSP_ACK, nullptr, 0) == nullptr)
        log_msg(LOG_ERR, "error on sending TSP_CONFLICT");
}

void probe_for_master(net_entry *net)
{
    net->status = SLAVE;
    tsp_packet req;
    std::memset(&req, 0, sizeof req);
    req.type = TSP_MASTERREQ;
    put_own_name(&req);
    tsp_packet *answer = acksend(&req, &net->dest_addr, nullptr, TSP_MASTERACK, net, 0);
    if (answer != nullptr && !is_trusted_host(answer->name)) {
        suppress(&msg_from, answer->name, net);
        net->status = NOMASTER;
        answer = nullptr;
    }
    if (answer != nullptr) {
        sockaddr_in first_addr = msg_from;
        char first_name[TSP_NAME_SIZE];
        copy_name(first_name, answer->name);
        report_conflict(&first_addr, first_name, net);
        return;
    }
    if (other_claimant(net))
        return;
    net->status = master_capable ? MASTER : NOMASTER;
}

void set_upstream_net(net_entry *net)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n != net && n->status == SLAVE)
            n->status = IGNORE;
    }
    upstream_net = net;
}

void probe_idle_nets()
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
    net_entry *noted = msg_from_net;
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
