// The real platform: thin calls into the system library.
#include "platform.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <rpc/rpc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

// Reads the time of day.
time_t plat_now()
{
    return time(nullptr);
}

// Splits a time into local calendar fields.
void plat_localtime(time_t t, struct tm *out)
{
    localtime_r(&t, out);
}

// Returns the process id.
int plat_getpid()
{
    return static_cast<int>(getpid());
}

// Reads the host name.
int plat_gethostname(char *buf, size_t size)
{
    return gethostname(buf, size);
}

// Looks a host up by name.
const struct hostent *plat_host_by_name(const char *name)
{
    return gethostbyname(name);
}

// Looks a host up by IPv4 address.
const struct hostent *plat_host_by_addr(const void *addr, int len)
{
    return gethostbyaddr(addr, static_cast<socklen_t>(len), AF_INET);
}

// Looks an RPC program number up in the RPC program database.
int plat_rpc_program_name(unsigned long prog, char *buf, size_t size)
{
    struct rpcent *rpc = getrpcbynumber(static_cast<int>(prog));
    if (!rpc || !rpc->r_name)
        return 0;
    snprintf(buf, size, "%s", rpc->r_name);
    return 1;
}

// Opens the system log for this daemon.
void plat_log_open(const char *ident)
{
    openlog(ident, LOG_PID, LOG_LOCAL5);
}

// Writes one line to the system log, never interpreting the text as a format.
void plat_log_write(int level, const char *text)
{
    syslog(level, "%s", text);
}

// Walks the kernel's interface list (SIOCGIFCONF) and reports the address
// of every IPv4 interface whose "up" flag is set.
int plat_scan_up_addrs(int (*add)(uint32_t addr))
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return 0;
    }
    alignas(struct ifreq) char buf[8192];
    struct ifconf ifc;
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
        perror("SIOCGIFCONF");
        close(sock);
        return 0;
    }
    size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; i++) {
        struct ifreq *rec = &ifc.ifc_req[i];
        if (rec->ifr_addr.sa_family != AF_INET)
            continue;
        struct ifreq req;
        memset(&req, 0, sizeof req);
        memcpy(req.ifr_name, rec->ifr_name, sizeof req.ifr_name);
        if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
            perror("SIOCGIFFLAGS");
            continue;
        }
        if (!(req.ifr_flags & IFF_UP))
            continue;
        if (ioctl(sock, SIOCGIFADDR, &req) < 0) {
            perror("SIOCGIFADDR");
            continue;
        }
        struct sockaddr_in sin;
        memcpy(&sin, &req.ifr_addr, sizeof sin);
        if (!add(sin.sin_addr.s_addr))
            break;
    }
    close(sock);
    return 1;
}

// Opens an IPv4 UDP socket.
int plat_udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

// Binds to a reserved port chosen by the RPC library.
int plat_bind_reserved(int fd)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    return bindresvport(fd, &sin);
}

// Sends one datagram to an IPv4 address.
long plat_sendto(int fd, const void *buf, size_t len, const struct sockaddr_in *to)
{
    return sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
}

// Receives one datagram with its IPv4 source address.
long plat_recvfrom(int fd, void *buf, size_t len, struct sockaddr_in *from)
{
    socklen_t fromlen = sizeof *from;
    memset(from, 0, sizeof *from);
    return recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(from), &fromlen);
}

// Drops the system log connection (its descriptor may have been closed).
void plat_log_close()
{
    closelog();
}
