// The orders both loops give.
#include "orders.h"

#include "acksend.h"
#include "clock.h"
#include "hosttable.h"
#include "logmsg.h"
#include "nets.h"
#include "packet.h"
#include "send.h"
#include "trace.h"

#include <cstring>

// Carries out the exchanges with other masters and the host table and trace chores that go with
// them. Requests start in build_request and go through acksend when an answer matters, or straight
// to send_packet when none is awaited. quit_rivals ties the parts together: it asks for masters,
// admits the one that answered and orders it to quit. A full table is passed up as a
// restart_status for the caller to act on.
long now_seconds()
{
    timeval now;
    clock_now(&now);
    return now.tv_sec;
}

void build_request(tsp_packet *msg, int type)
{
    // Clearing the packet leaves version and seq at 0; acksend fills them in, and a sender that
    // bypasses it must set them itself.
    std::memset(msg, 0, sizeof *msg);
    msg->type = static_cast<uint8_t>(type);
    copy_name(msg->name, own_hostname);
}

int order_quit(const sockaddr_in *to, const char *name, int bad)
{
    tsp_packet quit;
    build_request(&quit, TSP_QUIT);
    return acksend(&quit, to, name, TSP_ACK, nullptr, bad, nullptr);
}

int ask_masters(net_entry *net, tsp_received *answer)
{
    tsp_packet resolve;
    build_request(&resolve, TSP_RESOLVE);
    // No name is given because any master on the net may answer.
    return acksend(&resolve, &net->dest_addr, nullptr, TSP_MASTERACK, net, 0, answer);
}

restart_status quit_rivals(net_entry *net, const rival_failure *failure)
{
    // Each round handles one answering master; silence ends the loop early, and three rounds bound
    // the work.
    for (int i = 0; i < 3; i++) {
        tsp_received answer;
        if (!ask_masters(net, &answer))
            break;
        host_entry *e = admit_host(answer.msg.name, &answer.from, net);
        if (e == nullptr)
            return full_table_restart(net);
        // A rival with misses on record makes the third argument non-zero, so it gets one try
        // instead of five.
        if (order_quit(&e->addr, e->name, e->miss_count))
            continue;
        // Comes before the removal because the message still reads the entry's name.
        log_msg(failure->level, failure->format, e->name);
        if (failure->remove)
            remove_host(e);
    }
    return CARRY_ON;
}

void send_loop_probes(loop_nets which, const char *module, int site)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (which == LOOP_ON_MASTERED_NETS && n->status != MASTER)
            continue;
        tsp_packet loop;
        build_request(&loop, TSP_LOOP);
        loop.version = TSP_VERSION;
        // Draws on the counter acksend uses, so probes and requests share one sequence.
        loop.seq = next_seq++;
        loop.hops = LOOP_HOP_LIMIT;
        if (send_packet(&loop, &n->dest_addr) < 0)
            report_send_failure(module, site, &n->dest_addr);
    }
}

void suppress(const sockaddr_in *addr, const char *name, net_entry *net)
{
    trace_line("suppress: %s\n", name);
    timeval zero = {0, 0};
    tsp_received got;
    // The zero wait takes only what is queued or already readable, emptying the net's backlog
    // before the quit goes out.
    while (readmsg(TSP_ANY, nullptr, &zero, net, &got) != nullptr) {
        trace_line("suppress:\tdiscarded packet from %s\n", got.msg.name);
    }
    log_msg(LOG_NOTICE, "suppressing false master %s", name);
    order_quit(addr, name, 1);
}

void announce_master(net_entry *net)
{
    send_simple(TSP_MASTERUP, 0, &net->dest_addr);
    clock_now(&net->masterup_time);
}

host_entry *admit_host(const char *name, const sockaddr_in *addr, net_entry *net)
{
    host_entry *e = add_host(name, addr, net);
    if (e != nullptr)
        return e;
    trace_line("no more slots in host table\n");
    print_host_table(clock_tick_rate());
    log_msg(LOG_ERR, "no more slots in host table");
    // A host that cannot list the others stops being eligible as master.
    master_capable = 0;
    return nullptr;
}

restart_status full_table_restart(net_entry *net)
{
    // Back into role selection, as a host that follows.
    return {RESTART_QUIT, net};
}

// Returns the entry itself while it is below MISS_LIMIT, otherwise what remove_host returns, so a
// caller walking the table must continue from the result and not from e.
host_entry *count_miss(host_entry *e, const char *purge_format, int newline)
{
    e->miss_count++;
    if (e->miss_count < MISS_LIMIT)
        return e;
    trace_line(purge_format, e->name);
    if (newline)
        trace_line("\n");
    trace_flush();
    return remove_host(e);
}

void trace_garbage(const tsp_received *got)
{
    trace_packet("garbage message: ", &got->msg, &got->from);
}

void start_tracing()
{
    trace_on();
    // trace_on may leave tracing inactive, in which case the opening reports are skipped.
    if (trace_active()) {
        recount_status();
        print_host_table(clock_tick_rate());
    }
}

void stop_tracing(const char *closing_format)
{
    // The closing reports go to the trace, so they must precede trace_off.
    recount_status();
    print_host_table(clock_tick_rate());
    trace_off(closing_format);
}
