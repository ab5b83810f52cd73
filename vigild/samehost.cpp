// Host name comparison through the resolver.
#include "samehost.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>

#include "log.h"
#include "platform.h"

// Copies the canonical name and the IPv4 addresses of a lookup result.
void host_copy_of(const struct hostent *hp, host_copy *out)
{
    out->name = checked_strdup(hp->h_name ? hp->h_name : "");
    out->addr_count = 0;
    out->addrs = nullptr;
    if (hp->h_length != 4 || !hp->h_addr_list)
        return;
    int n = 0;
    while (hp->h_addr_list[n])
        n++;
    out->addrs = static_cast<uint32_t *>(checked_malloc(sizeof(uint32_t) * static_cast<size_t>(n)));
    for (int i = 0; i < n; i++)
        memcpy(&out->addrs[i], hp->h_addr_list[i], 4);
    out->addr_count = n;
}

// The resolver's answer, copied because the next lookup reuses its storage.
bool host_lookup(const char *name, host_copy *out)
{
    const struct hostent *hp = plat_host_by_name(name);
    if (!hp)
        return false;
    host_copy_of(hp, out);
    return true;
}

// Releases a copy.
void host_copy_free(host_copy *h)
{
    free(h->name);
    free(h->addrs);
    h->name = nullptr;
    h->addrs = nullptr;
    h->addr_count = 0;
}

// A dotted quad resolves to itself: its text is its canonical name and its
// address its only address.
bool host_copy_matches_quad(const host_copy *h, const char *q, uint32_t addr)
{
    if (strcasecmp(h->name, q) == 0)
        return true;
    for (int i = 0; i < h->addr_count; i++) {
        if (h->addrs[i] == addr)
            return true;
    }
    return false;
}

// Four decimal parts and nothing else.
bool parse_dotted_quad(const char *s, uint32_t *addr)
{
    struct in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1)
        return false;
    if (addr)
        *addr = a.s_addr;
    return true;
}

// Compares by name, then by canonical name, then by any shared IPv4 address.
bool same_host(const char *a, const char *b)
{
    if (strcasecmp(a, b) == 0)
        return true;
    uint32_t qa = 0, qb = 0;
    bool a_quad = parse_dotted_quad(a, &qa);
    bool b_quad = parse_dotted_quad(b, &qb);
    if (a_quad && b_quad)
        return qa == qb;
    if (!looks_like_hostname(a) || !looks_like_hostname(b))
        return false;
    host_copy ha;
    if (a_quad || b_quad) {
        // Only the name that is not an address needs the resolver.
        if (!host_lookup(a_quad ? b : a, &ha))
            return false;
        bool same = a_quad ? host_copy_matches_quad(&ha, a, qa) : host_copy_matches_quad(&ha, b, qb);
        host_copy_free(&ha);
        return same;
    }
    if (!host_lookup(a, &ha))
        return false;
    bool same = false;
    host_copy hb;
    if (host_lookup(b, &hb)) {
        if (strcasecmp(ha.name, hb.name) == 0)
            same = true;
        for (int i = 0; !same && i < ha.addr_count; i++)
            for (int j = 0; !same && j < hb.addr_count; j++)
                same = ha.addrs[i] == hb.addrs[j];
        host_copy_free(&hb);
    }
    host_copy_free(&ha);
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
