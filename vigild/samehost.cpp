// Host name comparison through the resolver.
#include "samehost.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>

#include "log.h"
#include "platform.h"

// A private copy of a resolver result.
struct host_copy {
    char *name;
    int addr_len;
    int addr_count;
    unsigned char *addrs;  // addr_count * addr_len bytes
};

// Copies the canonical name and the address list of a lookup result.
static void copy_host(const struct hostent *hp, host_copy *out)
{
    out->name = checked_strdup(hp->h_name ? hp->h_name : "");
    out->addr_len = hp->h_length;
    out->addr_count = 0;
    while (hp->h_addr_list && hp->h_addr_list[out->addr_count])
        out->addr_count++;
    size_t bytes = static_cast<size_t>(out->addr_count) * static_cast<size_t>(out->addr_len);
    out->addrs = static_cast<unsigned char *>(checked_malloc(bytes));
    for (int i = 0; i < out->addr_count; i++)
        memcpy(out->addrs + static_cast<size_t>(i) * out->addr_len, hp->h_addr_list[i], out->addr_len);
}

// Releases a copy.
static void free_host(host_copy *h)
{
    free(h->name);
    free(h->addrs);
}

// Compares by name, then by canonical name, then by any shared IPv4 address.
bool same_host(const char *a, const char *b)
{
    if (strcasecmp(a, b) == 0)
        return true;
    if (!looks_like_hostname(a) || !looks_like_hostname(b))
        return false;
    const struct hostent *hp = plat_host_by_name(a);
    if (!hp)
        return false;
    host_copy ha;
    copy_host(hp, &ha);
    bool same = false;
    hp = plat_host_by_name(b);
    if (hp) {
        if (hp->h_name && strcasecmp(ha.name, hp->h_name) == 0) {
            same = true;
        } else if (ha.addr_len == 4 && hp->h_length == 4) {
            for (int i = 0; !same && i < ha.addr_count; i++)
                for (int j = 0; !same && hp->h_addr_list[j]; j++)
                    same = memcmp(ha.addrs + 4 * i, hp->h_addr_list[j], 4) == 0;
        }
    }
    free_host(&ha);
    return same;
}

// Rejects names that would be patterns or paths.
bool looks_like_hostname(const char *s)
{
    if (s[0] == '\0' || s[0] == '@')
        return false;
    for (const char *p = s; *p; p++) {
        if (*p == '\\') {
            if (p[1])
                p++;
            continue;
        }
        if (*p == '*' || *p == '?' || *p == '[' || *p == '/')
            return false;
    }
    return true;
}
