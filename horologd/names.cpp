// The name-service seam: host name, services, networks and hosts databases.
#include "names.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps the system's name lookups so that callers get a plain status and plain values instead of
// library records. The host name call returns -1 on failure, whereas the lookups return 1 when
// found and 0 when not.
int names_hostname(char *buf, size_t size)
{
    if (gethostname(buf, size) < 0)
        return -1;
    // gethostname need not terminate a name it had to cut short.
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

int names_host_known(const char *name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return 0;
    // Only the success counts, so the address list is released unread.
    freeaddrinfo(res);
    return 1;
}
