// vclock-icmpd: answers ICMP Timestamp requests for one lab host from that
// host's virtual clock, in place of the kernel (whose own replies an
// nftables rule of the host drops; this program's replies carry a socket
// mark that the rule lets through).
//   vclock-icmpd [-s STATEFILE] [-m MARK]
// STATEFILE defaults to $VCLOCK_STATE, MARK to 0x76636c6b. Prints
// "vclock-icmpd: ready" once it listens; runs until killed.
#include "statefile.h"
#include "tsmsg.h"
#include "vstate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr unsigned DEFAULT_MARK = 0x76636c6b;
constexpr size_t RECEIVE_SIZE = 2048;

// Process-wide settings from the command line.
static const char *state_file = nullptr;
static unsigned reply_mark = DEFAULT_MARK;

// Reads the options; returns 1, or 0 after printing the usage.
static int read_options(int argc, char **argv)
{
    state_file = getenv("VCLOCK_STATE");
    int opt;
    int ok = 1;
    while (ok && (opt = getopt(argc, argv, "s:m:")) != -1) {
        if (opt == 's') {
            state_file = optarg;
        } else if (opt == 'm') {
            char *end;
            errno = 0;
            unsigned long v = strtoul(optarg, &end, 0);
            ok = errno == 0 && *optarg && *end == 0 && v <= 0xffffffffUL;
            reply_mark = static_cast<unsigned>(v);
        } else {
            ok = 0;
        }
    }
    if (!ok || optind != argc || !state_file || !*state_file) {
        fprintf(stderr, "usage: vclock-icmpd [-s statefile] [-m mark]\n");
        return 0;
    }
    return 1;
}

// The raw socket: only timestamp requests pass its filter; replies go out
// marked; each datagram comes with its kernel receive time and the local
// address it was sent to. Returns the descriptor or -1.
static int open_responder()
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        perror("vclock-icmpd: socket");
        return -1;
    }
    struct icmp_filter filter;
    filter.data = ~(1U << ICMP_TIMESTAMP);
    int on = 1;
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_MARK, &reply_mark, sizeof reply_mark) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0) {
        perror("vclock-icmpd: setsockopt");
        close(fd);
        return -1;
    }
    return fd;
}

// What the control messages of one datagram told.
struct receive_info {
    int64_t real_ns;  // kernel receive time, 0 when not given
    int have_pktinfo;
    struct in_pktinfo pktinfo;
};

// Picks the receive time and the packet information out of msg.
static void read_control(struct msghdr *msg, receive_info *info)
{
    info->real_ns = 0;
    info->have_pktinfo = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            info->real_ns = static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            memcpy(&info->pktinfo, CMSG_DATA(c), sizeof info->pktinfo);
            info->have_pktinfo = 1;
        }
    }
}

// Sends the reply to dst from the address the request was sent to.
static void send_reply(int fd, const ts_message *reply, uint32_t dst, const receive_info *info)
{
    uint8_t out[TS_MSG_LEN];
    ts_encode(reply, out, sizeof out);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dst;
    struct iovec iov = {out, sizeof out};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
    struct msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo pi = {};
    pi.ipi_spec_dst = info->pktinfo.ipi_spec_dst;
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
    if (sendmsg(fd, &msg, 0) < 0)
        perror("vclock-icmpd: sendmsg");
}

// Answers one received datagram when it is a timestamp request sent to one
// of this host's own addresses (broadcast requests go unanswered, as the
// kernel leaves them by default).
static void answer(int fd, const uint8_t *pkt, size_t len, const receive_info *info)
{
    ts_message req;
    uint32_t src, dst;
    if (!ts_parse_ipv4(pkt, len, &req, &src, &dst) || req.type != ICMP_TIMESTAMP)
        return;
    if (!info->have_pktinfo || info->pktinfo.ipi_addr.s_addr != info->pktinfo.ipi_spec_dst.s_addr)
        return;
    int64_t offset;
    int r = vclock_current_offset(state_file, &offset);
    if (r != 0) {
        fprintf(stderr, "vclock-icmpd: %s: %s\n", state_file, strerror(-r));
        return;
    }
    int64_t received = info->real_ns ? info->real_ns : vclock_real_ns(CLOCK_REALTIME);
    uint32_t receive_ms = vclock_ms_since_midnight(received + offset);
    uint32_t transmit_ms = vclock_ms_since_midnight(vclock_real_ns(CLOCK_REALTIME) + offset);
    ts_message reply = ts_reply(&req, receive_ms, transmit_ms);
    send_reply(fd, &reply, htonl(src), info);
}

int main(int argc, char **argv)
{
    if (!read_options(argc, argv))
        return 2;
    int fd = open_responder();
    if (fd < 0)
        return 1;
    printf("vclock-icmpd: ready\n");
    fflush(stdout);
    for (;;) {
        uint8_t buf[RECEIVE_SIZE];
        alignas(struct cmsghdr) char control[256];
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("vclock-icmpd: recvmsg");
            return 1;
        }
        receive_info info;
        read_control(&msg, &info);
        answer(fd, buf, static_cast<size_t>(n), &info);
    }
}
