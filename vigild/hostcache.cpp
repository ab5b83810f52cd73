// The SM_STAT lookup cache, checked against the resolver's files.
#include "hostcache.h"

#include <string>
#include <unordered_map>

#include "platform.h"
#include "samehost.h"

static const char *const RESOLVER_PATHS[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf"};
constexpr int RESOLVER_PATH_COUNT = sizeof RESOLVER_PATHS / sizeof RESOLVER_PATHS[0];

// The watch descriptor; -2 until the first lookup tries to make it.
static int watch_fd = -2;

static watched_file resolver_files[RESOLVER_PATH_COUNT] = {
    {RESOLVER_PATHS[0], -1, {}},
    {RESOLVER_PATHS[1], -1, {}},
    {RESOLVER_PATHS[2], -1, {}},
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
    if (watch_fd == -2)
        watch_fd = plat_watch_files(RESOLVER_PATHS, RESOLVER_PATH_COUNT);
    // The events are read here too, not only by the service loop: a change
    // made after the loop's select (and before this request arrived) is
    // then already queued, so no kept answer outlives an edit.
    if (watch_fd >= 0)
        host_cache_files_changed();
    else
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
    if (watch_fd >= 0)
        plat_close(watch_fd);
    watch_fd = -2;
}

// The descriptor, once made.
int host_cache_watch_fd()
{
    return watch_fd >= 0 ? watch_fd : -1;
}

// A change reported: every answer may be stale. When the files can no
// longer all be watched, their stamps are looked at from now on instead.
void host_cache_files_changed()
{
    if (watch_fd < 0)
        return;
    int changed = plat_watch_read(watch_fd, RESOLVER_PATHS, RESOLVER_PATH_COUNT);
    if (changed < 0) {
        plat_close(watch_fd);
        watch_fd = -1;
        check_resolver_files();
    }
    if (changed)
        answers.clear();
}
