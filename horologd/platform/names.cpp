// The name-service seam: host name, services, networks and hosts databases.
#include "names.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Answers host, service, network and address lookups from the C library's databases, copying
// results out at once since the netdb get calls may reuse static storage. Lookups return 0 for
// failure, but names_hostname returns 0 for success.
int names_hostname(char *buf, size_t size)
{
    if (gethostname(buf, size) < 0)
        return -1;
    // A truncated name may come back unterminated; size must be at least 1 for this index.
    buf[size - 1] = '\0';
    return 0;
}

int names_service_port(const char *name, const char *proto, in_port_t *port)
{
    const servent *s = getservbyname(name, proto);
    if (s == nullptr)
        return 0;
    *port = static_cast<in_port_t>(s->s_port);
    return 1;
}

int names_network_by_name(const char *name, uint32_t *number)
{
    const netent *n = getnetbyname(name);
    if (n == nullptr)
        return 0;
    *number = n->n_net;
    return 1;
}

int names_network_by_number(uint32_t number, uint32_t *found)
{
    const netent *n = getnetbyaddr(number, AF_INET);
    if (n == nullptr)
        return 0;
    *found = n->n_net;
    return 1;
}

int names_host_addresses(const char *name, in_addr_t *out, int max)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from repeating each address for every type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return 0;
    int count = 0;
    for (const addrinfo *a = res; a != nullptr && count < max; a = a->ai_next) {
        if (a->ai_family != AF_INET)
            continue;
        in_addr_t addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
        int seen = 0;
        // Duplicates are skipped and do not count towards max.
        for (int i = 0; i < count; i++)
            seen |= out[i] == addr;
        if (!seen)
            out[count++] = addr;
    }
    freeaddrinfo(res);
    return count;
}
