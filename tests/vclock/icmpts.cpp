// vclock-icmpts: measures how far another host's clock is from this host's
// clock with ICMP Timestamp requests, the way the time daemon does, and
// prints the result. Run on a lab host under its virtual clock.
//   vclock-icmpts ADDRESS [TRIALS]
// Sends up to TRIALS (default 5) requests, one at a time, each answered
// within a second or given up; keeps the smallest outbound and return
// differences and prints
//   offset_ms <peer minus own clock, ms> replies <n> rtt_ms <fastest round trip>
// Exits 1 when no reply came.
#include "tsmsg.h"
#include "vstate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

constexpr int64_t HALF_DAY_MS = MS_PER_DAY / 2;
constexpr int WAIT_MS = 1000;
constexpr size_t REQUEST_SIZE = 40;  // the message padded, as the time daemon sends it

// Milliseconds since midnight UT of this host's clock, read through the
// ordinary C library call (the virtual clock when the shim is preloaded).
static int64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return vclock_ms_since_midnight(static_cast<int64_t>(tv.tv_sec) * NS_PER_SEC + tv.tv_usec * 1000);
}

// Brings a difference of two times of day into -12 h .. +12 h.
static int64_t fold_day(int64_t ms)
{
    if (ms < -HALF_DAY_MS)
        ms += MS_PER_DAY;
    else if (ms > HALF_DAY_MS)
        ms -= MS_PER_DAY;
    return ms;
}

// Sends request number seq to peer; returns 1 on success.
static int send_request(int fd, const struct sockaddr_in *peer, uint16_t ident, uint16_t seq, int64_t sendtime)
{
    ts_message req = {ICMP_TIMESTAMP, 0, ident, seq, static_cast<uint32_t>(sendtime), 0, 0};
    uint8_t out[REQUEST_SIZE] = {};
    ts_encode(&req, out, sizeof out);
    out[2] = out[3] = 0;
    uint16_t sum = ts_checksum(out, sizeof out);
    out[2] = static_cast<uint8_t>(sum >> 8);
    out[3] = static_cast<uint8_t>(sum);
    if (sendto(fd, out, sizeof out, 0, reinterpret_cast<const struct sockaddr *>(peer), sizeof *peer) < 0) {
        perror("vclock-icmpts: sendto");
        return 0;
    }
    return 1;
}

// Waits up to WAIT_MS for the reply to request seq; returns 1 and fills
// *reply and *recvtime, or 0.
static int await_reply(int fd, uint32_t peer, uint16_t ident, uint16_t seq, ts_message *reply, int64_t *recvtime)
{
    int64_t start = now_ms();
    for (;;) {
        int64_t waited = fold_day(now_ms() - start);
        if (waited >= WAIT_MS)
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(WAIT_MS - waited));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        *recvtime = now_ms();
        if (n < 0)
            return 0;
        uint32_t src, dst;
        if (ts_parse_ipv4(buf, static_cast<size_t>(n), reply, &src, &dst) && reply->type == ICMP_TIMESTAMP_REPLY &&
            src == peer && reply->ident == ident && reply->seq == seq)
            return 1;
    }
}

int main(int argc, char **argv)
{
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    int trials = argc == 3 ? atoi(argv[2]) : 5;
    if (argc < 2 || argc > 3 || inet_pton(AF_INET, argv[1], &peer.sin_addr) != 1 || trials < 1) {
        fprintf(stderr, "usage: vclock-icmpts address [trials]\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        perror("vclock-icmpts: socket");
        return 1;
    }
    struct icmp_filter filter;
    filter.data = ~(1U << ICMP_TIMESTAMP_REPLY);
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    uint16_t ident = static_cast<uint16_t>(getpid());
    int64_t min1 = INT64_MAX, min2 = INT64_MAX, best_rtt = INT64_MAX;
    int replies = 0;
    for (int i = 0; i < trials; i++) {
        int64_t sendtime = now_ms();
        if (!send_request(fd, &peer, ident, static_cast<uint16_t>(i), sendtime))
            return 1;
        ts_message reply;
        int64_t recvtime;
        if (!await_reply(fd, ntohl(peer.sin_addr.s_addr), ident, static_cast<uint16_t>(i), &reply, &recvtime))
            continue;
        int64_t rtt = recvtime - sendtime;
        if (rtt < 0)
            continue;  // midnight passed in between
        replies++;
        int64_t d1 = fold_day(static_cast<int64_t>(reply.receive) - sendtime);
        int64_t d2 = fold_day(recvtime - static_cast<int64_t>(reply.transmit));
        min1 = d1 < min1 ? d1 : min1;
        min2 = d2 < min2 ? d2 : min2;
        best_rtt = rtt < best_rtt ? rtt : best_rtt;
    }
    if (replies == 0) {
        fprintf(stderr, "vclock-icmpts: %s did not respond\n", argv[1]);
        return 1;
    }
    printf("offset_ms %.1f replies %d rtt_ms %lld\n", static_cast<double>(min1 - min2) / 2, replies,
           static_cast<long long>(best_rtt));
    return 0;
}
