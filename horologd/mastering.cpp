// The handlers of a mastered net that the master and slave loops share.
#include "mastering.h"

#include "acksend.h"
#include "clock.h"
#include "correct.h"
#include "hosttable.h"
#include "logmsg.h"
#include "orders.h"
#include "send.h"
#include "syncround.h"
#include "timeval.h"
#include "trace.h"
#include "trust.h"

#include <cstdio>

// Handles three requests on a mastered net: a slave joining, an order to quit and a date change.
// The first two return a restart_status that tells the caller's loop whether to go on or end; the
// date change returns nothing and works through the clock and the sync rounds. Joining and
// quitting both alter the host table, so entry pointers held across these calls may go stale.
restart_status new_slave(const tsp_received *got)
{
    net_entry *net = got->net;
    if (net == nullptr || net->status != MASTER)
        return CARRY_ON;
    host_entry *e = admit_host(got->msg.name, &got->from, net);
    if (e == nullptr)
        return full_table_restart(net);
    e->last_seq = got->msg.seq;
    print_host_table(0);
    timeval now;
    clock_now(&now);
    // With masterup_time at 100, a SLAVEUP at 102 gets no SETTIME here and one at 103 does; a time
    // below 100 means the clock went back, and also counts as outside the window.
    if (now.tv_sec >= net->masterup_time.tv_sec + 3 || now.tv_sec < net->masterup_time.tv_sec) {
        tsp_packet set;
        build_request(&set, TSP_SETTIME);
        set.time.tv_sec = static_cast<int32_t>(now.tv_sec);
        set.time.tv_usec = static_cast<int32_t>(now.tv_usec);
        if (acksend(&set, &e->addr, e->name, TSP_ACK, nullptr, e->miss_count, nullptr)) {
            e->must_set = 0;
        } else {
            log_msg(LOG_WARNING, "no reply to initial SETTIME from %s", e->name);
            e->miss_count = MISS_LIMIT;
        }
    }
    return CARRY_ON;
}

restart_status handle_quit(const tsp_received *got)
{
    net_entry *net = got->net;
    if (net == nullptr)
        return CARRY_ON;
    const char *name = got->msg.name;
    int trusted = is_trusted_host(name, &got->from);
    if (net->status != MASTER) {
        if (!trusted) {
            log_msg(LOG_NOTICE, "untrusted %s told us QUIT", name);
            net->quit_count = 2;
        }
        return CARRY_ON;
    }
    if (!trusted) {
        // The count left by a first untrusted QUIT makes the next one succeed, unless the master
        // loop's remaster has lowered it to zero in between.
        if (net->quit_count <= 0) {
            log_msg(LOG_NOTICE, "untrusted %s told us QUIT", name);
            suppress(&got->from, name, net);
            net->quit_count = 1;
            return CARRY_ON;
        }
        log_msg(LOG_NOTICE, "untrusted %s told us QUIT twice", name);
        net->quit_count = 2;
        // Unlike SLAVE, NOMASTER lets remaster probe this net again.
        net->status = NOMASTER;
    } else {
        net->status = SLAVE;
    }
    remove_net_hosts(net);
    return {RESTART_QUIT, net};
}

void master_date_change(const tsp_received *got)
{
    send_simple(TSP_DATEACK, got->msg.seq, &got->from);
    char old_date[64];
    // Copied before the clock can change, for the closing log line.
    std::snprintf(old_date, sizeof old_date, "%s", now_string());
    timeval now, wanted, diff;
    clock_now(&now);
    tsp_time aged = got->msg.time;
    age_message_time(&aged, &got->recv_time, &now);
    wanted.tv_sec = aged.tv_sec;
    wanted.tv_usec = aged.tv_usec;
    timeval_sub(&diff, &wanted, &now);
    // A 5 second difference goes to sync_round as 5000 ms; 10 seconds steps the clock.
    if (diff.tv_sec >= -9 && diff.tv_sec <= 9) {
        dictate_rounds = 3;
        sync_round(timeval_to_ms(&diff));
    } else {
        if (clock_step_dated(&wanted) < 0) {
            log_msg(LOG_ERR, "settimeofday: %m");
            return;
        }
        spread_time();
    }
    log_msg(LOG_NOTICE, "date changed by %s from %s", got->msg.name, old_date);
}
