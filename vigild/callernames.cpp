// Confirmed names of callers, looked up on the asynchronous resolver.
#include "callernames.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <unordered_map>

#include "platform.h"

namespace
{

// What is known of one address: its names once both lookups are done.
struct caller_entry {
    bool done;
    time_t at;
    std::vector<std::string> names;
};

// The state of the lookups of one address, handed through the resolver.
struct caller_lookup {
    uint32_t addr;
};

}  // namespace

static std::unordered_map<uint32_t, caller_entry> callers;

// Stores the outcome of an address's lookups.
static void finish(uint32_t addr, std::vector<std::string> names)
{
    auto it = callers.find(addr);
    if (it == callers.end())
        return;
    it->second.done = true;
    it->second.at = plat_now();
    it->second.names = std::move(names);
}

// The forward lookup of the reverse name: the names count only when its
// addresses include the caller's.
static void forward_answered(void *arg, const struct hostent *h)
{
    auto *l = static_cast<caller_lookup *>(arg);
    std::vector<std::string> names;
    bool confirmed = false;
    if (h && h->h_length == 4 && h->h_addr_list) {
        for (int i = 0; h->h_addr_list[i] && !confirmed; i++)
            confirmed = memcmp(h->h_addr_list[i], &l->addr, 4) == 0;
    }
    if (confirmed) {
        if (h->h_name)
            names.emplace_back(h->h_name);
        for (int i = 0; h->h_aliases && h->h_aliases[i]; i++)
            names.emplace_back(h->h_aliases[i]);
    }
    finish(l->addr, std::move(names));
    delete l;
}

// The reverse lookup: its name is looked up forward.
static void reverse_answered(void *arg, const struct hostent *h)
{
    auto *l = static_cast<caller_lookup *>(arg);
    if (!h || !h->h_name || !plat_lookup_host_start(h->h_name, nullptr, forward_answered, l)) {
        finish(l->addr, {});
        delete l;
    }
}

// Known names, or the lookups started (or still running).
int caller_names(uint32_t addr, std::vector<std::string> *names)
{
    auto it = callers.find(addr);
    if (it != callers.end()) {
        if (!it->second.done)
            return 0;
        if (plat_now() - it->second.at < CALLER_NAMES_TTL && plat_now() >= it->second.at) {
            *names = it->second.names;
            return 1;
        }
        callers.erase(it);
    }
    if (callers.size() >= CALLER_NAMES_SIZE) {
        // Entries of lookups still running stay, so their answers have a place.
        for (auto i = callers.begin(); i != callers.end();)
            i = i->second.done ? callers.erase(i) : std::next(i);
        // As many lookups as that already run: a new caller waits for its
        // retransmission, and a flood of addresses holds no more memory.
        if (callers.size() >= CALLER_NAMES_SIZE)
            return 0;
    }
    callers[addr] = caller_entry{false, 0, {}};
    auto *l = new caller_lookup{addr};
    struct in_addr a;
    a.s_addr = addr;
    if (!plat_lookup_host_start(nullptr, &a, reverse_answered, l)) {
        delete l;
        callers[addr] = caller_entry{true, plat_now(), {}};
    }
    it = callers.find(addr);
    if (!it->second.done)
        return 0;
    *names = it->second.names;
    return 1;
}

// Empty table; lookups still running store into a new entry only if asked again.
void caller_names_clear()
{
    for (auto i = callers.begin(); i != callers.end();)
        i = i->second.done ? callers.erase(i) : std::next(i);
}
