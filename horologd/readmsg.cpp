// Reception of TSP packets: the queue of packets nobody has asked for yet,
// the acknowledgements sent on arrival, and the matching of a caller's
// request.
#include "readmsg.h"

#include "clock.h"
#include "logmsg.h"
#include "net.h"
#include "packet.h"
#include "send.h"
#include "timeval.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

// One packet waiting in the queue.
struct queued_msg {
    tsp_received got;  // the packet and where and when it came from
    queued_msg *next;  // next (newer) entry
};

// The queue: a sentinel before the oldest entry, the newest entry (the
// sentinel when empty) and the count of packets appended and not returned.
static queued_msg queue_head;
static queued_msg *queue_tail = &queue_head;
static int queue_count = 0;

int queued_count()
{
    return queue_count;
}

// The net of net_list a sender address belongs to, or null.
static net_entry *net_of(const sockaddr_in *from)
{
    for (net_entry *n = net_list; n != nullptr; n = n->next) {
        if ((from->sin_addr.s_addr & n->mask) == n->net)
            return n;
    }
    return nullptr;
}

int is_own_address(const sockaddr_in *from)
{
    in_addr_t a = from->sin_addr.s_addr;
    if ((ntohl(a) >> 24) == IN_LOOPBACKNET)
        return 1;
    for (const net_entry *n = net_list; n != nullptr; n = n->next) {
        if (n->my_addr == a)
            return 1;
    }
    return 0;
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

// Unlinks the entry after `prev` into *out.
static void take_entry(queued_msg *prev, net_entry *net, tsp_received *out)
{
    queued_msg *q = prev->next;
    *out = q->got;
    out->net = net != nullptr ? net : net_of(&q->got.from);
    prev->next = q->next;
    if (queue_tail == q)
        queue_tail = prev;
    std::free(q);
    trace_packet("readmsg: found ", &out->msg, &out->from);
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
    trace_packet("queue:\t", &queue_head.next->got.msg, &queue_head.next->got.from);
    if (n >= 2)
        trace_packet("\t", &queue_head.next->next->got.msg, &queue_head.next->next->got.from);
    if (n >= 3) {
        trace_line("\t ...%d skipped\n", n - 3);
        trace_packet("\t", &queue_tail->got.msg, &queue_tail->got.from);
    }
}

// Takes the first queued packet that qualifies, and the newer duplicates
// of it (same sender address and type) after it, into *out. Returns 1 when
// found.
static int take_from_queue(int type, const char *name, net_entry *net, tsp_received *out)
{
    queued_msg *prev = &queue_head;
    while (prev->next != nullptr && !qualifies(&prev->next->got.msg, &prev->next->got.from, type, name, net))
        prev = prev->next;
    if (prev->next == nullptr)
        return 0;
    take_entry(prev, net, out);
    while (prev->next != nullptr) {
        queued_msg *q = prev->next;
        if (q->got.from.sin_addr.s_addr == out->from.sin_addr.s_addr && q->got.msg.type == out->msg.type) {
            trace_line("\tdup ");
            take_entry(prev, net, out);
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
static void acknowledge(const tsp_received *got)
{
    const tsp_packet *m = &got->msg;
    int status = got->net != nullptr ? got->net->status : NOMASTER;
    const char *who;
    int answer;
    if (got->net != nullptr && status == MASTER) {
        who = "Masterack: ";
        answer = masterack_type(m->type);
    } else if (got->net != nullptr && status == SLAVE) {
        who = "Slaveack: ";
        answer = slaveack_type(m->type);
    } else {
        who = "Ignoreack: ";
        answer = ignoreack_type(m->type);
    }
    trace_line("%s", who);
    trace_packet(answer == 0 ? "no ack: " : "", m, &got->from);
    if (answer != 0)
        send_simple(answer, m->seq, &got->from);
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

// Whether a type switches tracing, which only the local control program
// may ask for.
static int is_trace_switch(int type)
{
    return type == TSP_TRACEON || type == TSP_TRACEOFF;
}

// Appends a packet just received to the queue, or flushes the queue when it
// is over its limit (this packet is lost with the others).
static void enqueue_received(const tsp_received *got)
{
    queue_count++;
    if (queue_count > MSG_QUEUE_LIMIT) {
        trace_line("readmsg: discarding %d msgs\n", queue_count);
        flush_queue();
        return;
    }
    queued_msg *q = static_cast<queued_msg *>(std::malloc(sizeof *q));
    if (q == nullptr) {
        queue_count--;
        log_msg(LOG_ERR, "readmsg: no memory to queue a message, dropped");
        return;
    }
    q->got = *got;
    q->next = nullptr;
    queue_tail->next = q;
    queue_tail = q;
}

// Datagrams a call takes at most once its deadline has passed.
static constexpr int LATE_LIMIT = 256;

// Whether the time of day has reached *deadline.
static int deadline_passed(const timeval *deadline)
{
    timeval now;
    clock_now(&now);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_usec >= deadline->tv_usec);
}

// Decides about a datagram just received: 1 when it is a packet for the
// callers (acknowledged when its type calls for it), 0 when it is dropped.
static int admit_received(const uint8_t *bytes, size_t length, tsp_received *got)
{
    if (!tsp_decode(bytes, length, &got->msg))
        return 0;
    if (got->msg.version > TSP_VERSION) {
        trace_line("readmsg: version mismatch\n");
        return 0;
    }
    got->net = net_of(&got->from);
    if (got->net == nullptr && !taken_without_net(got->msg.type)) {
        trace_packet("readmsg: discard null net ", &got->msg, &got->from);
        return 0;
    }
    if (is_own_name(got->msg.name) && !taken_from_self(got->msg.type)) {
        trace_packet("readmsg: discard own ", &got->msg, &got->from);
        return 0;
    }
    if (is_trace_switch(got->msg.type) && !is_own_address(&got->from))
        return 0;
    acknowledge(got);
    return 1;
}

tsp_received *readmsg(int type, const char *name, const timeval *wait, net_entry *net, tsp_received *out)
{
    if (trace_active()) {
        char netbuf[INET_ADDRSTRLEN] = "ANYNET";
        if (net != nullptr) {
            in_addr a;
            a.s_addr = net->net;
            inet_ntop(AF_INET, &a, netbuf, sizeof netbuf);
        }
        trace_line("readmsg: looking for %s from %s, %s\n", tsp_type_name(static_cast<unsigned>(type)),
                   name != nullptr ? name : "ANY", netbuf);
        trace_queue();
    }

    if (take_from_queue(type, name, net, out))
        return out;

    timeval deadline, now, left;
    clock_now(&deadline);
    if (wait != nullptr)
        timeval_add(&deadline, wait);
    long tick_usec = 1000000 / clock_tick_rate();
    int late = 0;  // datagrams received once the deadline had passed
    for (;;) {
        clock_now(&now);
        timeval_sub(&left, &deadline, &now);
        // A wait that has run out, to the microsecond or beyond, is a poll;
        // a shorter one than a clock tick is rounded up to one.
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec == 0)) {
            left.tv_sec = 0;
            left.tv_usec = 0;
        } else if (left.tv_sec == 0 && left.tv_usec < tick_usec) {
            left.tv_usec = tick_usec;
        }
        // The date text reads the clock: only for a trace line.
        if (trace_active()) {
            trace_line("readmsg: wait %d.%6d at %s\n", static_cast<int>(left.tv_sec), static_cast<int>(left.tv_usec),
                       now_string());
            if (left.tv_sec != 0)
                trace_flush_or_end("Tracing ended for cause at %s\n");
        }
        int polled = left.tv_sec == 0 && left.tv_usec == 0;
        timeval until = now;
        timeval_add(&until, &left);
        uint8_t bytes[TSP_PACKET_SIZE];
        tsp_received got;
        ssize_t n = net_receive(tsp_socket, &until, bytes, sizeof bytes, &got.from);
        if (n == NET_TIMEOUT) {
            if (polled)
                return nullptr;
            continue;
        }
        if (n < 0) {
            log_msg(LOG_ERR, "recvfrom: %m");
            std::exit(1);
        }
        clock_now(&got.recv_time);
        if (admit_received(bytes, static_cast<size_t>(n), &got)) {
            if (qualifies(&got.msg, &got.from, type, name, net)) {
                trace_packet("readmsg: ", &got.msg, &got.from);
                *out = got;
                return out;
            }
            enqueue_received(&got);
        }
        // Past the deadline a call still takes what is waiting, as a poll
        // does, but a stream of other datagrams must not hold it there.
        if (deadline_passed(&deadline) && ++late >= LATE_LIMIT)
            return nullptr;
    }
}
