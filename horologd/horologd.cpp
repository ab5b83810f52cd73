// Start-up of the time daemon: options, host name, the TSP socket, the
// random values, the networks to serve, the trusted hosts, detaching and the
// system log; then role selection takes over for good.
#include "horologd.h"

#include "acksend.h"
#include "clock.h"
#include "hosttable.h"
#include "iface.h"
#include "logmsg.h"
#include "measure.h"
#include "names.h"
#include "net.h"
#include "orders.h"
#include "randomness.h"
#include "roles.h"
#include "settings.h"
#include "split.h"
#include "trace.h"
#include "trust.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <unistd.h>


// One -n/-i argument and the network number it resolves to.
struct net_name {
    net_name *next;
    const char *text;
    in_addr_t number;  // network order
};

// The -n/-i arguments in command-line order; by_exclusion is set by -i.
static net_name *named_nets = nullptr;
static net_name **named_nets_end = &named_nets;
static int by_exclusion = 0;

// -t: trace from the start.
static int trace_from_start = 0;

static const char USAGE[] = "horologd: [-dtM] [-i net|-n net] [-F host1 host2 ...]\n";

// Interface records asked for: the 8192-byte request holds at most 256.
static constexpr int MAX_IFACES = 256;

// Appends a -n/-i argument to the named networks.
static void add_net_name(const char *text)
{
    net_name *n = static_cast<net_name *>(std::malloc(sizeof *n));
    if (n == nullptr) {
        std::fputs("malloc failed\n", stderr);
        std::exit(1);
    }
    n->next = nullptr;
    n->text = text;
    n->number = 0;
    *named_nets_end = n;
    named_nets_end = &n->next;
}

// Reads the command line. Returns 0, or 1 after printing why it is wrong.
static int parse_options(int argc, char **argv)
{
    int kind = 0;  // 'n' or 'i' once either was given
    opterr = 0;
    int c;
    // "+": options end at the first word that is not one.
    while ((c = getopt(argc, argv, "+MtdF:G:n:i:")) != -1) {
        switch (c) {
        case 'M': master_capable = 1; break;
        case 't': trace_from_start = 1; break;
        case 'd': foreground = 1; break;
        case 'n':
        case 'i':
            if (kind != 0 && kind != c) {
                std::fputs("horologd: -i and -n make no sense together\n", stderr);
                return 1;
            }
            kind = c;
            by_exclusion = c == 'i';
            add_net_name(optarg);
            break;
        case 'F':
            add_trusted_host(optarg);
            while (optind < argc && argv[optind][0] != '-')
                add_trusted_host(argv[optind++]);
            break;
        case 'G':
            if (trusted_group != nullptr) {
                std::fputs("horologd: only one net group\n", stderr);
                return 1;
            }
            trusted_group = optarg;
            break;
        default: std::fputs(USAGE, stderr); return 1;
        }
    }
    if (optind < argc) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    return 0;
}

// Opens the TSP socket: broadcast permission, bound to the service port on
// every local address. Returns 0, or 1 after the report.
static int open_tsp_socket()
{
    const char *failed = "socket";
    tsp_socket = net_open_tsp(tsp_port, &failed);
    if (tsp_socket >= 0)
        return 0;
    if (errno == EADDRINUSE && std::strcmp(failed, "bind") == 0)
        std::fputs("horologd: time daemon already running\n", stderr);
    else
        std::perror(failed);
    return 1;
}

// Resolves one -n/-i argument to its network number. Returns 0, or 1 after
// the message.
static int resolve_net_name(net_name *n)
{
    uint32_t number;
    if (names_network_by_name(n->text, &number)) {
        n->number = htonl(number);
        return 0;
    }
    in_addr_t parsed = inet_network(n->text);
    if (parsed == INADDR_NONE) {
        std::fprintf(stderr, "horologd: unknown net %s\n", n->text);
        return 1;
    }
    if (names_network_by_number(parsed, &number)) {
        n->number = htonl(number);
        return 0;
    }
    if (parsed == 0) {
        std::fprintf(stderr, "horologd: bad net %s\n", n->text);
        return 1;
    }
    std::fprintf(stderr, "horologd: warning: %s unknown in /etc/networks\n", n->text);
    n->number = htonl(parsed);
    return 0;
}

// Whether some -n/-i argument names this network number.
static int named(in_addr_t net)
{
    for (const net_name *n = named_nets; n != nullptr; n = n->next) {
        if (n->number == net)
            return 1;
    }
    return 0;
}

// Builds net_list from the up broadcast and point-to-point IPv4 interfaces,
// as -n or -i select them. Returns 0, or 1 after the report.
static int discover_nets()
{
    iface_record ifs[MAX_IFACES];
    int count = iface_list(tsp_socket, ifs, MAX_IFACES);
    if (count < 0) {
        std::perror("horologd: get interface configuration");
        return 1;
    }
    net_entry **end = &net_list;
    net_entry *ne = nullptr;
    for (int i = 0; i < count; i++) {
        const iface_record *r = &ifs[i];
        if (r->family != AF_INET)
            continue;
        if (ne == nullptr) {
            ne = static_cast<net_entry *>(std::malloc(sizeof *ne));
            if (ne == nullptr) {
                std::fputs("malloc failed\n", stderr);
                return 1;
            }
        }
        std::memset(ne, 0, sizeof *ne);
        ne->my_addr = r->addr;
        ne->status = NOMASTER;
        int flags;
        if (iface_flags(tsp_socket, r->name, &flags) < 0) {
            std::perror("get interface flags");
            continue;
        }
        if (!(flags & IFF_UP) || !(flags & (IFF_BROADCAST | IFF_POINTOPOINT)))
            continue;
        if (iface_netmask(tsp_socket, r->name, &ne->mask) < 0) {
            std::perror("get netmask");
            continue;
        }
        in_addr_t dest;
        if (flags & IFF_BROADCAST) {
            if (iface_broadaddr(tsp_socket, r->name, &dest) < 0) {
                std::perror("get broadaddr");
                continue;
            }
            ne->net = ne->my_addr & ne->mask;
        } else {
            if (iface_destaddr(tsp_socket, r->name, &dest) < 0) {
                std::perror("get destaddr");
                continue;
            }
            ne->net = dest;
        }
        ne->dest_addr.sin_family = AF_INET;
        ne->dest_addr.sin_addr.s_addr = dest;
        ne->dest_addr.sin_port = tsp_port;
        if (named_nets != nullptr) {
            int listed = named(ne->net);
            if (by_exclusion ? listed : !listed)
                continue;
        }
        *end = ne;
        end = &ne->next;
        ne = nullptr;
    }
    std::free(ne);
    if (net_list == nullptr) {
        std::fputs("horologd: no network usable\n", stderr);
        return 1;
    }
    return 0;
}

int horologd_main(int argc, char **argv)
{
    if (parse_options(argc, argv) != 0)
        return 1;
    if (trusted_group != nullptr || trusted_hosts != nullptr)
        master_capable = 1;

    if (names_hostname(own_hostname, sizeof own_hostname) < 0) {
        std::perror("gethostname");
        return 1;
    }
    init_own_entry(own_hostname);
    if (trusted_hosts != nullptr)
        add_trusted_host(own_hostname);

    if (!names_service_port("horologd", "udp", &tsp_port)) {
        std::fputs("unknown service 'horologd/udp'\n", stderr);
        return 1;
    }
    if (open_tsp_socket() != 0)
        return 1;

    timeval now;
    clock_now(&now);
    srandom(static_cast<unsigned>(now.tv_sec + now.tv_usec));
    next_seq = static_cast<uint16_t>(random() & 0xffff);

    // The log is named before the first slew, which resets a tick that an
    // unfinished slew of an earlier daemon left behind and says so.
    log_open();

    // Slew the millisecond part of the clock onto a multiple of 5.
    long back_ms = (now.tv_usec / 1000) % 5;
    timeval slew = {0, 0};
    if (back_ms != 0) {
        slew.tv_sec = -1;
        slew.tv_usec = 1000000 - back_ms * 1000;
    }
    clock_adjust(&slew);

    for (net_name *n = named_nets; n != nullptr; n = n->next) {
        if (resolve_net_name(n) != 0)
            return 1;
    }
    if (discover_nets() != 0)
        return 1;

    answer_delay_usec = random_between(1, 100000);
    delay2 = random_between(360, 900);

    if (!foreground && daemon(0, 0) < 0) {
        std::perror("daemon");
        return 1;
    }
    if (trace_from_start)
        start_tracing();

    // From here on the network is read by an unprivileged process; the
    // clock changes it asks for are checked and made by this one.
    int keep[2] = {tsp_socket, keep_raw_icmp_socket()};
    if (split_daemon(keep, 2, trace_descriptor()) < 0)
        return 1;
    select_role();
}
