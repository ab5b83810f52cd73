// The master loop and its message handlers.
#include "masterloop.h"

#include "acksend.h"
#include "byteorder.h"
#include "clock.h"
#include "correct.h"
#include "logmsg.h"
#include "master.h"
#include "readmsg.h"
#include "roles.h"
#include "syncround.h"
#include "measure.h"
#include "timeval.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

constexpr int POLL_RATE = 4;

// Timers of one run of the master loop.
struct master_timers {
    long polling_time;  // seconds; when the next round is due, 0: at once
    int poll_count;     // rounds since the last attempt to re-master
};

// The seconds of the current time.
static long now_seconds()
{
    timeval now;
    clock_now(&now);
    return now.tv_sec;
}

void date_text(int32_t seconds, char *text)
{
    std::snprintf(text, 32, "%s", clock_calendar_text(seconds));
}

// A request packet of `type` carrying this host's name.
static void build_request(tsp_packet *msg, int type)
{
    std::memset(msg, 0, sizeof *msg);
    msg->type = static_cast<uint8_t>(type);
    copy_name(msg->name, own_hostname);
}

void announce_master(net_entry *net)
{
    send_simple(TSP_MASTERUP, 0, &net->dest_addr);
    clock_now(&net->masterup_time);
}

void new_slave(const tsp_packet *msg)
{
    net_entry *net = msg_from_net;
    if (net == nullptr || net->status != MASTER)
        return;
    host_entry *e = add_host(msg->name, &msg_from, net);
    e->last_seq = msg->seq;
    if (tracing)
        print_host_table(0);
    timeval now;
    clock_now(&now);
    if (now.tv_sec >= net->masterup_time.tv_sec + 3 || now.tv_sec < net->masterup_time.tv_sec) {
        tsp_packet set;
        build_request(&set, TSP_SETTIME);
        set.time.tv_sec = static_cast<int32_t>(now.tv_sec);
        set.time.tv_usec = static_cast<int32_t>(now.tv_usec);
        if (acksend(&set, &e->addr, e->name, TSP_ACK, nullptr, e->miss_count) != nullptr) {
            e->must_set = 0;
        } else {
            log_msg(LOG_WARNING, "no reply to initial SETTIME from %s", e->name);
            e->miss_count = MISS_LIMIT;
        }
    }
}

void handle_quit(const tsp_packet *msg)
{
    net_entry *net = msg_from_net;
    if (net == nullptr)
        return;
    int trusted = is_trusted_host(msg->name);
    if (net->status != MASTER) {
        if (!trusted) {
            log_msg(LOG_NOTICE, "untrusted %s told us QUIT", msg->name);
            net->quit_count = 2;
        }
        return;
    }
    if (!trusted) {
        if (net->quit_count <= 0) {
            log_msg(LOG_NOTICE, "untrusted %s told us QUIT", msg->name);
            suppress(&msg_from, msg->name, net);
            net->quit_count = 1;
            return;
        }
        log_msg(LOG_NOTICE, "untrusted %s told us QUIT twice", msg->name);
        net->quit_count = 2;
        net->status = NOMASTER;
    } else {
        net->status = SLAVE;
    }
    remove_net_hosts(net);
    restart_roles(RESTART_QUIT);
}

void master_date_change(tsp_packet *msg)
{
    char who[TSP_NAME_SIZE];
    copy_name(who, msg->name);
    send_simple(TSP_DATEACK, msg->seq, &msg_from);
    char old_date[64];
    std::snprintf(old_date, sizeof old_date, "%s", now_string());
    timeval now, wanted, diff;
    clock_now(&now);
    age_message_time(msg, &now);
    wanted.tv_sec = msg->time.tv_sec;
    wanted.tv_usec = msg->time.tv_usec;
    timeval_sub(&diff, &wanted, &now);
    if (diff.tv_sec >= -9 && diff.tv_sec <= 9) {
        dictate_rounds = 3;
        sync_round(timeval_to_ms(&diff));
    } else {
        clock_log_step("|");
        clock_set(&wanted);
        clock_log_step("}");
        spread_time();
    }
    log_msg(LOG_NOTICE, "date changed by %s from %s", who, old_date);
}

// Sends QUIT to a host entry once; returns 1 when it was acknowledged.
static int order_quit(host_entry *e, int bad)
{
    tsp_packet quit;
    build_request(&quit, TSP_QUIT);
    return acksend(&quit, &e->addr, e->name, TSP_ACK, nullptr, bad) != nullptr;
}

// Another daemon also claims `net`: ask the net which masters are present
// and order each to quit, then announce this host again.
static void resolve_conflict(net_entry *net, master_timers *t)
{
    for (int i = 0; i < 3; i++) {
        tsp_packet resolve;
        build_request(&resolve, TSP_RESOLVE);
        tsp_packet *answer = acksend(&resolve, &net->dest_addr, nullptr, TSP_MASTERACK, net, 0);
        if (answer == nullptr)
            break;
        host_entry *e = add_host(answer->name, &msg_from, net);
        if (!order_quit(e, e->miss_count))
            log_msg(LOG_ERR, "no response from %s to CONFLICT-QUIT", e->name);
    }
    announce_master(net);
    t->polling_time = 0;
}

// Forces the next pass to run a round that includes the re-master attempt.
static void test_actions(master_timers *t)
{
    if (tracing) {
        fprintf(trace_file, "\tnets = %d, masters = %d, slaves = %d, ignored = %d\n", net_count, master_net_count,
                slave_net_count, ignored_net_count);
    }
    recount_status();
    t->polling_time = 0;
    t->poll_count = 3;
}

// A LOOP started elsewhere reached a net this host masters: its originator
// is told to quit.
static void break_loop(const tsp_packet *msg, net_entry *net)
{
    host_entry *e = add_host(msg->name, &msg_from, net);
    if (order_quit(e, 1))
        return;
    log_msg(LOG_WARNING, "loop breakage: no reply from %s=%s to QUIT", e->name, inet_ntoa(e->addr.sin_addr));
    remove_host(e);
}

// An ELECTION reached a master: the candidate is told to quit, and entered
// as a slave when it is on a net this host masters.
static void answer_election(const tsp_packet *msg, net_entry *net, master_timers *t)
{
    sockaddr_in to = msg_from;
    char who[TSP_NAME_SIZE];
    copy_name(who, msg->name);
    if (net->status == MASTER) {
        t->polling_time = 0;
        add_host(who, &to, net);
    }
    tsp_packet quit;
    build_request(&quit, TSP_QUIT);
    if (acksend(&quit, &to, who, TSP_ACK, nullptr, 1) == nullptr)
        log_msg(LOG_ERR, "election error by %s", who);
}

// SETDATE from a date-setting program, or SETDATEREQ forwarded by a slave.
static void date_change(tsp_packet *msg, master_timers *t)
{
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
        if (!e->trusted) {
            log_msg(LOG_NOTICE, "attempted SET DATEREQ by untrusted %s to %s", msg->name, wanted);
            spread_time();
            return;
        }
    } else if (!is_trusted_host(msg->name)) {
        log_msg(LOG_NOTICE, "attempted date change by %s to %s", msg->name, wanted);
        spread_time();
        return;
    }
    master_date_change(msg);
    t->polling_time = now_seconds() + SAMPLE_INTERVAL;
}

// Handles one message the loop received.
static void handle_message(tsp_packet *msg, master_timers *t)
{
    net_entry *net = msg_from_net;
    int mastered = net != nullptr && net->status == MASTER;
    switch (msg->type) {
    case TSP_MASTERREQ:
    case TSP_MSITEREQ: break;
    case TSP_SLAVEUP: new_slave(msg); break;
    case TSP_ELECTION:
        if (net != nullptr)
            answer_election(msg, net, t);
        break;
    case TSP_CONFLICT:
        if (mastered)
            resolve_conflict(net, t);
        break;
    case TSP_RESOLVE:
        if (mastered)
            t->polling_time = now_seconds() + SAMPLE_INTERVAL;
        break;
    case TSP_QUIT: handle_quit(msg); break;
    case TSP_TRACEON: trace_on(); break;
    case TSP_TRACEOFF: trace_off("Tracing ended at %s\n"); break;
    case TSP_MSITE: send_simple(TSP_ACK, msg->seq, &msg_from); break;
    case TSP_TEST: test_actions(t); break;
    case TSP_SETDATE: date_change(msg, t); break;
    case TSP_SETDATEREQ:
        if (mastered)
            date_change(msg, t);
        break;
    case TSP_LOOP:
        if (mastered && std::strcmp(msg->name, own_hostname) != 0) {
            break_loop(msg, net);
            test_actions(t);
        }
        break;
    default:
        if (tracing) {
            fputs("garbage message: ", trace_file);
            trace_message(msg, &msg_from);
        }
        break;
    }
}

// Every fourth round, while some net is idle, tries to master the idle nets
// and lets the untrusted-QUIT counts of the mastered ones decay.
static void remaster(master_timers *t)
{
    t->poll_count = (t->poll_count + 1) % POLL_RATE;
    if (t->poll_count != 0 || ignored_net_count <= 0)
        return;
    if (tracing)
        fputs("Looking for nets to re-master\n", trace_file);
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

// Sends one LOOP probe on every net, so that a loop of masters shows itself.
static void send_loop_probes()
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        tsp_packet loop;
        build_request(&loop, TSP_LOOP);
        loop.version = TSP_VERSION;
        loop.seq = next_seq++;
        loop.hops = LOOP_HOP_LIMIT;
        to_net_order(&loop);
        if (send_packet(&loop, &n->dest_addr) < 0)
            report_send_failure("master", 1, &n->dest_addr);
    }
}

void master()
{
    log_msg(LOG_NOTICE, "This machine is master");
    if (tracing)
        fputs("This machine is master\n", trace_file);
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
        tsp_packet *got = readmsg(TSP_ANY, nullptr, &wait, nullptr);
        if (got != nullptr) {
            tsp_packet msg = *got;
            handle_message(&msg, &t);
            continue;
        }
        long now = now_seconds();
        if (now < t.polling_time)
            continue;
        t.polling_time = now + SAMPLE_INTERVAL;
        remaster(&t);
        sync_round(0);
        send_loop_probes();
    }
}
