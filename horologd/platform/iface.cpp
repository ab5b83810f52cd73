// The interface seam, through the interface configuration requests of the
// socket layer.
#include "iface.h"

#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>

// Bytes asked for the configuration list: room for 256 records of 32 bytes.
static constexpr int IFCONF_BUFFER_SIZE = 8192;

int iface_list(int fd, iface_record *out, int max)
{
    // The records are read in place through an ifreq pointer, so the byte buffer needs that type's
    // alignment.
    alignas(ifreq) char buf[IFCONF_BUFFER_SIZE];
    ifconf conf{};
    conf.ifc_len = sizeof buf;
    conf.ifc_buf = buf;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0)
        return -1;
    int n = 0;
    // The kernel has rewritten ifc_len to the bytes it filled: with 40-byte records, 80 bytes make
    // 2 records.
    int records = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < records && n < max; i++) {
        const ifreq *r = reinterpret_cast<const ifreq *>(buf) + i;
        iface_record *o = &out[n++];
        // Clearing first leaves addr 0 for a record of another family.
        std::memset(o, 0, sizeof *o);
        std::memcpy(o->name, r->ifr_name, IFNAMSIZ);
        o->name[IFNAMSIZ - 1] = '\0';
        o->family = r->ifr_addr.sa_family;
        if (o->family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, &r->ifr_addr, sizeof sin);
            o->addr = sin.sin_addr.s_addr;
        }
    }
    return n;
}

// Runs one per-interface request and returns the IPv4 address it yields.
static int query_addr(int fd, const char *name, unsigned long request, in_addr_t *addr)
{
    ifreq r{};
    // The zeroed struct and the bound of IFNAMSIZ - 1 keep the name terminated; a longer name is
    // cut short, not refused.
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, request, &r) < 0)
        return -1;
    sockaddr_in sin;
    // Netmask, broadcast and peer address share one union with ifr_addr, so this read serves all
    // three requests.
    std::memcpy(&sin, &r.ifr_addr, sizeof sin);
    *addr = sin.sin_addr.s_addr;
    return 0;
}

// Widened through unsigned short, flag bit 15 stays positive: 0x8000 gives 32768, not -32768.
int iface_flags(int fd, const char *name, int *flags)
{
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &r) < 0)
        return -1;
    *flags = static_cast<unsigned short>(r.ifr_flags);
    return 0;
}

int iface_netmask(int fd, const char *name, in_addr_t *mask)
{
    return query_addr(fd, name, SIOCGIFNETMASK, mask);
}

int iface_broadaddr(int fd, const char *name, in_addr_t *addr)
{
    return query_addr(fd, name, SIOCGIFBRDADDR, addr);
}

int iface_destaddr(int fd, const char *name, in_addr_t *addr)
{
    return query_addr(fd, name, SIOCGIFDSTADDR, addr);
}
