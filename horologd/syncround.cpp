// Synchronisation rounds of a master or submaster.
#include "syncround.h"

#include "acksend.h"
#include "clock.h"
#include "correct.h"
#include "horologd.h"
#include "logmsg.h"
#include "measure.h"
#include "networkdelta.h"
#include "orders.h"
#include "timeval.h"
#include "trace.h"

int dictate_rounds = 0;

// Reads what arrived during a long round so that acknowledgements go out,
// and starts tracing when asked to.
static void poll_reception()
{
    trace_flush();
    timeval zero = {0, 0};
    tsp_received got;
    if (readmsg(TSP_TRACEON, nullptr, &zero, nullptr, &got) != nullptr)
        start_tracing();
}

// Measures every host of the table into its delta.
static void measure_all()
{
    if (trace_active())  // the date text reads the clock
        trace_line("measurements starting at %s\n", now_string());
    timeval last_check, now, gap;
    clock_now(&last_check);
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next) {
        int max_wait = e->miss_count != 0 ? 500 : 3000;
        int32_t delta;
        if (measure(max_wait, 100, e->name, &e->addr, &delta) == MEASURE_GOOD) {
            e->delta = delta;
        } else {
            e->delta = HOST_DOWN;
            e = count_miss(e, "purging %s for not answering ICMP", 1);
        }
        clock_now(&now);
        timeval_sub(&gap, &now, &last_check);
        if (gap.tv_sec > 0) {
            poll_reception();
            clock_now(&last_check);
        }
    }
    if (trace_active())
        trace_line("measurements finished at %s\n", now_string());
}

// The network correction a master computed from its measurements, limited
// to MAX_ROUND_CORRECTION_MS either way: clocks that are that far apart are
// not moved by more in one round, whatever the measurements said, so that a
// peer answering with wild timestamps cannot carry the network away.
static int32_t capped_correction(int32_t ms)
{
    if (ms > MAX_ROUND_CORRECTION_MS)
        return MAX_ROUND_CORRECTION_MS;
    if (ms < -MAX_ROUND_CORRECTION_MS)
        return -MAX_ROUND_CORRECTION_MS;
    return ms;
}

void sync_round(int32_t correction_ms)
{
    if (host_count > 0)
        measure_all();
    int32_t correction = correction_ms;
    if (!(daemon_status & SLAVE)) {
        if (dictate_rounds == 0)
            correction = capped_correction(network_delta());
        else
            dictate_rounds--;
    }
    if (correction != 0 || (daemon_status & SLAVE))
        trace_line("local correction of %ld ms.\n", static_cast<long>(correction));
    correct(correction);
}

void spread_time()
{
    dictate_rounds = 2;
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next) {
        tsp_packet msg;
        build_request(&msg, TSP_SETTIME);
        timeval now;
        clock_now(&now);
        msg.time.tv_sec = static_cast<int32_t>(now.tv_sec);
        msg.time.tv_usec = static_cast<int32_t>(now.tv_usec);
        if (acksend(&msg, &e->addr, e->name, TSP_ACK, nullptr, e->miss_count, nullptr))
            continue;
        log_msg(LOG_WARNING, "no reply to SETTIME from %s", e->name);
        e = count_miss(e, "purging %s for not answering", 0);
    }
}
