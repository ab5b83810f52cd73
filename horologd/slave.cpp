// The slave loop and its message handlers.
#include "slave.h"

#include "acksend.h"
#include "byteorder.h"
#include "clock.h"
#include "correct.h"
#include "logmsg.h"
#include "master.h"
#include "masterloop.h"
#include "readmsg.h"
#include "roles.h"
#include "syncround.h"
#include "timeval.h"
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <ctime>

constexpr long ADJTIME_WINDOW = 480;  // seconds a master's ADJTIME keeps loops checked slowly
constexpr long REFUSE_WINDOW = 30;    // seconds other candidates are refused after a vote

// Timers and memory of one run of the slave loop.
struct slave_state {
    long election_time;         // when the master counts as lost
    long fast_election_time;    // an earlier election moment
    long look_time;             // next search for idle nets to master
    long loop_time;             // next LOOP announcement
    long adjtime_window_end;    // end of the window after the last ADJTIME
    long refuse_until;          // end of the window of refusals
    in_addr_t last_candidate;   // the candidate this host last voted for
    uint16_t last_settime_seq;  // seq of the last SETTIME or ADJTIME acted on
};

// What note_new_master logged last.
static net_entry *noted_upstream = nullptr;
static char noted_master[TSP_NAME_SIZE];
static int noted_status = -1;

// The seconds of the current time.
static long now_seconds()
{
    timeval now;
    clock_now(&now);
    return now.tv_sec;
}

// A request packet of `type` carrying this host's name.
static void build_request(tsp_packet *msg, int type)
{
    std::memset(msg, 0, sizeof *msg);
    msg->type = static_cast<uint8_t>(type);
    copy_name(msg->name, own_hostname);
}

void sleep_answer_delay()
{
    timespec t = {answer_delay_usec / 1000000, (answer_delay_usec % 1000000) * 1000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

void note_new_master(const tsp_packet *msg)
{
    if (upstream_net == nullptr)
        return;
    if (noted_upstream == upstream_net && std::strcmp(noted_master, msg->name) == 0 && noted_status == daemon_status)
        return;
    noted_upstream = upstream_net;
    copy_name(noted_master, msg->name);
    noted_status = daemon_status;
    const char *role = (daemon_status & MASTER) ? "submaster" : "slave";
    log_msg(LOG_NOTICE, "%s to %s", role, msg->name);
    if (tracing)
        fprintf(trace_file, "%s to %s\n", role, msg->name);
}

void forward_date_change(tsp_packet *msg, const char *new_date)
{
    if (upstream_net == nullptr)
        return;
    sockaddr_in requester = msg_from;
    uint16_t seq = msg->seq;
    log_msg(LOG_INFO, "forwarding date change by %s to %s", msg->name, new_date);
    timeval now;
    clock_now(&now);
    age_message_time(msg, &now);
    tsp_packet req;
    build_request(&req, TSP_SETDATEREQ);
    req.time = msg->time;
    if (acksend(&req, &upstream_net->dest_addr, nullptr, TSP_DATEACK, upstream_net, 0) != nullptr)
        send_simple(TSP_DATEACK, seq, &requester);
}

// Sends a packet already in network order once to every net this host
// masters.
static void send_to_mastered(const tsp_packet *wire)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status != MASTER)
            continue;
        if (send_packet(wire, &n->dest_addr) < 0)
            report_send_failure("slave", 1, &n->dest_addr);
    }
}

// Announces a LOOP probe, each with a sequence number of its own, on every
// net this host masters.
static void send_loop_probes()
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status != MASTER)
            continue;
        tsp_packet loop;
        build_request(&loop, TSP_LOOP);
        loop.version = TSP_VERSION;
        loop.seq = next_seq++;
        loop.hops = LOOP_HOP_LIMIT;
        to_net_order(&loop);
        if (send_packet(&loop, &n->dest_addr) < 0)
            report_send_failure("slave", 3, &n->dest_addr);
    }
}

// Looks for idle nets this host could master.
static void look_for_nets()
{
    if (tracing)
        fputs("Looking for nets to master\n", trace_file);
    if (!master_capable || ignored_net_count <= 0)
        return;
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status == IGNORE || n->status == NOMASTER) {
            probe_for_master(n);
            if (n->status == MASTER)
                announce_master(n);
        }
        if (n->status == MASTER && n->quit_count > 0)
            n->quit_count--;
    }
    set_upstream_net(upstream_net);
    recount_status();
}

// Sends QUIT once to a host; returns 1 when it was acknowledged.
static int order_quit(const sockaddr_in *to, const char *name, int bad)
{
    tsp_packet quit;
    build_request(&quit, TSP_QUIT);
    return acksend(&quit, to, name, TSP_ACK, nullptr, bad) != nullptr;
}

// Broadcasts RESOLVE on `net`; returns the answering master's packet (in
// readmsg's buffer, sender in msg_from) or null.
static tsp_packet *ask_masters(net_entry *net)
{
    tsp_packet resolve;
    build_request(&resolve, TSP_RESOLVE);
    return acksend(&resolve, &net->dest_addr, nullptr, TSP_MASTERACK, net, 0);
}

// Asks a mastered net for rival masters up to three times and orders each
// to quit, removing the ones that do not acknowledge. `conflict` chooses the
// log line of a failure: a CONFLICT report, else a LOOP.
static void quit_rivals(net_entry *net, int conflict)
{
    for (int i = 0; i < 3; i++) {
        tsp_packet *answer = ask_masters(net);
        if (answer == nullptr)
            break;
        host_entry *e = add_host(answer->name, &msg_from, net);
        if (order_quit(&e->addr, e->name, e->miss_count))
            continue;
        if (conflict)
            log_msg(LOG_WARNING, "conflict error: no reply from %s to QUIT", e->name);
        else
            log_msg(LOG_ERR, "no reply from %s to master LOOP-QUIT", e->name);
        remove_host(e);
    }
}

// ADJTIME from the master of the upstream net.
static void on_adjtime(const tsp_packet *msg, slave_state *s)
{
    if (!is_trusted_host(msg->name)) {
        log_msg(LOG_NOTICE, "attempted time adjustment by %s", msg->name);
        suppress(&msg_from, msg->name, msg_from_net);
        return;
    }
    long otime = now_seconds();
    if (s->adjtime_window_end < otime)
        s->loop_time -= (s->loop_time - otime) / 2 + 1;
    note_new_master(msg);
    if (msg->seq != s->last_settime_seq) {
        s->last_settime_seq = msg->seq;
        timeval t = {msg->time.tv_sec, msg->time.tv_usec};
        sync_round(timeval_to_ms(&t));
    }
    long now = now_seconds();
    s->election_time = now + delay2;
    s->fast_election_time = now + FAST_TIMEOUT;
    s->adjtime_window_end = now + ADJTIME_WINDOW;
}

// SETTIME from the master of the upstream net (a new seq).
static void on_settime(tsp_packet *msg, slave_state *s)
{
    s->last_settime_seq = msg->seq;
    timeval otime;
    clock_now(&otime);
    age_message_time(msg, &otime);
    char old_date[64], new_date[32];
    std::snprintf(old_date, sizeof old_date, "%s", now_string());
    date_text(msg->time.tv_sec, new_date);
    if (!is_trusted_host(msg->name)) {
        log_msg(LOG_NOTICE, "attempted time setting by untrusted %s to %s", msg->name, new_date);
        suppress(&msg_from, msg->name, msg_from_net);
        return;
    }
    note_new_master(msg);
    timeval wanted = {msg->time.tv_sec, msg->time.tv_usec};
    timeval diff;
    timeval_sub(&diff, &wanted, &otime);
    if (diff.tv_sec < -9 || diff.tv_sec > 9) {
        clock_log_step("|");
        clock_set(&wanted);
        clock_log_step("}");
        log_msg(LOG_NOTICE, "date changed by %s from %s", msg->name, old_date);
        if (daemon_status & MASTER)
            spread_time();
    } else {
        sync_round(timeval_to_ms(&diff));
    }
    long now = now_seconds();
    s->election_time = now + delay2;
    s->fast_election_time = now + FAST_TIMEOUT;
    s->loop_time = now + (s->loop_time - otime.tv_sec) / 2 - 1;
}

// MASTERUP: a master announced itself on the upstream net (or on any net
// while this host follows none).
static void on_masterup(const tsp_packet *msg, slave_state *s)
{
    net_entry *net = msg_from_net;
    if (!is_trusted_host(msg->name)) {
        suppress(&msg_from, msg->name, net);
        if (s->election_time > s->fast_election_time)
            s->election_time = s->fast_election_time;
        return;
    }
    sockaddr_in master_addr = msg_from;
    // A net without a master of ours gains one: follow it, so that its
    // orders are acknowledged and taken.
    if (net->status == NOMASTER || net->status == IGNORE)
        net->status = SLAVE;
    set_upstream_net(net);
    note_new_master(msg);
    recount_status();
    sleep_answer_delay();
    send_simple(TSP_SLAVEUP, 0, &master_addr);
    long now = now_seconds();
    s->election_time = now + delay2;
    s->fast_election_time = now + FAST_TIMEOUT;
    s->refuse_until = 0;
}

// ELECTION: vote on a slave net, tell the candidate to quit on a mastered
// one.
static void on_election(const tsp_packet *msg, slave_state *s)
{
    net_entry *net = msg_from_net;
    sockaddr_in candidate = msg_from;
    char who[TSP_NAME_SIZE];
    copy_name(who, msg->name);
    if (net->status == SLAVE) {
        long now = now_seconds();
        s->election_time = now + delay2;
        s->fast_election_time = now + FAST_TIMEOUT;
        s->last_settime_seq = 0;
        tsp_packet vote;
        if (!is_trusted_host(who)) {
            build_request(&vote, TSP_QUIT);
            log_msg(LOG_NOTICE, "suppress election of %s", who);
            s->election_time = s->fast_election_time;
        } else if (candidate.sin_addr.s_addr != s->last_candidate && now < s->refuse_until) {
            build_request(&vote, TSP_REFUSE);
        } else {
            build_request(&vote, TSP_ACCEPT);
            s->last_candidate = candidate.sin_addr.s_addr;
            s->refuse_until = now + REFUSE_WINDOW;
        }
        sleep_answer_delay();
        if (acksend(&vote, &candidate, who, TSP_ACK, nullptr, 0) == nullptr)
            log_msg(LOG_WARNING, "no answer from candidate %s\n", who);
    } else if (net->status == MASTER) {
        host_entry *e = add_host(who, &candidate, net);
        if (!order_quit(&e->addr, e->name, e->miss_count)) {
            log_msg(LOG_ERR, "no reply from %s to ELECTION-QUIT", e->name);
            remove_host(e);
        }
    }
}

// MSITE: a control program asks which host is this daemon's master; the
// master of the upstream net is asked and its name passed back.
static void on_msite()
{
    sockaddr_in requester = msg_from;
    tsp_packet req;
    build_request(&req, TSP_MSITEREQ);
    tsp_packet *answer = acksend(&req, &upstream_net->dest_addr, nullptr, TSP_ACK, upstream_net, 0);
    if (answer == nullptr || !is_trusted_host(answer->name))
        return;
    note_new_master(answer);
    // The request is in network order now; only its type and name change,
    // which byte order does not touch.
    req.type = TSP_ACK;
    copy_name(req.name, answer->name);
    if (send_packet(&req, &requester) < 0)
        report_send_failure("slave", 2, &requester);
}

// SETDATEREQ from a slave of this submaster.
static void on_setdatereq(tsp_packet *msg, const char *wanted)
{
    host_entry *e = find_host(msg->name);
    if (e == nullptr) {
        log_msg(LOG_WARNING, "DATEREQ from uncontrolled machine");
        return;
    }
    if (!e->trusted) {
        log_msg(LOG_WARNING, "attempted date change by untrusted %s to %s", e->name, wanted);
        spread_time();
        return;
    }
    forward_date_change(msg, wanted);
}

// This host's own LOOP came back through its upstream net: a loop of
// masters; the masters there are told to quit.
static void break_upstream_loop(slave_state *s)
{
    for (int i = 0; i < 3; i++) {
        tsp_packet *answer = ask_masters(upstream_net);
        if (answer == nullptr)
            break;
        sockaddr_in to = msg_from;
        char who[TSP_NAME_SIZE];
        copy_name(who, answer->name);
        if (order_quit(&to, who, 1))
            s->election_time = 0;
        else
            log_msg(LOG_ERR, "no reply from %s to slave LOOP-QUIT", who);
    }
    s->loop_time = now_seconds() + FAST_TIMEOUT;
}

// LOOP, taken only while this host masters some net.
static void on_loop(tsp_packet *msg, slave_state *s)
{
    net_entry *net = msg_from_net;
    if (net == upstream_net && net->status == SLAVE) {
        if (std::strcmp(msg->name, own_hostname) == 0) {
            break_upstream_loop(s);
            return;
        }
        if (msg->hops <= 0)
            return;
        msg->hops--;
        to_net_order(msg);
        send_to_mastered(msg);
        return;
    }
    if (net->status != MASTER)
        return;
    if (msg_from.sin_addr.s_addr == net->my_addr) {
        if (tracing)
            fputs("discarding forwarded LOOP\n", trace_file);
        return;
    }
    quit_rivals(net, 0);
    s->loop_time = now_seconds() + FAST_TIMEOUT;
}

// 1 when the loop takes a packet of this type from this net at all.
static int admitted(const tsp_packet *msg)
{
    switch (msg->type) {
    case TSP_TRACEON:
    case TSP_TRACEOFF:
    case TSP_MSITE:
    case TSP_TEST:
    case TSP_SETDATE: return 1;
    case TSP_MASTERUP: return msg_from_net != nullptr;
    default: return msg_from_net != nullptr && (msg_from_net->status == SLAVE || msg_from_net->status == MASTER);
    }
}

// Handles one admitted packet.
static void handle_message(tsp_packet *msg, slave_state *s)
{
    net_entry *net = msg_from_net;
    int upstream = net != nullptr && net == upstream_net;
    char wanted[32];
    switch (msg->type) {
    case TSP_ADJTIME:
        if (upstream)
            on_adjtime(msg, s);
        break;
    case TSP_SETTIME:
        if (upstream && msg->seq != s->last_settime_seq)
            on_settime(msg, s);
        break;
    case TSP_MASTERREQ:
        if (net->status == SLAVE)
            s->election_time = now_seconds() + delay2;
        break;
    case TSP_MASTERUP:
        if (upstream_net == nullptr || upstream)
            on_masterup(msg, s);
        break;
    case TSP_SLAVEUP: new_slave(msg); break;
    case TSP_ELECTION: on_election(msg, s); break;
    case TSP_ACCEPT:
    case TSP_REFUSE:
    case TSP_RESOLVE:
    case TSP_MSITEREQ: break;
    case TSP_CONFLICT:
        if (net->status == MASTER) {
            quit_rivals(net, 1);
            announce_master(net);
        }
        break;
    case TSP_QUIT: handle_quit(msg); break;
    case TSP_TRACEON: trace_on(); break;
    case TSP_TRACEOFF: trace_off("Tracing ended at %s\n"); break;
    case TSP_MSITE:
        if (upstream_net != nullptr)
            on_msite();
        break;
    case TSP_TEST: s->election_time = 0; break;
    case TSP_SETDATE:
        date_text(msg->time.tv_sec, wanted);
        if (!is_trusted_host(msg->name))
            log_msg(LOG_NOTICE, "attempted date change by %s to %s", msg->name, wanted);
        else
            forward_date_change(msg, wanted);
        break;
    case TSP_SETDATEREQ:
        if (net->status == MASTER) {
            date_text(msg->time.tv_sec, wanted);
            on_setdatereq(msg, wanted);
        }
        break;
    case TSP_LOOP:
        if (daemon_status & MASTER)
            on_loop(msg, s);
        break;
    default:
        if (tracing) {
            fputs("garbage message: ", trace_file);
            trace_message(msg, &msg_from);
        }
        break;
    }
}

// The timers at the entry of the loop.
static void start_timers(slave_state *s)
{
    long now = now_seconds();
    s->election_time = now + delay2;
    s->fast_election_time = now + FAST_TIMEOUT;
    s->look_time = quit_recently ? now + delay2 : now + FAST_TIMEOUT;
    s->loop_time = now + FAST_TIMEOUT;
    s->adjtime_window_end = 0;
    s->refuse_until = 0;
    s->last_candidate = 0;
    s->last_settime_seq = 0;
}

void run_slave()
{
    noted_upstream = nullptr;
    slave_state s;
    start_timers(&s);
    if (upstream_net != nullptr)
        send_simple(TSP_SLAVEUP, 0, &upstream_net->dest_addr);
    if (daemon_status & MASTER) {
        for (net_entry *n = net_list; n != nullptr; n = n->next) {
            if (n->status == MASTER)
                announce_master(n);
        }
    }
    for (;;) {
        long now = now_seconds();
        if (now > s.election_time) {
            if (tracing)
                fputs("election timer expired\n", trace_file);
            restart_roles(RESTART_LOST_MASTER);
        }
        if (now >= s.look_time) {
            look_for_nets();
            s.look_time = now + delay2;
        }
        if (now >= s.loop_time) {
            if (tracing)
                fputs("Looking for loops\n", trace_file);
            send_loop_probes();
            s.loop_time = now + delay2;
        }
        long next = s.election_time;
        if (s.look_time < next)
            next = s.look_time;
        if (s.loop_time < next)
            next = s.loop_time;
        long left = next - now;
        timeval wait = {(left > 0 ? left : 0) + FAST_TIMEOUT, 0};
        tsp_packet *got = readmsg(TSP_ANY, nullptr, &wait, nullptr);
        if (got == nullptr)
            continue;
        tsp_packet msg = *got;
        if (!admitted(&msg)) {
            if (tracing) {
                fputs("slave ignored: ", trace_file);
                trace_message(&msg, &msg_from);
            }
            continue;
        }
        handle_message(&msg, &s);
    }
}
