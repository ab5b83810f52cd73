// The slave loop and its message handlers.
#include "slave.h"

#include "acksend.h"
#include "clock.h"
#include "correct.h"
#include "hosttable.h"
#include "logmsg.h"
#include "mastering.h"
#include "net.h"
#include "nets.h"
#include "orders.h"
#include "packet.h"
#include "probe.h"
#include "send.h"
#include "syncround.h"
#include "timeval.h"
#include "trace.h"
#include "trust.h"

#include <cstdint>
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

// Sleeps this host's answer delay before answering a MASTERUP or ELECTION,
// so that the hosts of a net do not all answer at once.
static void sleep_answer_delay()
{
    timeval until, delay = {answer_delay_usec / 1000000, answer_delay_usec % 1000000};
    clock_now(&until);
    timeval_add(&until, &delay);
    net_sleep_until(&until);
}

// Logs a change of master or of role, once per change.
static void note_new_master(const tsp_packet *msg)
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
    trace_line("%s to %s\n", role, msg->name);
}

// Passes a date change on to the master of the upstream net and, when it
// acknowledges, acknowledges to the requester.
static void forward_date_change(const tsp_received *got, const char *new_date)
{
    if (upstream_net == nullptr)
        return;
    log_msg(LOG_INFO, "forwarding date change by %s to %s", got->msg.name, new_date);
    timeval now;
    clock_now(&now);
    tsp_packet req;
    build_request(&req, TSP_SETDATEREQ);
    req.time = got->msg.time;
    age_message_time(&req.time, &got->recv_time, &now);
    if (acksend(&req, &upstream_net->dest_addr, nullptr, TSP_DATEACK, upstream_net, 0, nullptr))
        send_simple(TSP_DATEACK, got->msg.seq, &got->from);
}

// Sends a packet once to every net this host masters.
static void send_to_mastered(const tsp_packet *packet)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->status != MASTER)
            continue;
        if (send_packet(packet, &n->dest_addr) < 0)
            report_send_failure("slave", 1, &n->dest_addr);
    }
}

// Looks for idle nets this host could master.
static void look_for_nets()
{
    trace_line("Looking for nets to master\n");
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

// ADJTIME from the master of the upstream net.
static void on_adjtime(const tsp_received *got, slave_state *s)
{
    const tsp_packet *msg = &got->msg;
    if (!is_trusted_host(msg->name, &got->from)) {
        log_msg(LOG_NOTICE, "attempted time adjustment by %s", msg->name);
        suppress(&got->from, msg->name, got->net);
        return;
    }
    long otime = now_seconds();
    if (s->adjtime_window_end < otime)
        s->loop_time -= (s->loop_time - otime) / 2 + 1;
    note_new_master(msg);
    if (msg->seq != s->last_settime_seq) {
        s->last_settime_seq = msg->seq;
        timeval t = {msg->time.tv_sec, msg->time.tv_usec};
        // An adjustment beyond what a millisecond count holds (about 24.8
        // days) is no adjustment: it is refused rather than wrapped.
        int64_t ms = timeval_to_ms64(&t);
        if (ms >= INT32_MIN && ms <= INT32_MAX)
            sync_round(static_cast<int32_t>(ms));
    }
    long now = now_seconds();
    s->election_time = now + delay2;
    s->fast_election_time = now + FAST_TIMEOUT;
    s->adjtime_window_end = now + ADJTIME_WINDOW;
}

// SETTIME from the master of the upstream net (a new seq).
static void on_settime(const tsp_received *got, slave_state *s)
{
    const tsp_packet *msg = &got->msg;
    s->last_settime_seq = msg->seq;
    timeval otime;
    clock_now(&otime);
    tsp_time aged = msg->time;
    age_message_time(&aged, &got->recv_time, &otime);
    char old_date[64], new_date[32];
    std::snprintf(old_date, sizeof old_date, "%s", now_string());
    date_text(aged.tv_sec, new_date);
    if (!is_trusted_host(msg->name, &got->from)) {
        log_msg(LOG_NOTICE, "attempted time setting by untrusted %s to %s", msg->name, new_date);
        suppress(&got->from, msg->name, got->net);
        return;
    }
    note_new_master(msg);
    timeval wanted = {aged.tv_sec, aged.tv_usec};
    timeval diff;
    timeval_sub(&diff, &wanted, &otime);
    if (diff.tv_sec < -9 || diff.tv_sec > 9) {
        if (clock_step_dated(&wanted) < 0) {
            log_msg(LOG_ERR, "settimeofday: %m");
        } else {
            log_msg(LOG_NOTICE, "date changed by %s from %s", msg->name, old_date);
            if (daemon_status & MASTER)
                spread_time();
        }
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
static void on_masterup(const tsp_received *got, slave_state *s)
{
    const tsp_packet *msg = &got->msg;
    net_entry *net = got->net;
    if (!is_trusted_host(msg->name, &got->from)) {
        suppress(&got->from, msg->name, net);
        if (s->election_time > s->fast_election_time)
            s->election_time = s->fast_election_time;
        return;
    }
    // A net without a master of ours gains one: follow it, so that its
    // orders are acknowledged and taken.
    if (net->status == NOMASTER || net->status == IGNORE)
        net->status = SLAVE;
    set_upstream_net(net);
    note_new_master(msg);
    recount_status();
    sleep_answer_delay();
    send_simple(TSP_SLAVEUP, 0, &got->from);
    long now = now_seconds();
    s->election_time = now + delay2;
    s->fast_election_time = now + FAST_TIMEOUT;
    s->refuse_until = 0;
}

// ELECTION: vote on a slave net, tell the candidate to quit on a mastered
// one. Returns CARRY_ON, or the restart of a full host table.
static restart_status on_election(const tsp_received *got, slave_state *s)
{
    net_entry *net = got->net;
    const sockaddr_in &candidate = got->from;
    const char *who = got->msg.name;
    if (net->status == SLAVE) {
        long now = now_seconds();
        s->election_time = now + delay2;
        s->fast_election_time = now + FAST_TIMEOUT;
        s->last_settime_seq = 0;
        tsp_packet vote;
        if (!is_trusted_host(who, &candidate)) {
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
        if (!acksend(&vote, &candidate, who, TSP_ACK, nullptr, 0, nullptr))
            log_msg(LOG_WARNING, "no answer from candidate %s\n", who);
    } else if (net->status == MASTER) {
        host_entry *e = admit_host(who, &candidate, net);
        if (e == nullptr)
            return full_table_restart(net);
        if (!order_quit(&e->addr, e->name, e->miss_count)) {
            log_msg(LOG_ERR, "no reply from %s to ELECTION-QUIT", e->name);
            remove_host(e);
        }
    }
    return CARRY_ON;
}

// MSITE: a control program asks which host is this daemon's master; the
// master of the upstream net is asked and its name passed back.
static void on_msite(const tsp_received *got)
{
    tsp_packet req;
    build_request(&req, TSP_MSITEREQ);
    tsp_received answer;
    if (!acksend(&req, &upstream_net->dest_addr, nullptr, TSP_ACK, upstream_net, 0, &answer) ||
        !is_trusted_host(answer.msg.name, &answer.from))
        return;
    note_new_master(&answer.msg);
    // The answer to the requester is the request as sent (its seq) with
    // the type and name of the master's acknowledgement.
    req.type = TSP_ACK;
    copy_name(req.name, answer.msg.name);
    if (send_packet(&req, &got->from) < 0)
        report_send_failure("slave", 2, &got->from);
}

// SETDATEREQ from a slave of this submaster.
static void on_setdatereq(const tsp_received *got, const char *wanted)
{
    host_entry *e = find_host(got->msg.name);
    if (e == nullptr) {
        log_msg(LOG_WARNING, "DATEREQ from uncontrolled machine");
        return;
    }
    // Anyone can write a slave's name: the request counts only from an
    // address that name may send from.
    if (!e->trusted || !is_trusted_host(got->msg.name, &got->from)) {
        log_msg(LOG_WARNING, "attempted date change by untrusted %s to %s", e->name, wanted);
        spread_time();
        return;
    }
    forward_date_change(got, wanted);
}

// This host's own LOOP came back through its upstream net: a loop of
// masters; the masters there are told to quit.
static void break_upstream_loop(slave_state *s)
{
    for (int i = 0; i < 3; i++) {
        tsp_received answer;
        if (!ask_masters(upstream_net, &answer))
            break;
        if (order_quit(&answer.from, answer.msg.name, 1))
            s->election_time = 0;
        else
            log_msg(LOG_ERR, "no reply from %s to slave LOOP-QUIT", answer.msg.name);
    }
    s->loop_time = now_seconds() + FAST_TIMEOUT;
}

// LOOP, taken only while this host masters some net. Returns CARRY_ON, or
// the restart of a full host table.
static restart_status on_loop(const tsp_received *got, slave_state *s)
{
    net_entry *net = got->net;
    if (net == upstream_net && net->status == SLAVE) {
        if (std::strcmp(got->msg.name, own_hostname) == 0) {
            break_upstream_loop(s);
            return CARRY_ON;
        }
        if (got->msg.hops <= 0)
            return CARRY_ON;
        tsp_packet forward = got->msg;
        forward.hops--;
        send_to_mastered(&forward);
        return CARRY_ON;
    }
    if (net->status != MASTER)
        return CARRY_ON;
    if (got->from.sin_addr.s_addr == net->my_addr) {
        trace_line("discarding forwarded LOOP\n");
        return CARRY_ON;
    }
    static const rival_failure REMOVE = {LOG_ERR, "no reply from %s to master LOOP-QUIT", 1};
    restart_status r = quit_rivals(net, &REMOVE);
    if (r.code != 0)
        return r;
    s->loop_time = now_seconds() + FAST_TIMEOUT;
    return CARRY_ON;
}

// 1 when the loop takes a packet of this type from this net at all.
static int admitted(const tsp_received *got)
{
    const net_entry *net = got->net;
    switch (got->msg.type) {
    case TSP_TRACEON:
    case TSP_TRACEOFF:
    case TSP_MSITE:
    case TSP_TEST:
    case TSP_SETDATE: return 1;
    case TSP_MASTERUP: return net != nullptr;
    default: return net != nullptr && (net->status == SLAVE || net->status == MASTER);
    }
}

// Handles one admitted packet. Returns CARRY_ON or a restart.
static restart_status handle_message(const tsp_received *got, slave_state *s)
{
    const tsp_packet *msg = &got->msg;
    net_entry *net = got->net;
    int upstream = net != nullptr && net == upstream_net;
    char wanted[32];
    switch (msg->type) {
    case TSP_ADJTIME:
        if (upstream)
            on_adjtime(got, s);
        break;
    case TSP_SETTIME:
        if (upstream && msg->seq != s->last_settime_seq)
            on_settime(got, s);
        break;
    case TSP_MASTERREQ:
        if (net->status == SLAVE)
            s->election_time = now_seconds() + delay2;
        break;
    case TSP_MASTERUP:
        if (upstream_net == nullptr || upstream)
            on_masterup(got, s);
        break;
    case TSP_SLAVEUP: return new_slave(got);
    case TSP_ELECTION: return on_election(got, s);
    case TSP_ACCEPT:
    case TSP_REFUSE:
    case TSP_RESOLVE:
    case TSP_MSITEREQ: break;
    case TSP_CONFLICT:
        if (net->status == MASTER) {
            static const rival_failure REMOVE = {LOG_WARNING, "conflict error: no reply from %s to QUIT", 1};
            restart_status r = quit_rivals(net, &REMOVE);
            if (r.code != 0)
                return r;
            announce_master(net);
        }
        break;
    case TSP_QUIT: return handle_quit(got);
    case TSP_TRACEON: start_tracing(); break;
    case TSP_TRACEOFF: stop_tracing("Tracing ended at %s\n"); break;
    case TSP_MSITE:
        if (upstream_net != nullptr)
            on_msite(got);
        break;
    case TSP_TEST: s->election_time = 0; break;
    case TSP_SETDATE:
        date_text(msg->time.tv_sec, wanted);
        if (!is_trusted_host(msg->name, &got->from))
            log_msg(LOG_NOTICE, "attempted date change by %s to %s", msg->name, wanted);
        else
            forward_date_change(got, wanted);
        break;
    case TSP_SETDATEREQ:
        if (net->status == MASTER) {
            date_text(msg->time.tv_sec, wanted);
            on_setdatereq(got, wanted);
        }
        break;
    case TSP_LOOP:
        if (daemon_status & MASTER)
            return on_loop(got, s);
        break;
    default: trace_garbage(got); break;
    }
    return CARRY_ON;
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

restart_status run_slave()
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
            trace_line("election timer expired\n");
            return {RESTART_LOST_MASTER, nullptr};
        }
        if (now >= s.look_time) {
            look_for_nets();
            s.look_time = now + delay2;
        }
        if (now >= s.loop_time) {
            trace_line("Looking for loops\n");
            send_loop_probes(LOOP_ON_MASTERED_NETS, "slave", 3);
            s.loop_time = now + delay2;
        }
        long next = s.election_time;
        if (s.look_time < next)
            next = s.look_time;
        if (s.loop_time < next)
            next = s.loop_time;
        long left = next - now;
        timeval wait = {(left > 0 ? left : 0) + FAST_TIMEOUT, 0};
        tsp_received got;
        if (readmsg(TSP_ANY, nullptr, &wait, nullptr, &got) == nullptr)
            continue;
        if (!admitted(&got)) {
            trace_packet("slave ignored: ", &got.msg, &got.from);
            continue;
        }
        restart_status r = handle_message(&got, &s);
        if (r.code != 0)
            return r;
    }
}
