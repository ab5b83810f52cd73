// The SM_STAT lookup cache, checked against the resolver's files.
#include "hostcache.h"

#include <string>
#include <unordered_map>

#include "platform.h"
#include "samehost.h"

static watched_file resolver_files[] = {
    {"/etc/hosts", -1, {}},
    {"/etc/resolv.conf", -1, {}},
    {"/etc/nsswitch.conf", -1, {}},
};

static std::unordered_map<std::string, bool> answers;

// Forgets every answer when one of the resolver's files changed since the
// last request.
static void check_resolver_files()
{
    bool changed = false;
    for (watched_file &f : resolver_files)
        changed |= plat_file_changed(&f) != 0;
    if (changed)
        answers.clear();
}

// The kept answer, or one lookup whose answer is kept.
bool host_known(const char *name)
{
    if (parse_dotted_quad(name, nullptr))
        return true;
    check_resolver_files();
    auto it = answers.find(name);
    if (it != answers.end())
        return it->second;
    bool known = plat_host_by_name(name) != nullptr;
    if (answers.size() >= HOST_CACHE_SIZE)
        answers.clear();
    answers.emplace(name, known);
    return known;
}

// Empties the cache; the next request looks up again.
void host_cache_clear()
{
    answers.clear();
}
