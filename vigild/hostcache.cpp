// The SM_STAT lookup cache, checked against the resolver's files.
#include "hostcache.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "platform.h"
#include "samehost.h"

static const char *const RESOLVER_FILES[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf"};
constexpr int RESOLVER_FILE_COUNT = sizeof RESOLVER_FILES / sizeof RESOLVER_FILES[0];

static std::unordered_map<std::string, bool> answers;
static file_stamp stamps[RESOLVER_FILE_COUNT];

// True when both stamps describe the same version of a file.
static bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// Reads the stamps of the resolver's files; forgets every answer when one
// of them changed since the last request.
static void check_resolver_files()
{
    bool changed = false;
    for (int i = 0; i < RESOLVER_FILE_COUNT; i++) {
        file_stamp now;
        plat_file_stamp(RESOLVER_FILES[i], &now);
        if (!same_stamp(now, stamps[i])) {
            stamps[i] = now;
            changed = true;
        }
    }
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
    memset(stamps, 0, sizeof stamps);
}
