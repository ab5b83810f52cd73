// horologc: sends one TSP control packet to a horologd daemon and shows its
// answer. Commands: msite, trace on|off, test, date.
#include "command.h"
#include "packet.h"
#include "reply.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Resolves the daemon's host and the TSP port into `to`. Returns 1 on
// success, else 0 after a message.
static int resolve_daemon(const char *host, sockaddr_in *to)
{
    servent *sp = getservbyname("horologd", "udp");
    if (sp == nullptr) {
        std::fputs("horologc: unknown service 'horologd/udp'\n", stderr);
        return 0;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        std::fprintf(stderr, "horologc: unknown host %s\n", host);
        return 0;
    }
    std::memcpy(to, res->ai_addr, sizeof *to);
    to->sin_port = static_cast<in_port_t>(sp->s_port);
    freeaddrinfo(res);
    return 1;
}

// Milliseconds left until `deadline`, never below 0.
static int ms_left(const timespec *deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000LL;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits for a packet of type `want` carrying `seq` (any seq when
// `any_seq`). Returns 1 with the answer in `answer`, 0 when the wait ran out
// or receiving failed.
static int wait_answer(int fd, std::uint8_t want, std::uint16_t seq, int any_seq, int wait_ms, tsp_packet *answer)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += (wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        int left = ms_left(&deadline);
        if (left == 0)
            return 0;
        pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        std::uint8_t buf[TSP_PACKET_SIZE + 16];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EINTR || errno == ECONNREFUSED)
                continue;
            return 0;
        }
        if (!read_reply(buf, static_cast<std::size_t>(got), answer))
            continue;
        if (answer->type == want && (any_seq || answer->seq == seq))
            return 1;
    }
}

// Fills the packet of the command: type, a fresh sequence number, this
// host's name and, for a date change, the requested date.
static void build_request(const command *cmd, tsp_packet *msg)
{
    std::memset(msg, 0, sizeof *msg);
    static const std::uint8_t types[] = {TSP_MSITE, TSP_TRACEON, TSP_TRACEOFF, TSP_TEST, TSP_SETDATE};
    msg->type = types[cmd->kind];
    msg->version = TSP_VERSION;
    timeval now;
    gettimeofday(&now, nullptr);
    msg->seq = static_cast<std::uint16_t>((now.tv_usec ^ getpid() ^ now.tv_sec) & 0xffff);
    if (gethostname(msg->name, TSP_NAME_SIZE - 1) != 0)
        std::strcpy(msg->name, "localhost");
    msg->name[TSP_NAME_SIZE - 1] = '\0';
    if (cmd->kind == CMD_DATE) {
        std::int64_t sec = cmd->date_sec;
        std::int64_t usec = cmd->date_usec;
        if (cmd->date_relative) {
            sec += now.tv_sec;
            usec += now.tv_usec;
            if (usec >= 1000000) {
                usec -= 1000000;
                sec++;
            }
        }
        msg->time.tv_sec = static_cast<std::int32_t>(sec);
        msg->time.tv_usec = static_cast<std::int32_t>(usec);
    }
}

int main(int argc, char **argv)
{
    command cmd;
    if (!parse_command(argc, argv, &cmd)) {
        print_usage();
        return 2;
    }
    sockaddr_in to;
    if (!resolve_daemon(cmd.host, &to))
        return 1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("horologc: socket");
        return 1;
    }
    tsp_packet msg;
    build_request(&cmd, &msg);
    std::uint8_t out[TSP_PACKET_SIZE];
    tsp_encode(&msg, out);
    if (sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        std::perror("horologc: sendto");
        close(fd);
        return 1;
    }
    if (cmd.kind == CMD_TEST) {
        close(fd);
        return 0;
    }
    std::uint8_t want = cmd.kind == CMD_DATE ? TSP_DATEACK : TSP_ACK;
    tsp_packet answer;
    // A slave relays MSITE to its master and answers with the sequence
    // number of its own relayed request, not of ours: only the socket, which
    // is ours alone, ties that answer to this query.
    int any_seq = cmd.kind == CMD_MSITE;
    int ok = wait_answer(fd, want, msg.seq, any_seq, cmd.wait_ms, &answer);
    close(fd);
    if (!ok) {
        if (cmd.kind == CMD_DATE)
            std::fprintf(stderr, "horologc: no DATEACK from %s\n", cmd.host);
        else
            std::fprintf(stderr, "horologc: no answer from %s\n", cmd.host);
        return 1;
    }
    switch (cmd.kind) {
    case CMD_MSITE: std::printf("%s\n", answer.name); break;
    case CMD_TRACE_ON: std::printf("tracing on at %s\n", answer.name); break;
    case CMD_TRACE_OFF: std::printf("tracing off at %s\n", answer.name); break;
    case CMD_DATE: {
        time_t t = msg.time.tv_sec;
        char text[64];
        struct tm tm;
        localtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
        std::printf("date change to %s acknowledged by %s\n", text, answer.name);
        break;
    }
    case CMD_TEST: break;
    }
    return 0;
}
