// Clock difference measurement with ICMP Timestamp requests.
#include "measure.h"

#include "clock.h"
#include "icmp.h"
#include "logmsg.h"
#include "net.h"
#include "timeval.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <unistd.h>

int raw_icmp_socket = -1;
uint16_t icmp_seqno = 0;

static constexpr int RECEIVE_SIZE = 1024;
static constexpr int DRAIN_LIMIT = 256;
static constexpr int64_t DAY_MS = 86400000;
static constexpr int64_t HALF_DAY_MS = 43200000;

int32_t min_round_ms()
{
    return static_cast<int32_t>(999 / clock_tick_rate());
}

// Set once the socket is kept open for good.
static int icmp_socket_kept = 0;

int keep_raw_icmp_socket()
{
    if (raw_icmp_socket < 0)
        raw_icmp_socket = net_open_icmp();
    icmp_socket_kept = raw_icmp_socket >= 0;
    return raw_icmp_socket;
}

void close_raw_icmp_socket()
{
    if (raw_icmp_socket >= 0 && !icmp_socket_kept) {
        net_close(raw_icmp_socket);
        raw_icmp_socket = -1;
    }
}

// Milliseconds since midnight UT of a time value.
static uint32_t ms_since_midnight(const timeval *t)
{
    return static_cast<uint32_t>((t->tv_sec % 86400) * 1000 + t->tv_usec / 1000);
}

// Brings a one-way difference into -12..12 hours once.
static int64_t fold_day(int64_t d)
{
    if (d < -HALF_DAY_MS)
        d += DAY_MS;
    else if (d > HALF_DAY_MS)
        d -= DAY_MS;
    return d;
}

// Half the difference of the two one-way differences, within 32 bits.
static int32_t half_difference(int64_t d1, int64_t d2)
{
    int64_t v = (d1 - d2) / 2;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return static_cast<int32_t>(v);
}

// Drops datagrams already waiting on the raw socket, at most DRAIN_LIMIT of
// them, so that a stream of datagrams cannot hold the measurement here.
// Returns -1 when a receive failed.
static int drain_socket()
{
    uint8_t buf[RECEIVE_SIZE];
    sockaddr_in from;
    timeval now;
    clock_now(&now);
    for (int i = 0; i < DRAIN_LIMIT; i++) {
        ssize_t n = net_receive(raw_icmp_socket, &now, buf, sizeof buf, &from);
        if (n == NET_TIMEOUT)
            return 0;
        if (n < 0)
            return -1;
    }
    return 0;
}

// Whether *a lies before *b.
static int before(const timeval *a, const timeval *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

int measure(int32_t max_wait_ms, int32_t trial_wait_ms, const char *host_name, const sockaddr_in *addr, int32_t *delta)
{
    sockaddr_in dest = *addr;
    dest.sin_port = 0;
    int result = HOST_DOWN;
    *delta = HOST_DOWN;
    int64_t min_delta1 = INT32_MAX, min_delta2 = INT32_MAX;
    int err = 0;  // the error of the call that failed, 0 for none
    int sent = 0, replies = 0;
    char dest_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dest.sin_addr, dest_text, sizeof dest_text);

    uint8_t request[ICMP_REQUEST_SIZE];
    uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);
    uint16_t seq = icmp_seqno;
    timeval now, overall_deadline, trial_wait, trial_deadline;

    if (raw_icmp_socket < 0) {
        raw_icmp_socket = net_open_icmp();
        if (raw_icmp_socket < 0) {
            err = errno;
            log_msg(LOG_ERR, "opening raw socket: %m");
            goto end;
        }
    }
    if (drain_socket() < 0) {
        err = errno;
        goto end;
    }

    clock_now(&now);
    ms_to_timeval(&overall_deadline, max_wait_ms);
    timeval_add(&overall_deadline, &now);
    ms_to_timeval(&trial_wait, trial_wait_ms);

    for (;;) {
        clock_now(&now);
        if (sent < MEASURE_TRIALS) {
            sent++;
            icmp_timestamp_request(ident, seq, ms_since_midnight(&now), request);
            if (net_send(raw_icmp_socket, request, sizeof request, &dest) < 0) {
                err = errno;
                if (result == HOST_DOWN)
                    result = MEASURE_UNREACHABLE;
                goto end;
            }
            seq++;
            trial_deadline = now;
            timeval_add(&trial_deadline, &trial_wait);
        } else {
            trial_deadline = overall_deadline;
        }

        while (replies < sent) {
            uint8_t buf[RECEIVE_SIZE];
            sockaddr_in from;
            ssize_t n = net_receive(raw_icmp_socket, &trial_deadline, buf, sizeof buf, &from);
            clock_now(&now);
            if (n == NET_TIMEOUT)
                break;
            if (n < 0) {
                err = errno;
                goto end;
            }
            // Accepted: Timestamp replies from the measured address to the
            // sequence numbers of this measurement's requests sent so far,
            // counted modulo 65536 from icmp_seqno. Anything else is dropped,
            // and a stream of it ends the wait at its deadline all the same.
            timestamp_reply reply{};
            uint16_t offset = 0, span = 0;
            int usable = from.sin_addr.s_addr == dest.sin_addr.s_addr &&
                         parse_timestamp_reply(buf, static_cast<size_t>(n), &reply);
            if (usable) {
                offset = static_cast<uint16_t>(reply.seq - icmp_seqno);
                span = static_cast<uint16_t>(seq - icmp_seqno);
                usable = reply.type == ICMP_TIMESTAMP_REPLY && reply.ident == ident && offset < span;
            }
            int64_t sendtime = usable ? reply.originate : 0;
            int64_t recvtime = ms_since_midnight(&now);
            int64_t round_trip = recvtime - sendtime;
            if (!usable || round_trip < 0) {
                if (!before(&now, &trial_deadline))
                    break;
                continue;
            }
            replies++;
            // Times of day in milliseconds lie below DAY_MS; anything else
            // (the high bit marks a non-standard value) is no measurement.
            if (reply.receive >= DAY_MS || reply.transmit >= DAY_MS) {
                result = MEASURE_NONSTD_TIME;
                *delta = HOST_DOWN;
                goto end;
            }
            int64_t histime1 = reply.receive;
            int64_t histime2 = reply.transmit;
            int64_t delta1 = fold_day(histime1 - sendtime);
            int64_t delta2 = fold_day(recvtime - histime2);
            if (delta1 < -HALF_DAY_MS || delta1 > HALF_DAY_MS || delta2 < -HALF_DAY_MS || delta2 > HALF_DAY_MS)
                continue;
            result = MEASURE_GOOD;
            if (round_trip < min_round_ms()) {
                *delta = half_difference(delta1, delta2);
                goto end;
            }
            if (delta1 < min_delta1)
                min_delta1 = delta1;
            if (delta2 < min_delta2)
                min_delta2 = delta2;
            *delta = half_difference(min_delta1, min_delta2);
        }

        if (!before(&now, &overall_deadline) || replies >= MEASURE_REPLIES)
            break;
    }

end:
    icmp_seqno = static_cast<uint16_t>(icmp_seqno + MEASURE_TRIALS);
    if (result == MEASURE_GOOD) {
        trace_line("measured delta %4d, %d trials to %-15s %s\n", *delta, sent, dest_text, host_name);
    } else {
        if (err != 0) {
            errno = err;
            log_msg(LOG_ERR, "measure %s: %m", host_name);
        } else {
            log_msg(LOG_ERR, "measure: %s did not respond", host_name);
        }
        trace_line("measure: %s failed after %d trials\n", host_name, sent);
        trace_flush();
    }
    return result;
}
