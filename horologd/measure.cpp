// Clock difference measurement with ICMP Timestamp requests.
#include "measure.h"

#include "cksum.h"
#include "clock.h"
#include "logmsg.h"
#include "timeval.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int raw_icmp_socket = -1;
uint16_t icmp_seqno = 0;
int32_t measure_delta = HOST_DOWN;

static constexpr int ICMP_TIMESTAMP = 13;
static constexpr int ICMP_TIMESTAMP_REPLY = 14;
static constexpr int REQUEST_SIZE = 40;  // the request, padding included
static constexpr int RECEIVE_SIZE = 1024;
static constexpr int64_t DAY_MS = 86400000;
static constexpr int64_t HALF_DAY_MS = 43200000;

int32_t min_round_ms()
{
    return static_cast<int32_t>(999 / clock_tick_rate());
}

void close_raw_icmp_socket()
{
    if (raw_icmp_socket >= 0) {
        close(raw_icmp_socket);
        raw_icmp_socket = -1;
    }
}

// Milliseconds since midnight UT of a time value.
static uint32_t ms_since_midnight(const timeval *t)
{
    return static_cast<uint32_t>((t->tv_sec % 86400) * 1000 + t->tv_usec / 1000);
}

// A bounds-checked view of received bytes: each getter returns 1 and
// advances on success, 0 without moving when too few bytes are left.
struct byte_view {
    const uint8_t *p;
    size_t len;
};

static int view_skip(byte_view *v, size_t n)
{
    if (v->len < n)
        return 0;
    v->p += n;
    v->len -= n;
    return 1;
}

static int view_u8(byte_view *v, uint8_t *out)
{
    if (v->len < 1)
        return 0;
    *out = v->p[0];
    return view_skip(v, 1);
}

// Two bytes as they lie (identifier and sequence number are compared with
// what was sent, in the sender's own byte order).
static int view_raw16(byte_view *v, uint16_t *out)
{
    if (v->len < 2)
        return 0;
    std::memcpy(out, v->p, 2);
    return view_skip(v, 2);
}

static int view_be32(byte_view *v, uint32_t *out)
{
    if (v->len < 4)
        return 0;
    *out = static_cast<uint32_t>(v->p[0]) << 24 | static_cast<uint32_t>(v->p[1]) << 16 |
           static_cast<uint32_t>(v->p[2]) << 8 | v->p[3];
    return view_skip(v, 4);
}

int parse_timestamp_reply(const uint8_t *data, size_t length, timestamp_reply *out)
{
    if (length < static_cast<size_t>(REQUEST_SIZE))
        return 0;
    byte_view v = {data, length};
    uint8_t first;
    if (!view_u8(&v, &first))
        return 0;
    size_t ihl = static_cast<size_t>(first & 0x0f) * 4;
    if (ihl < 20 || !view_skip(&v, ihl - 1))
        return 0;
    uint8_t code;
    uint16_t cksum;
    return view_u8(&v, &out->type) && view_u8(&v, &code) && view_raw16(&v, &cksum) && view_raw16(&v, &out->ident) &&
           view_raw16(&v, &out->seq) && view_be32(&v, &out->originate) && view_be32(&v, &out->receive) &&
           view_be32(&v, &out->transmit);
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

// Waits until the raw socket is readable or *until has passed (a zero wait
// when it has already). Returns 1 when readable.
static int wait_readable(const timeval *until)
{
    timeval now, left;
    clock_now(&now);
    timeval_sub(&left, until, &now);
    if (left.tv_sec < 0)
        left.tv_sec = left.tv_usec = 0;
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(raw_icmp_socket, &ready);
    return select(raw_icmp_socket + 1, &ready, nullptr, nullptr, &left) > 0;
}

// Drops every datagram already waiting on the raw socket. Returns -1 when
// a receive failed.
static int drain_socket()
{
    uint8_t buf[RECEIVE_SIZE];
    timeval zero = {0, 0};
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(raw_icmp_socket, &ready);
        timeval w = zero;
        if (select(raw_icmp_socket + 1, &ready, nullptr, nullptr, &w) <= 0)
            return 0;
        if (recv(raw_icmp_socket, buf, sizeof buf, 0) < 0)
            return -1;
    }
}

int measure(int32_t max_wait_ms, int32_t trial_wait_ms, const char *host_name, const sockaddr_in *addr)
{
    sockaddr_in dest = *addr;
    dest.sin_port = 0;
    int result = HOST_DOWN;
    measure_delta = HOST_DOWN;
    int64_t min_delta1 = INT32_MAX, min_delta2 = INT32_MAX;
    int err = 0;  // the error of the call that failed, 0 for none
    int sent = 0, replies = 0;
    char dest_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dest.sin_addr, dest_text, sizeof dest_text);

    uint8_t request[REQUEST_SIZE];
    uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);
    uint16_t seq = icmp_seqno;
    timeval now, overall_deadline, trial_wait, trial_deadline;

    if (raw_icmp_socket < 0) {
        raw_icmp_socket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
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

    std::memset(request, 0, sizeof request);
    request[0] = ICMP_TIMESTAMP;
    request[1] = 0;
    std::memcpy(request + 4, &ident, 2);
    clock_now(&now);
    ms_to_timeval(&overall_deadline, max_wait_ms);
    timeval_add(&overall_deadline, &now);
    ms_to_timeval(&trial_wait, trial_wait_ms);

    for (;;) {
        clock_now(&now);
        if (sent < MEASURE_TRIALS) {
            sent++;
            uint32_t originate = htonl(ms_since_midnight(&now));
            std::memcpy(request + 6, &seq, 2);
            std::memcpy(request + 8, &originate, 4);
            request[2] = request[3] = 0;
            uint16_t ck = internet_checksum(request, sizeof request);
            request[2] = static_cast<uint8_t>(ck >> 8);
            request[3] = static_cast<uint8_t>(ck & 0xff);
            if (sendto(raw_icmp_socket, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&dest),
                       sizeof dest) < 0) {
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
            int readable = wait_readable(&trial_deadline);
            clock_now(&now);
            if (!readable)
                break;
            uint8_t buf[RECEIVE_SIZE];
            ssize_t n = recv(raw_icmp_socket, buf, sizeof buf, 0);
            if (n < 0) {
                err = errno;
                goto end;
            }
            timestamp_reply reply;
            if (!parse_timestamp_reply(buf, static_cast<size_t>(n), &reply))
                continue;
            // Accepted: the sequence numbers of this measurement's requests
            // sent so far, counted modulo 65536 from icmp_seqno.
            uint16_t offset = static_cast<uint16_t>(reply.seq - icmp_seqno);
            uint16_t span = static_cast<uint16_t>(seq - icmp_seqno);
            if (reply.type != ICMP_TIMESTAMP_REPLY || reply.ident != ident || offset >= span)
                continue;
            int64_t sendtime = reply.originate;
            int64_t recvtime = ms_since_midnight(&now);
            int64_t round_trip = recvtime - sendtime;
            if (round_trip < 0)
                continue;
            replies++;
            int32_t histime1 = static_cast<int32_t>(reply.receive);
            int32_t histime2 = static_cast<int32_t>(reply.transmit);
            if (histime1 < 0) {
                result = MEASURE_NONSTD_TIME;
                goto end;
            }
            result = MEASURE_GOOD;
            int64_t delta1 = fold_day(histime1 - sendtime);
            int64_t delta2 = fold_day(recvtime - histime2);
            if (round_trip < min_round_ms()) {
                measure_delta = half_difference(delta1, delta2);
                goto end;
            }
            if (delta1 < min_delta1)
                min_delta1 = delta1;
            if (delta2 < min_delta2)
                min_delta2 = delta2;
            measure_delta = half_difference(min_delta1, min_delta2);
        }

        if (!(now.tv_sec < overall_deadline.tv_sec ||
              (now.tv_sec == overall_deadline.tv_sec && now.tv_usec < overall_deadline.tv_usec)) ||
            replies >= MEASURE_REPLIES)
            break;
    }

end:
    icmp_seqno = static_cast<uint16_t>(icmp_seqno + MEASURE_TRIALS);
    if (result == MEASURE_GOOD) {
        if (tracing)
            std::fprintf(trace_file, "measured delta %4d, %d trials to %-15s %s\n", measure_delta, sent, dest_text,
                         host_name);
    } else {
        if (err != 0) {
            errno = err;
            log_msg(LOG_ERR, "measure %s: %m", host_name);
        } else {
            log_msg(LOG_ERR, "measure: %s did not respond", host_name);
        }
        if (tracing) {
            std::fprintf(trace_file, "measure: %s failed after %d trials\n", host_name, sent);
            std::fflush(trace_file);
        }
    }
    return result;
}
