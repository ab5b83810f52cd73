// The trusted hosts and the trust check of a message's sender.
#include "trust.h"

#include "logmsg.h"
#include "names.h"
#include "netlist.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

trusted_host *trusted_hosts = nullptr;

void add_trusted_host(const char *name)
{
    trusted_host *t = static_cast<trusted_host *>(std::malloc(sizeof *t));
    if (t == nullptr) {
        log_msg(LOG_ERR, "malloc failed");
        std::exit(1);
    }
    std::memset(t, 0, sizeof *t);
    std::strncpy(t->name, name, TRUSTED_NAME_SIZE - 1);
    t->addr_count = names_host_addresses(name, t->addrs, TRUSTED_ADDRS);
    if (t->addr_count == 0)
        std::fprintf(stderr, "unknown host %s\n", name);
    t->next = trusted_hosts;
    trusted_hosts = t;
}

// Whether two host names are the same ignoring case, as far as a packet
// carries them (TSP_NAME_SIZE - 1 characters).
static int same_name_ignoring_case(const char *a, const char *b)
{
    return strncasecmp(a, b, TSP_NAME_SIZE - 1) == 0;
}

// Whether `from` is one of the addresses a trusted name resolved to.
static int has_address(const trusted_host *t, const sockaddr_in *from)
{
    for (int i = 0; i < t->addr_count; i++) {
        if (t->addrs[i] == from->sin_addr.s_addr)
            return 1;
    }
    return 0;
}

int is_trusted_host(const char *name, const sockaddr_in *from)
{
    if (trusted_hosts == nullptr || !master_capable)
        return 1;
    for (const trusted_host *t = trusted_hosts; t != nullptr; t = t->next) {
        if (t->name[0] == name[0] && same_name_ignoring_case(t->name, name) && has_address(t, from))
            return 1;
    }
    return same_name_ignoring_case(name, own_hostname) && is_own_address(from) ? 1 : 0;
}
