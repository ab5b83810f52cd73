// The list of this host's nets and its own addresses.
#include "netlist.h"

#include <arpa/inet.h>

net_entry *net_list = nullptr;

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
