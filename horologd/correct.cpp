// Clock correction of the slaves and of the local clock.
#include "correct.h"

#include "acksend.h"
#include "clock.h"
#include "logmsg.h"
#include "measure.h"
#include "orders.h"
#include "packet.h"
#include "timeval.h"
#include "trace.h"

#include <cstring>

int smoothing_shift = 0;

// Builds the order for one slave: SETTIME to network time when it must be
// set or is 10 s or more away, else ADJTIME by its own correction.
static void build_order(host_entry *e, int64_t corr_ms, const timeval *adjustment, tsp_packet *msg)
{
    std::memset(msg, 0, sizeof *msg);
    timeval t;
    if (e->must_set || corr_ms >= 10000 || corr_ms <= -10000) {
        e->must_set = 0;
        msg->type = TSP_SETTIME;
        clock_now(&t);
        timeval_add(&t, adjustment);
    } else {
        msg->type = TSP_ADJTIME;
        ms_to_timeval(&t, static_cast<int32_t>(corr_ms));
    }
    msg->time.tv_sec = static_cast<int32_t>(t.tv_sec);
    msg->time.tv_usec = static_cast<int32_t>(t.tv_usec);
    copy_name(msg->name, own_hostname);
}

void correct(int32_t correction_ms)
{
    timeval adjustment;
    ms_to_timeval(&adjustment, correction_ms);
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next) {
        if (e->delta == HOST_DOWN)
            continue;
        tsp_packet msg;
        build_order(e, int64_t{correction_ms} - e->delta, &adjustment, &msg);
        if (acksend(&msg, &e->addr, e->name, TSP_ACK, nullptr, 0, nullptr))
            continue;
        e->delta = HOST_DOWN;
        log_msg(LOG_WARNING, "no reply to time correction from %s", e->name);
        e = count_miss(e, "purging %s for not answering", 1);
    }
    adjust_clock(&adjustment);
}

void adjust_clock(const timeval *correction)
{
    // A correction of nothing is an order all the same: it ends whatever
    // slew an earlier order left running.
    if (correction->tv_sec == 0 && correction->tv_usec == 0) {
        if (clock_adjust(correction) < 0)
            log_msg(LOG_ERR, "adjtime: %m");
        return;
    }
    if (correction->tv_sec < -9 || correction->tv_sec > 9) {
        log_msg(LOG_WARNING, "clock correction %d sec too large to adjust", static_cast<int>(correction->tv_sec));
        timeval now;
        clock_now(&now);
        timeval_add(&now, correction);
        if (clock_set(&now) < 0)
            log_msg(LOG_ERR, "settimeofday: %m");
        return;
    }
    long delta_us = static_cast<long>(correction->tv_sec) * 1000000L + static_cast<long>(correction->tv_usec);
    long limit = static_cast<long>(min_round_ms()) * 1000L;
    timeval apply = *correction;
    if (-limit < delta_us && delta_us < limit) {
        if (smoothing_shift <= 4)
            smoothing_shift++;
        long trimmed = delta_us >> smoothing_shift;
        trace_line("trimming delta %ld usec to %ld\n", delta_us, trimmed);
        // Held normalised: a negative amount carries its sign in the seconds.
        apply.tv_sec = trimmed < 0 ? -1 : 0;
        apply.tv_usec = trimmed < 0 ? trimmed + 1000000L : trimmed;
    } else if (smoothing_shift > 0) {
        smoothing_shift--;
    }
    if (clock_adjust(&apply) < 0)
        log_msg(LOG_ERR, "adjtime: %m");
}

void age_message_time(tsp_time *time, const timeval *recv_time, const timeval *now)
{
    int64_t sec = int64_t{time->tv_sec} + (now->tv_sec - recv_time->tv_sec);
    int64_t usec = int64_t{time->tv_usec} + (now->tv_usec - recv_time->tv_usec);
    while (usec < 0) {
        usec += 1000000;
        sec--;
    }
    while (usec > 999999) {
        usec -= 1000000;
        sec++;
    }
    time->tv_sec = static_cast<int32_t>(sec);
    time->tv_usec = static_cast<int32_t>(usec);
}
