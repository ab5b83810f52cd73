// Outgoing calls of the status monitor and the replies to them.
#include "notify.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <rpc/pmap_prot.h>
#include <syslog.h>

#include "log.h"
#include "monfiles.h"
#include "nsm.h"
#include "platform.h"
#include "rpcreply.h"
#include "samehost.h"
#include "state.h"

int notify_sock = -1;
int notify_port;
static uint32_t xid_counter;

constexpr size_t MSG_MAX = 2048;

// Dotted-quad text of an address in network byte order.
static const char *dotted(uint32_t addr, char *buf)
{
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
    return buf;
}

// Creates the socket once for the life of the process.
int get_notify_socket()
{
    if (notify_sock >= 0)
        return notify_sock;
    int fd = plat_udp_socket();
    if (fd >= 0 && notify_port && plat_bind_port(fd, notify_port) < 0) {
        log_line(LOG_CRIT, "Can't bind to port %d: %m", notify_port);
        plat_close(fd);
        return -1;
    }
    if (fd < 0) {
        log_line(LOG_CRIT, "Can't create socket: %m");
        return -1;
    }
    if (fd >= FD_SETSIZE) {
        // select cannot watch it; keep the daemon serving and retry later.
        close(fd);
        log_line(LOG_CRIT, "Can't create socket: descriptor %d out of range", fd);
        return -1;
    }
    FD_SET(fd, &svc_fdset);
    if (plat_prepare_receiver(fd, NOTIFY_RCVBUF) < 0 && log_debug_enabled())
        log_line(LOG_NOTICE, "process_hosts: can't size the receive buffer: %m");
    if (!notify_port && plat_bind_reserved(fd) < 0 && log_debug_enabled())
        log_line(LOG_NOTICE, "process_hosts: can't bind to reserved port\n");
    notify_sock = fd;
    return fd;
}

// The next XID: seeded from the process id and the time at the first call.
static uint32_t next_xid()
{
    if (xid_counter == 0)
        xid_counter = static_cast<uint32_t>(plat_getpid()) + static_cast<uint32_t>(plat_now());
    xid_counter++;
    return xid_counter;
}

// The argument of a port query: the mapping asked for.
static bool_t encode_mapping(XDR *xdrs, void *arg)
{
    return xdr_pmap(xdrs, static_cast<struct pmap *>(arg));
}

// The argument of a restart notification.
static bool_t encode_stat_chge(XDR *xdrs, void *arg)
{
    return xdr_stat_chge(xdrs, static_cast<stat_chge *>(arg));
}

// The argument of a callback.
static bool_t encode_status(XDR *xdrs, void *arg)
{
    return xdr_status(xdrs, static_cast<status *>(arg));
}

// Hand-encoded call with AUTH_NULL credentials, sent in one datagram.
uint32_t xmit_mesg(int sock, struct sockaddr_in *dest, uint32_t prog, uint32_t vers, uint32_t proc, arg_encoder encode,
                   void *arg)
{
    uint32_t xid = next_xid();
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_xid = xid;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    msg.rm_call.cb_cred.oa_flavor = AUTH_NULL;
    msg.rm_call.cb_verf.oa_flavor = AUTH_NULL;
    struct pmap mapping;
    if (dest->sin_port == 0) {
        dest->sin_port = htons(PMAPPORT);
        mapping.pm_prog = prog;
        mapping.pm_vers = vers;
        mapping.pm_prot = IPPROTO_UDP;
        mapping.pm_port = 0;
        prog = PMAPPROG;
        vers = PMAPVERS;
        proc = PMAPPROC_GETPORT;
        encode = encode_mapping;
        arg = &mapping;
    }
    msg.rm_call.cb_prog = prog;
    msg.rm_call.cb_vers = vers;
    msg.rm_call.cb_proc = proc;

    char buf[MSG_MAX];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    bool ok = xdr_callmsg(&xdrs, &msg) && encode(&xdrs, arg);
    u_int len = ok ? xdr_getpos(&xdrs) : 0;
    xdr_destroy(&xdrs);
    if (!ok) {
        if (log_debug_enabled())
            log_line(LOG_NOTICE, "xmit_mesg: can't encode RPC message!\n");
        return 0;
    }
    long sent = plat_sendto(sock, buf, len, dest);
    if (sent < 0) {
        if (log_debug_enabled())
            log_line(LOG_NOTICE, "xmit_mesg: sendto failed: %m");
        return 0;
    }
    if (static_cast<u_int>(sent) != len) {
        if (log_debug_enabled())
            log_line(LOG_NOTICE, "xmit_mesg: short write: %m\n");
        return 0;
    }
    return xid;
}

// The pending entry that a reply with this XID answers; XID 0 marks an
// entry whose last send failed, which no reply answers.
static watch_entry *find_by_xid(uint32_t xid)
{
    for (watch_entry *e = pending_first_sent(); e; e = e->next) {
        if (e->xid != 0 && e->xid == xid)
            return e;
    }
    return nullptr;
}

// Reads one datagram and finds the entry it belongs to: first by XID and
// source, only then is the rest of the header decoded.
watch_entry *recv_rply(int sock, struct sockaddr_in *from, uint32_t *port, bool *drained)
{
    *drained = false;
    unsigned char buf[MSG_MAX];
    long got = plat_recvfrom(sock, buf, sizeof buf, from);
    if (got < 0) {
        *drained = true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log_line(LOG_NOTICE, "recv_rply: recvfrom failed: %m");
        return nullptr;
    }
    size_t len = static_cast<size_t>(got);
    uint32_t xid;
    if (!reply_read_xid(buf, len, &xid)) {
        log_line(LOG_NOTICE, "recv_rply: can't decode RPC message!\n");
        return nullptr;
    }
    watch_entry *e = find_by_xid(xid);
    if (!e)
        return nullptr;
    char src[INET_ADDRSTRLEN];
    dotted(from->sin_addr.s_addr, src);
    if (e->addr != from->sin_addr.s_addr) {
        if (log_debug_enabled()) {
            char want[INET_ADDRSTRLEN];
            log_line(LOG_NOTICE, "address mismatch: expected %s, got %s\n", dotted(e->addr, want), src);
        }
        return nullptr;
    }
    rpc_reply reply;
    if (!reply_decode(buf, len, &reply)) {
        log_line(LOG_NOTICE, "recv_rply: can't decode RPC message!\n");
        return nullptr;
    }
    if (reply.reply_stat != REPLY_ACCEPTED) {
        log_line(LOG_NOTICE, "recv_rply: [%s] RPC status %d\n", src, static_cast<int>(reply.reply_stat));
        return nullptr;
    }
    if (reply.stat != ACCEPT_SUCCESS) {
        log_line(LOG_NOTICE, "recv_rply: [%s] RPC status %d\n", src, static_cast<int>(reply.stat));
        return nullptr;
    }
    if (e->port == 0 && !reply_body_u32(&reply, port)) {
        log_line(LOG_NOTICE, "recv_rply: [%s] can't decode reply body!\n", src);
        return nullptr;
    }
    return e;
}

// The destination name of the entry must be an address.
int resolve_entry_addr(watch_entry *entry)
{
    const char *name = entry->kind == PENDING_NOTIFY ? entry->mon_name : entry->my_name;
    if (parse_dotted_quad(name, &entry->addr))
        return 1;
    log_line(LOG_WARNING, "%s is not an dotted-quad address", name);
    entry->tries_left = 0;
    return 0;
}

// One transmission: the port query or the real call.
int notify_host(int sock, watch_entry *entry)
{
    if (entry->addr == 0 && !resolve_entry_addr(entry))
        return 0;
    char text[INET_ADDRSTRLEN];
    if (entry->tries_left <= 0) {
        if (log_debug_enabled())
            log_line(LOG_DEBUG, "Cannot notify %s, giving up.\n", dotted(entry->addr, text));
        return 0;
    }
    struct sockaddr_in dest;
    memset(&dest, 0, sizeof dest);
    dest.sin_family = AF_INET;
    dest.sin_port = entry->port;
    if (entry->kind == PENDING_NOTIFY) {
        dest.sin_addr.s_addr = entry->addr;
        stat_chge arg;
        arg.mon_name = local_name;
        arg.state = static_cast<int>(local_state);
        entry->xid = xmit_mesg(sock, &dest, SM_PROG, SM_VERS, SM_NOTIFY, encode_stat_chge, &arg);
    } else if (entry->kind == PENDING_CALLBACK) {
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        status arg;
        arg.mon_name = entry->mon_name;
        arg.state = entry->state;
        memcpy(arg.priv, entry->priv, sizeof arg.priv);
        entry->xid =
            xmit_mesg(sock, &dest, static_cast<uint32_t>(entry->my_prog), static_cast<uint32_t>(entry->my_vers),
                      static_cast<uint32_t>(entry->my_proc), encode_status, &arg);
    } else {
        log_line(LOG_WARNING, "notify_host: unknown notify type %d", entry->kind);
        return 0;
    }
    if (entry->xid == 0)
        log_line(LOG_NOTICE, "notify_host: failed to notify %s\n", dotted(entry->addr, text));
    entry->tries_left--;
    return 1;
}

// Moves an entry to its place for the next transmission. The entry leaves
// the list before its due time changes, so the list's count of calls in
// flight stays right.
static void reschedule(watch_entry *entry)
{
    list_unlink(&pending_list, entry);
    entry->due = plat_now() + RETRY_INTERVAL;
    list_insert_by_due(&pending_list, entry);
}

// One reply: a port for the real call, or the end of the entry.
static void take_reply(watch_entry *entry, uint32_t port)
{
    char text[INET_ADDRSTRLEN];
    if (entry->port == 0) {
        if (port != 0) {
            entry->port = htons(static_cast<uint16_t>(port & 0xffff));
            notify_host(notify_sock, entry);
            reschedule(entry);
            return;
        }
        log_line(LOG_NOTICE, "recv_rply: [%s] service %d not registered", dotted(entry->addr, text),
                 entry->kind == PENDING_NOTIFY ? SM_PROG : entry->my_prog);
        entry_free(&pending_list, entry);
        return;
    }
    if (entry->kind == PENDING_NOTIFY) {
        if (log_debug_enabled())
            log_line(LOG_DEBUG, "Notification of %s succeeded.", entry->mon_name);
        remove_host_file(sm_bak_dir.c_str(), entry->mon_name, false);
    } else if (log_debug_enabled()) {
        log_line(LOG_DEBUG, "Callback to %s (for %d) succeeded.", entry->my_name, entry->state);
    }
    if (entry->kind == PENDING_CALLBACK && entry->resend) {
        // The state changed while this call was out: the latest goes next.
        list_unlink(&pending_list, entry);
        entry->resend = 0;
        entry->tries_left = MAX_TRIES;
        entry->xid = 0;
        entry->due = 0;
        list_insert_by_due(&pending_list, entry);
        return;
    }
    entry_free(&pending_list, entry);
}

// Every datagram waiting, up to the bound of one wake-up: replies left
// waiting would fill the socket's buffer and be lost.
int handle_reply(fd_set *set)
{
    if (notify_sock < 0 || !FD_ISSET(notify_sock, set))
        return 0;
    for (int i = 0; i < MAX_REPLIES_PER_WAKEUP; i++) {
        struct sockaddr_in from;
        uint32_t port = 0;
        bool drained = false;
        watch_entry *entry = recv_rply(notify_sock, &from, &port, &drained);
        if (drained)
            break;
        if (entry)
            take_reply(entry, port);
    }
    return 1;
}

// The entry send_due_entries deals with next: a first transmission while
// there is room in flight, else the earliest transmitted entry when due.
static watch_entry *next_due_entry(time_t now)
{
    if (pending_list && pending_list->due == 0 && pending_in_flight() < MAX_IN_FLIGHT)
        return pending_list;
    watch_entry *sent = pending_first_sent();
    return sent && sent->due <= now ? sent : nullptr;
}

// Sends every entry whose time has come.
int send_due_entries()
{
    int sock = get_notify_socket();
    if (sock < 0)
        return 0;
    while (watch_entry *entry = next_due_entry(plat_now())) {
        if (notify_host(sock, entry)) {
            reschedule(entry);
            continue;
        }
        if (entry->kind == PENDING_CALLBACK) {
            log_line(LOG_WARNING, "Can't callback %s (%d,%d), giving up.", entry->my_name, entry->my_prog,
                     entry->my_vers);
        } else {
            log_line(LOG_WARNING, "Can't notify %s, giving up.", entry->mon_name);
            remove_host_file(sm_bak_dir.c_str(), entry->mon_name, false);
        }
        entry_free(&pending_list, entry);
    }
    return 1;
}

// The first transmission that may go now, or the earliest retransmission.
time_t notify_next_due()
{
    if (pending_list && pending_list->due == 0 && pending_in_flight() < MAX_IN_FLIGHT)
        return 0;
    watch_entry *sent = pending_first_sent();
    return sent ? sent->due : -1;
}
