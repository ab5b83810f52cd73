// from_local: the table of this host's interface addresses, built once.
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "access.h"
#include "platform.h"

static uint32_t *local_addrs;
static int local_count;
static int local_capacity;

// Doubles the table (1 entry for an empty one); 0 when memory runs out.
static int grow_local_table()
{
    int capacity = local_capacity ? 2 * local_capacity : 1;
    auto *table = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * static_cast<size_t>(capacity)));
    if (!table) {
        perror("portmap: out of memory");
        return 0;
    }
    if (local_count)
        memcpy(table, local_addrs, sizeof(uint32_t) * static_cast<size_t>(local_count));
    free(local_addrs);
    local_addrs = table;
    local_capacity = capacity;
    return 1;
}

// Appends one address; 0 stops the scan when the table cannot grow.
static int add_local_addr(uint32_t addr)
{
    if (local_count == local_capacity && !grow_local_table())
        return 0;
    local_addrs[local_count++] = addr;
    return 1;
}

// Fills the table with the addresses of the interfaces that are up.
static int scan_local_interfaces()
{
    local_count = 0;
    plat_scan_up_addrs(add_local_addr);
    return local_count;
}

// Looks the caller's address up in the table, building it on first use.
int caller_is_local(const struct sockaddr_in *addr)
{
    if (local_count == 0 && scan_local_interfaces() == 0)
        plat_log_write(LOG_ERR, "cannot find any active local network interfaces");
    for (int i = 0; i < local_count; i++) {
        if (local_addrs[i] == addr->sin_addr.s_addr)
            return 1;
    }
    return 0;
}
