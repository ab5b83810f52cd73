// The master loop and its message handlers.
#include "master.h"

#include "acksend.h"
#include "clock.h"
#include "hosttable.h"
#include "logmsg.h"
#include "mastering.h"
#include "nets.h"
#include "orders.h"
#include "probe.h"
#include "send.h"
#include "syncround.h"
#include "trace.h"
#include "trust.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

constexpr int POLL_RATE = 4;

// Timers of one run of the master loop.
struct master_timers {
    long polling_time;  // seconds; when the next round is due, 0: at once
    int poll_count;     // rounds since the last attempt to re-master
};

// Another daemon also claims `net`: ask the net which masters are present
// and order each to quit, then announce this host again.
static restart_status resolve_conflict(net_entry *net, master_timers *t)
{
    static const rival_failure KEEP = {LOG_ERR, "no response from %s to CONFLICT-QUIT", 0};
    restart_status r = quit_rivals(net, &KEEP);
    if (r.code != 0)
        return r;
    announce_master(net);
    t->polling_time = 0;
    return CARRY_ON;
}

// Forces the next pass to run a round that includes the re-master attempt.
static void test_actions(master_timers *t)
{
    trace_line("\tnets = %d, masters = %d, slaves = %d, ignored = %d\n", net_count, master_net_count, slave_net_count,
               ignored_net_count);
    recount_status();
    t->polling_time = 0;
    t->poll_count = 3;
}

// A LOOP started elsewhere reached a net this host masters: its originator
// is told to quit.
static restart_status break_loop(const tsp_received *got, net_entry *net)
{
    host_entry *e = admit_host(got->msg.name, &got->from, net);
    if (e == nullptr)
        return full_table_restart(net);
    if (order_quit(&e->addr, e->name, 1))
        return CARRY_ON;
    log_msg(LOG_WARNING, "loop breakage: no reply from %s=%s to QUIT", e->name, inet_ntoa(e->addr.sin_addr));
    remove_host(e);
    return CARRY_ON;
}

// An ELECTION reached a master: the candidate is told to quit, and entered
// as a slave when it is on a net this host masters.
static restart_status answer_election(const tsp_received *got, net_entry *net, master_timers *t)
{
    if (net->status == MASTER) {
        t->polling_time = 0;
        if (admit_host(got->msg.name, &got->from, net) == nullptr)
            return full_table_restart(net);
    }
    if (!order_quit(&got->from, got->msg.name, 1))
        log_msg(LOG_ERR, "election error by %s", got->msg.name);
    return CARRY_ON;
}

// SETDATE from a date-setting program, or SETDATEREQ forwarded by a slave.
static void date_change(const tsp_received *got, master_timers *t)
{
    const tsp_packet *msg = &got->msg;
    char wanted[32];
    date_text(msg->time.tv_sec, wanted);
    if (msg->type == TSP_SETDATEREQ) {
        host_entry *e = find_host(msg->name);
        if (e == nullptr) {
            log_msg(LOG_ERR, "attempted SET DATEREQ by uncontrolled %s to %s", msg->name, wanted);
            return;
        }
        if (e->last_seq == msg->seq)
            return;
        e->last_seq = msg->seq;
        // Anyone can write a slave's name: the request counts only from an
        // address that name may send from.
        if (!e->trusted || !is_trusted_host(msg->name, &got->from)) {
            log_msg(LOG_NOTICE, "attempted SET DATEREQ by untrusted %s to %s", msg->name, wanted);
            spread_time();
            return;
        }
    } else if (!is_trusted_host(msg->name, &got->from)) {
        log_msg(LOG_NOTICE, "attempted date change by %s to %s", msg->name, wanted);
        spread_time();
        return;
    }
    master_date_change(got);
    t->polling_time = now_seconds() + SAMPLE_INTERVAL;
}

// Handles one message the loop received. Returns CARRY_ON or a restart.
static restart_status handle_message(const tsp_received *got, master_timers *t)
{
    const tsp_packet *msg = &got->msg;
    net_entry *net = got->net;
    int mastered = net != nullptr && net->status == MASTER;
    switch (msg->type) {
    case TSP_MASTERREQ:
    case TSP_MSITEREQ: break;
    case TSP_SLAVEUP: return new_slave(got);
    case TSP_ELECTION:
        if (net != nullptr)
            return answer_election(got, net, t);
        break;
    case TSP_CONFLICT:
        if (mastered)
            return resolve_conflict(net, t);
        break;
    case TSP_RESOLVE:
        if (mastered)
            t->polling_time = now_seconds() + SAMPLE_INTERVAL;
        break;
    case TSP_QUIT: return handle_quit(got);
    case TSP_TRACEON: start_tracing(); break;
    case TSP_TRACEOFF: stop_tracing("Tracing ended at %s\n"); break;
    case TSP_MSITE: send_simple(TSP_ACK, msg->seq, &got->from); break;
    case TSP_TEST: test_actions(t); break;
    case TSP_SETDATE: date_change(got, t); break;
    case TSP_SETDATEREQ:
        if (mastered)
            date_change(got, t);
        break;
    case TSP_LOOP:
        if (mastered && std::strcmp(msg->name, own_hostname) != 0) {
            restart_status r = break_loop(got, net);
            if (r.code != 0)
                return r;
            test_actions(t);
        }
        break;
    default: trace_garbage(got); break;
    }
    return CARRY_ON;
}

// Every fourth round, while some net is idle, tries to master the idle nets
// and lets the untrusted-QUIT counts of the mastered ones decay.
static void remaster(master_timers *t)
{
    t->poll_count = (t->poll_count + 1) % POLL_RATE;
    if (t->poll_count != 0 || ignored_net_count <= 0)
        return;
    trace_line("Looking for nets to re-master\n");
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status == IGNORE || n->status == NOMASTER) {
            probe_for_master(n);
            if (n->status == MASTER) {
                announce_master(n);
                t->poll_count = 3;
            }
        }
        if (n->status == MASTER && n->quit_count > 0)
            n->quit_count--;
    }
    if (t->poll_count != 0)
        recount_status();
}

// A round that stepped the clock moves the next round's time by the same
// amount, so that it still comes SAMPLE_INTERVAL after this one began and is
// never due at once (or years away) because of the step. The time the
// round took is told by the tick counter, which no step moves; `started`
// and `ticks` were read when the round began.
static void follow_clock_step(master_timers *t, long started, long ticks)
{
    long took = (clock_ticks() - ticks) / clock_tick_rate();
    long moved = now_seconds() - started - took;
    if (moved > 2 || moved < -2)
        t->polling_time += moved;
}

restart_status master()
{
    log_msg(LOG_NOTICE, "This machine is master");
    trace_line("This machine is master\n");
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status == MASTER)
            announce_master(n);
    }
    master_timers t;
    t.polling_time = now_seconds() + 3;
    t.poll_count = quit_recently ? 0 : 3;
    for (;;) {
        long left = t.polling_time - now_seconds();
        timeval wait = {left > 0 ? left : 0, 0};
        tsp_received got;
        if (readmsg(TSP_ANY, nullptr, &wait, nullptr, &got) != nullptr) {
            restart_status r = handle_message(&got, &t);
            if (r.code != 0)
                return r;
            continue;
        }
        long now = now_seconds();
        if (now < t.polling_time)
            continue;
        t.polling_time = now + SAMPLE_INTERVAL;
        long ticks = clock_ticks();
        remaster(&t);
        sync_round(0);
        follow_clock_step(&t, now, ticks);
        send_loop_probes(LOOP_ON_EVERY_NET, "master", 1);
    }
}
