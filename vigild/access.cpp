// The access decision for every NSM request.
#include "access.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <syslog.h>
#include <tcpd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "callernames.h"
#include "hostcache.h"
#include "log.h"
#include "platform.h"
#include "refusals.h"

// Severities the access-control library takes from its user.
int allow_severity = LOG_INFO;
int deny_severity = LOG_WARNING;

// Copies the transport's remote address when it is IPv4.
int caller_of(SVCXPRT *transport, struct sockaddr_in *out)
{
    memset(out, 0, sizeof *out);
    const struct netbuf *nb = svc_getrpccaller(transport);
    if (!nb || !nb->buf || nb->len < sizeof(struct sockaddr_in))
        return 0;
    memcpy(out, nb->buf, sizeof *out);
    return out->sin_family == AF_INET;
}

// Local callers pass; others need the rule files.
int check_caller(const char *daemon, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog)
{
    if (caller_is_local(addr))
        return 1;
    if (client_allowed(daemon, addr))
        return 1;
    note_refusal(deny_severity, addr, proc, prog, ": request from unauthorized host");
    return 0;
}

// By address, then by the names callernames confirmed; CALLER_PENDING
// while they are looked up.
static int client_allowed_nowait(const char *daemon, const struct sockaddr_in *addr);

// Local callers pass; others need the rule files, and names without waiting.
int check_caller_nowait(const char *daemon, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog)
{
    if (caller_is_local(addr))
        return 1;
    int verdict = client_allowed_nowait(daemon, addr);
    if (verdict != 0)
        return verdict;
    note_refusal(deny_severity, addr, proc, prog, ": request from unauthorized host");
    return 0;
}

// Asks the rule files about one client address text.
static int rules_allow(const char *daemon, const char *client)
{
    char empty_name[] = "";
    char empty_user[] = "";
    return hosts_ctl(const_cast<char *>(daemon), empty_name, const_cast<char *>(client), empty_user) != 0;
}

// The rules by address, then by each confirmed name in turn.
static int client_allowed_nowait(const char *daemon, const struct sockaddr_in *addr)
{
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    if (rules_allow(daemon, dotted))
        return 1;
    host_cache_check_files();
    std::vector<std::string> names;
    if (!caller_names(addr->sin_addr.s_addr, &names))
        return CALLER_PENDING;
    for (const std::string &n : names) {
        if (rules_allow(daemon, n.c_str()))
            return 1;
    }
    return 0;
}

// By address, then by the forward-confirmed name and its aliases.
int client_allowed(const char *daemon, const struct sockaddr_in *addr)
{
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    if (rules_allow(daemon, dotted))
        return 1;
    const struct hostent *hp = plat_host_by_addr(&addr->sin_addr, 4);
    if (!hp || !hp->h_name)
        return 0;
    char *name = checked_strdup(hp->h_name);
    hp = plat_host_by_name(name);
    free(name);
    if (!hp)
        return 0;
    bool confirmed = false;
    size_t len = hp->h_length > 0 ? static_cast<size_t>(hp->h_length) : 0;
    if (len > sizeof addr->sin_addr)
        len = sizeof addr->sin_addr;
    for (int i = 0; len && hp->h_addr_list[i] && !confirmed; i++)
        confirmed = memcmp(hp->h_addr_list[i], &addr->sin_addr, len) == 0;
    if (!confirmed)
        return 0;
    if (hp->h_name && rules_allow(daemon, hp->h_name))
        return 1;
    for (int i = 0; hp->h_aliases && hp->h_aliases[i]; i++) {
        if (rules_allow(daemon, hp->h_aliases[i]))
            return 1;
    }
    return 0;
}
