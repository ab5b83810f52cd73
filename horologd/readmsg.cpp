// Reception of TSP packets: the queue of packets nobody has asked for yet,
// the acknowledgements sent on arrival, and the matching of a caller's
// request.
#include "readmsg.h"

#include "acksend.h"
#include "byteorder.h"
#include "clock.h"
#include "logmsg.h"
#include "timeval.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>

sockaddr_in msg_from;
net_entry *msg_from_net = nullptr;
timeval msg_recv_time;

// One packet waiting in the queue.
struct queued_msg {
    tsp_packet msg;     // host order
    timeval recv_time;  // when it was received
    sockaddr_in from;   // sender
    queued_msg *next;   // next (newer) entry
};

// The queue: a sentinel before the oldest entry, the newest entry (the
// sentinel when empty) and the count of packets appended and not returned.
static queued_msg queue_head;
static queued_msg *queue_tail = &queue_head;
static int queue_count = 0;

// The packet the latest call returned.
static tsp_packet result_msg;

int queued_count()
{
    return queue_count;
}

net_entry *net_of(const sockaddr_in *from)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if ((from->sin_addr.s_addr & n->mask) == n->net)
            return n;
    }
    return nullptr;
}

// Whether a packet from `from` satisfies the caller's type, name and net.
static int qualifies(const tsp_packet *m, const sockaddr_in *from, int type, const char *name, const net_entry *net)
{
    if (type != TSP_ANY && m->type != type)
        return 0;
    if (name != nullptr && std::strcmp(m->name, name) != 0)
        return 0;
    if (net != nullptr && (from->sin_addr.s_addr & net->mask) != net->net)
        return 0;
    return 1;
}

// Whether a packet carries this host's own name as this host sends it (at
// most TSP_NAME_SIZE - 1 characters).
static int is_own_name(const char *name)
{
    return std::strncmp(name, own_hostname, TSP_NAME_SIZE - 1) == 0 &&
           (std::strlen(own_hostname) < TSP_NAME_SIZE || std::strlen(name) == TSP_NAME_SIZE - 1);
}

// Empties the queue.
static void flush_queue()
{
    queued_msg *q = queue_head.next;
    while (q != nullptr) {
        queued_msg *next = q->next;
        std::free(q);
        q = next;
    }
    queue_head.next = nullptr;
    queue_tail = &queue_head;
    queue_count = 0;
}

// Unlinks the entry after `prev` into the results.
static void take_entry(queued_msg *prev, net_entry *net)
{
    queued_msg *q = prev->next;
    result_msg = q->msg;
    msg_from = q->from;
    msg_recv_time = q->recv_time;
    msg_from_net = net != nullptr ? net : net_of(&q->from);
    prev->next = q->next;
    if (queue_tail == q)
        queue_tail = prev;
    std::free(q);
    if (tracing) {
        std::fputs("readmsg: found ", trace_file);
        trace_message(&result_msg, &msg_from);
    }
}

// Lists the queue in the trace: the oldest, the second, a count of the
// ones skipped and the newest.
static void trace_queue()
{
    int n = 0;
    for (queued_msg *q = queue_head.next; q != nullptr; q = q->next)
        n++;
    if (n == 0)
        return;
    std::fputs("queue:\t", trace_file);
    trace_message(&queue_head.next->msg, &queue_head.next->from);
    if (n >= 2) {
        std::fputs("\t", trace_file);
        trace_message(&queue_head.next->next->msg, &queue_head.next->next->from);
    }
    if (n >= 3) {
        std::fprintf(trace_file, "\t ...%d skipped\n", n - 3);
        std::fputs("\t", trace_file);
        trace_message(&queue_tail->msg, &queue_tail->from);
    }
}

// Takes the first queued packet that qualifies, and the newer duplicates
// of it (same sender address and type) after it. Returns 1 when found.
static int take_from_queue(int type, const char *name, net_entry *net)
{
    queued_msg *prev = &queue_head;
    while (prev->next != nullptr && !qualifies(&prev->next->msg, &prev->next->from, type, name, net))
        prev = prev->next;
    if (prev->next == nullptr)
        return 0;
    take_entry(prev, net);
    while (prev->next != nullptr) {
        queued_msg *q = prev->next;
        if (q->from.sin_addr.s_addr == msg_from.sin_addr.s_addr && q->msg.type == result_msg.type) {
            if (tracing)
                std::fputs("\tdup ", trace_file);
            take_entry(prev, net);
        } else {
            prev = q;
        }
    }
    queue_count--;
    return 1;
}

// The acknowledgement of a packet on a net this host masters: 0 for none.
static int masterack_type(int type)
{
    switch (type) {
    case TSP_QUIT:
    case TSP_TRACEON:
    case TSP_TRACEOFF:
    case TSP_MSITEREQ: return TSP_ACK;
    case TSP_MASTERREQ:
    case TSP_RESOLVE: return TSP_MASTERACK;
    default: return 0;
    }
}

// The acknowledgement of a packet on the net this host is a slave on.
static int slaveack_type(int type)
{
    switch (type) {
    case TSP_ADJTIME:
    case TSP_SETTIME:
    case TSP_ACCEPT:
    case TSP_REFUSE:
    case TSP_QUIT:
    case TSP_TRACEON:
    case TSP_TRACEOFF: return TSP_ACK;
    default: return 0;
    }
}

// The acknowledgement of a packet on any other net, or from no net.
static int ignoreack_type(int type)
{
    switch (type) {
    case TSP_QUIT:
    case TSP_TRACEON:
    case TSP_TRACEOFF: return TSP_ACK;
    default: return 0;
    }
}

// Acknowledges a packet just received, as this host's status on the
// sender's net decides.
static void acknowledge(const tsp_packet *m)
{
    int status = msg_from_net != nullptr ? msg_from_net->status : NOMASTER;
    const char *who;
    int answer;
    if (msg_from_net != nullptr && status == MASTER) {
        who = "Masterack: ";
        answer = masterack_type(m->type);
    } else if (msg_from_net != nullptr && status == SLAVE) {
        who = "Slaveack: ";
        answer = slaveack_type(m->type);
    } else {
        who = "Ignoreack: ";
        answer = ignoreack_type(m->type);
    }
    if (tracing) {
        std::fputs(who, trace_file);
        if (answer == 0)
            std::fputs("no ack: ", trace_file);
        trace_message(m, &msg_from);
    }
    if (answer != 0)
        send_simple(answer, m->seq, &msg_from);
}

// Whether a type is taken from a sender outside every net.
static int taken_without_net(int type)
{
    return type == TSP_TRACEON || type == TSP_TRACEOFF || type == TSP_MSITE || type == TSP_TEST || type == TSP_SETDATE;
}

// Whether a type is taken even when it carries this host's own name.
static int taken_from_self(int type)
{
    return type == TSP_SETDATE || type == TSP_TEST || type == TSP_MSITE || type == TSP_TRACEON ||
           type == TSP_TRACEOFF || type == TSP_LOOP;
}

// Appends the packet just received to the queue, or flushes the queue when
// it is over its limit (this packet is lost with the others).
static void enqueue_received()
{
    queue_count++;
    if (queue_count > MSG_QUEUE_LIMIT) {
        if (tracing)
            std::fprintf(trace_file, "readmsg: discarding %d msgs\n", queue_count);
        flush_queue();
        return;
    }
    queued_msg *q = static_cast<queued_msg *>(std::malloc(sizeof *q));
    if (q == nullptr) {
        queue_count--;
        log_msg(LOG_ERR, "readmsg: no memory to queue a message, dropped");
        return;
    }
    q->msg = result_msg;
    q->recv_time = msg_recv_time;
    q->from = msg_from;
    q->next = nullptr;
    queue_tail->next = q;
    queue_tail = q;
}

// Receives one datagram into the results, starting from a zeroed packet so
// that a short datagram reads as zero-padded. A failed receive ends the
// process.
static void receive_one()
{
    std::memset(&result_msg, 0, sizeof result_msg);
    socklen_t len;
    ssize_t n;
    do {
        len = sizeof msg_from;
        n = recvfrom(tsp_socket, &result_msg, sizeof result_msg, 0, reinterpret_cast<sockaddr *>(&msg_from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        log_msg(LOG_ERR, "recvfrom: %m");
        std::exit(1);
    }
    clock_now(&msg_recv_time);
    to_host_order(&result_msg);
    result_msg.name[TSP_NAME_SIZE - 1] = '\0';
}

tsp_packet *readmsg(int type, const char *name, const timeval *wait, net_entry *net)
{
    // The caller's name may point into the packet a receive overwrites.
    char want_name[TSP_NAME_SIZE];
    if (name != nullptr) {
        std::strncpy(want_name, name, TSP_NAME_SIZE - 1);
        want_name[TSP_NAME_SIZE - 1] = '\0';
        name = want_name;
    }

    if (tracing) {
        char netbuf[INET_ADDRSTRLEN] = "ANYNET";
        if (net != nullptr) {
            in_addr a;
            a.s_addr = net->net;
            inet_ntop(AF_INET, &a, netbuf, sizeof netbuf);
        }
        std::fprintf(trace_file, "readmsg: looking for %s from %s, %s\n", tsp_type_name(static_cast<unsigned>(type)),
                     name != nullptr ? name : "ANY", netbuf);
        trace_queue();
    }

    if (take_from_queue(type, name, net))
        return &result_msg;

    timeval deadline, now, left;
    clock_now(&deadline);
    if (wait != nullptr)
        timeval_add(&deadline, wait);
    long tick_usec = 1000000 / clock_tick_rate();
    for (;;) {
        clock_now(&now);
        timeval_sub(&left, &deadline, &now);
        if (left.tv_sec < 0) {
            left.tv_sec = 0;
            left.tv_usec = 0;
        } else if (left.tv_sec == 0 && left.tv_usec < tick_usec) {
            left.tv_usec = tick_usec;
        }
        if (tracing) {
            std::fprintf(trace_file, "readmsg: wait %d.%6d at %s\n", static_cast<int>(left.tv_sec),
                         static_cast<int>(left.tv_usec), now_string());
            if (left.tv_sec != 0 && std::fflush(trace_file) == EOF)
                trace_off("Tracing ended for cause at %s\n");
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(tsp_socket, &ready);
        int polled = left.tv_sec == 0 && left.tv_usec == 0;
        int r = select(tsp_socket + 1, &ready, nullptr, nullptr, &left);
        if (r <= 0) {
            if (polled)
                return nullptr;
            continue;
        }

        receive_one();
        if (result_msg.version > TSP_VERSION) {
            if (tracing)
                std::fputs("readmsg: version mismatch\n", trace_file);
            continue;
        }
        msg_from_net = net_of(&msg_from);
        if (msg_from_net == nullptr && !taken_without_net(result_msg.type)) {
            if (tracing) {
                std::fputs("readmsg: discard null net ", trace_file);
                trace_message(&result_msg, &msg_from);
            }
            continue;
        }
        if (is_own_name(result_msg.name) && !taken_from_self(result_msg.type)) {
            if (tracing) {
                std::fputs("readmsg: discard own ", trace_file);
                trace_message(&result_msg, &msg_from);
            }
            continue;
        }
        acknowledge(&result_msg);
        if (qualifies(&result_msg, &msg_from, type, name, net)) {
            if (tracing) {
                std::fputs("readmsg: ", trace_file);
                trace_message(&result_msg, &msg_from);
            }
            return &result_msg;
        }
        enqueue_received();
    }
}
