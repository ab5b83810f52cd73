// Host name comparison through the resolver.
#include "samehost.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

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

namespace
{

// An answer of a lookup made without waiting: found or not, and what.
struct kept_answer {
    bool done;
    time_t at;
    bool found;
    std::string name;
    std::vector<uint32_t> addrs;  // network byte order
};

}  // namespace

static std::unordered_map<std::string, kept_answer> kept_answers;

// The kept answer of name while it is fresh, else none (a stale one is dropped).
static const kept_answer *fresh_answer(const char *name)
{
    auto it = kept_answers.find(name);
    if (it == kept_answers.end() || !it->second.done)
        return nullptr;
    time_t now = plat_now();
    if (now >= it->second.at && now - it->second.at < HOST_ANSWERS_TTL)
        return &it->second;
    kept_answers.erase(it);
    return nullptr;
}

// A kept answer as host_lookup hands it out.
static void copy_of_kept(const kept_answer *k, host_copy *out)
{
    out->name = checked_strdup(k->name.c_str());
    out->addr_count = static_cast<int>(k->addrs.size());
    out->addrs = nullptr;
    if (!k->addrs.empty()) {
        size_t size = sizeof(uint32_t) * k->addrs.size();
        out->addrs = static_cast<uint32_t *>(checked_malloc(size));
        memcpy(out->addrs, k->addrs.data(), size);
    }
}

// The answer of a lookup started by host_lookup_ready.
static void answer_kept(void *arg, const struct hostent *h)
{
    auto *name = static_cast<std::string *>(arg);
    auto it = kept_answers.find(*name);
    if (it != kept_answers.end() && !it->second.done) {
        it->second.done = true;
        it->second.at = plat_now();
        it->second.found = h != nullptr;
        if (h) {
            it->second.name = h->h_name ? h->h_name : "";
            for (int i = 0; h->h_length == 4 && h->h_addr_list && h->h_addr_list[i]; i++) {
                uint32_t a;
                memcpy(&a, h->h_addr_list[i], 4);
                it->second.addrs.push_back(a);
            }
        }
    }
    delete name;
}

// Kept, needing none, or started (or still running).
int host_lookup_ready(const char *name)
{
    if (parse_dotted_quad(name, nullptr) || !looks_like_hostname(name) || fresh_answer(name))
        return 1;
    if (kept_answers.count(name))
        return 0;
    if (kept_answers.size() >= HOST_ANSWERS_SIZE) {
        // Entries of lookups still running stay, so their answers have a place.
        for (auto i = kept_answers.begin(); i != kept_answers.end();)
            i = i->second.done ? kept_answers.erase(i) : std::next(i);
        if (kept_answers.size() >= HOST_ANSWERS_SIZE)
            return 0;
    }
    kept_answers[name] = kept_answer{false, 0, false, {}, {}};
    auto *arg = new std::string(name);
    if (!plat_lookup_host_start(name, nullptr, answer_kept, arg)) {
        delete arg;
        kept_answers.erase(name);
        // No resolver to be had: host_lookup asks the system's, as it blocks.
        return 1;
    }
    return fresh_answer(name) ? 1 : 0;
}

// Forgets the answers; lookups still running keep their places.
void host_answers_clear()
{
    for (auto i = kept_answers.begin(); i != kept_answers.end();)
        i = i->second.done ? kept_answers.erase(i) : std::next(i);
}

// A fresh kept answer, or the resolver's, copied because the next lookup
// reuses its storage.
bool host_lookup(const char *name, host_copy *out)
{
    if (const kept_answer *k = fresh_answer(name)) {
        if (!k->found)
            return false;
        copy_of_kept(k, out);
        return true;
    }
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
