// Start cycles, registration and the service loop.
#include "svc_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netconfig.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc_com.h>
#include <rpc/rpcb_clnt.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "dispatch.h"
#include "hostcache.h"
#include "log.h"
#include "monfiles.h"
#include "monitor.h"
#include "notify.h"
#include "platform.h"
#include "refusals.h"
#include "state.h"
#include "handlers.h"
#include "nsm.h"

int exit_signal_fd = -1;
int service_port;

static SVCXPRT *udp_transport;
static SVCXPRT *tcp_transport;

// Sockets on service_port made before detaching, used by the first cycle.
static int first_udp_fd = -1;
static int first_tcp_fd = -1;

// A socket of the service on service_port: the one made at start, then new ones.
static int service_socket(int type, int *first)
{
    if (*first >= 0) {
        int fd = *first;
        *first = -1;
        return fd;
    }
    int fd = plat_bound_socket(type, service_port);
    if (fd < 0)
        log_fatal("cannot bind to %s port %d: %m", type == SOCK_DGRAM ? "udp" : "tcp", service_port);
    return fd;
}

// Fails the start, on standard error as well as in the log.
[[noreturn]] static void port_in_use(const char *proto, int port)
{
    int err = errno;
    fprintf(stderr, "%s: cannot bind to %s port %d: %s\n", program_name, proto, port, strerror(err));
    errno = err;
    log_fatal("cannot bind to %s port %d: %m", proto, port);
}

// Binds the fixed ports now, while standard error still reaches the user.
void open_fixed_ports()
{
    if (service_port) {
        first_udp_fd = plat_bound_socket(SOCK_DGRAM, service_port);
        if (first_udp_fd < 0)
            port_in_use("udp", service_port);
        first_tcp_fd = plat_bound_socket(SOCK_STREAM, service_port);
        if (first_tcp_fd < 0)
            port_in_use("tcp", service_port);
    }
    if (notify_port && get_notify_socket() < 0)
        port_in_use("udp", notify_port);
}

// The sockets open_fixed_ports made, which detaching must keep.
bool is_fixed_port_socket(int fd)
{
    return fd >= 0 && (fd == first_udp_fd || fd == first_tcp_fd || (notify_port && fd == notify_sock));
}

// Maps the program to the transport's port with the local port mapper for
// the given transport (netid "udp" or "tcp"). The library's own shortcut for
// this leaks the address it builds at every call, once per cycle.
static bool_t map_port(SVCXPRT *transport, unsigned long prog, const char *netid)
{
    struct netconfig *nconf = getnetconfigent(netid);
    if (!nconf)
        return FALSE;
    bool_t ok = rpcb_set(prog, SM_VERS, nconf, &transport->xp_ltaddr);
    freenetconfigent(nconf);
    return ok;
}

// Registers the program on fresh UDP and TCP transports.
void register_services(unsigned long prog, void (*dispatch)(struct svc_req *, SVCXPRT *))
{
    if (udp_transport)
        svc_destroy(udp_transport);
    if (tcp_transport)
        svc_destroy(tcp_transport);
    udp_transport = tcp_transport = nullptr;
    udp_transport = svcudp_create(service_port ? service_socket(SOCK_DGRAM, &first_udp_fd) : RPC_ANYSOCK);
    if (!udp_transport)
        log_fatal("cannot create udp service.");
    // Every datagram waiting is read in the same pass; the last read finds none.
    plat_set_nonblocking(udp_transport->xp_fd);
    deferring_transport = udp_transport;
    if (!svc_register(udp_transport, prog, SM_VERS, dispatch, 0) || !map_port(udp_transport, prog, "udp"))
        log_fatal("unable to register (SM_PROG, SM_VERS, udp).");
    // Connections read without blocking and hold at most one record of
    // RPC_MAXDATASIZE bytes: a caller that sends part of a request then
    // stops would otherwise stall every request and timer in a blocking read.
    int max_record = RPC_MAXDATASIZE;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &max_record);
    tcp_transport = svctcp_create(service_port ? service_socket(SOCK_STREAM, &first_tcp_fd) : RPC_ANYSOCK, 0, 0);
    if (!tcp_transport)
        log_fatal("cannot create tcp service.");
    if (!svc_register(tcp_transport, prog, SM_VERS, dispatch, 0) || !map_port(tcp_transport, prog, "tcp"))
        log_fatal("unable to register (SM_PROG, SM_VERS, tcp).");
}

// Ends the process after a terminating signal, outside the signal handler.
void on_exit_signal(int signum)
{
    log_line(LOG_ERR, "Caught signal %d, un-registering and exiting.", signum);
    pmap_unset(SM_PROG, SM_VERS);
    exit(0);
}

// Reads the number of the signal that arrived, when one did.
static void check_exit_signal(fd_set *set)
{
    if (exit_signal_fd < 0 || !FD_ISSET(exit_signal_fd, set))
        return;
    unsigned char signum = 0;
    if (read(exit_signal_fd, &signum, 1) == 1)
        on_exit_signal(signum);
    FD_CLR(exit_signal_fd, set);
}

// The rest of the datagram requests waiting on the UDP transport, up to
// the bound of a pass: they share the pass's commit.
static void read_more_datagrams(fd_set *ready)
{
    if (!udp_transport || restart_requested)
        return;
    int fd = udp_transport->xp_fd;
    if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, ready))
        return;
    for (int i = 1; i < MAX_REQUESTS_PER_PASS && !restart_requested && plat_readable(fd); i++)
        svc_getreq_common(fd);
}

// One select for requests, replies and the due time of the first pending entry.
void my_svc_run()
{
    restart_requested = 0;
    while (!restart_requested) {
        time_t now = plat_now();
        time_t due = notify_next_due();
        while (due >= 0 && due <= now) {
            // Without a socket the entries stay due; wait a second before
            // trying again so requests are still served.
            if (!send_due_entries())
                break;
            now = plat_now();
            due = notify_next_due();
        }
        time_t summary = refusal_summary_due();
        if (summary >= 0 && summary <= now) {
            write_refusal_summaries();
            summary = refusal_summary_due();
        }
        fd_set readfds = svc_fdset;
        if (exit_signal_fd >= 0)
            FD_SET(exit_signal_fd, &readfds);
        int watch_fd = host_cache_watch_fd();
        if (watch_fd >= 0 && watch_fd < FD_SETSIZE)
            FD_SET(watch_fd, &readfds);
        struct timeval limit = {0, 0};
        struct timeval *wait = nullptr;
        if (due >= 0) {
            time_t left = due - now;
            // Only entries kept due by a missing socket leave this at 0 or below.
            if (left <= 0)
                left = 1;
            limit.tv_sec = left;
            limit.tv_usec = 0;
            wait = &limit;
            if (log_debug_enabled())
                log_line(LOG_DEBUG, "Waiting for reply... (timeo %d)", static_cast<int>(left));
        } else if (log_debug_enabled()) {
            log_line(LOG_DEBUG, "Waiting for client connections.");
        }
        if (summary >= 0) {
            // A count of suppressed refusals is written when its time comes.
            time_t left = summary > now ? summary - now : 1;
            if (!wait || left < limit.tv_sec) {
                limit.tv_sec = left;
                limit.tv_usec = 0;
                wait = &limit;
            }
        }
        // Name lookups in progress: their sockets and their time-outs.
        fd_set writefds;
        FD_ZERO(&writefds);
        // Held stream requests waiting for names are looked at every second.
        if (nsm_calls_held() && (!wait || limit.tv_sec > 1)) {
            limit.tv_sec = 1;
            limit.tv_usec = 0;
            wait = &limit;
        }
        int has_limit = wait != nullptr;
        if (host_cache_fds(&readfds, &writefds, &limit, &has_limit) >= 0 || has_limit)
            wait = has_limit ? &limit : nullptr;
        int n = select(FD_SETSIZE, &readfds, &writefds, nullptr, wait);
        if (n < 0) {
            if (errno == EINTR || errno == ENETUNREACH || errno == ECONNREFUSED || errno == EHOSTUNREACH)
                continue;
            log_line(LOG_WARNING, "my_svc_run() - select: %m");
            return;
        }
        // Answers of the resolver (or their deadlines) release waiting replies.
        host_cache_serve(&readfds, &writefds);
        nsm_serve_held();
        if (n == 0)
            continue;
        check_exit_signal(&readfds);
        // A change of the resolver's files is taken before the requests
        // that arrived with it.
        if (watch_fd >= 0 && watch_fd < FD_SETSIZE && FD_ISSET(watch_fd, &readfds)) {
            host_cache_files_changed();
            FD_CLR(watch_fd, &readfds);
        }
        int consumed = handle_reply(&readfds);
        if (n != consumed)
            svc_getreqset(&readfds);
        read_more_datagrams(&readfds);
        // The changes of this pass reach stable storage before their replies go.
        nsm_end_of_pass();
    }
}

// One start cycle of the daemon.
void run_cycle()
{
    pmap_unset(SM_PROG, SM_VERS);
    bump_state();
    migrate_monitor_files();
    load_pending_notifies();
    cycle_count++;
    register_services(SM_PROG, nsm_checked_dispatch);
    my_svc_run();
}
