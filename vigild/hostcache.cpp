// The SM_STAT lookup cache, checked against the resolver's files.
#include "hostcache.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "callernames.h"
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
    if (changed) {
        answers.clear();
        caller_names_clear();
        host_answers_clear();
        plat_lookup_reconfigure();
    }
}

// Someone waiting for the answer of a lookup.
struct lookup_waiter {
    void (*done)(void *ctx, bool known);
    void *ctx;
};

// A lookup in progress: its deadline and who waits for it.
struct lookup_state {
    time_t deadline;
    std::vector<lookup_waiter> waiters;
};

static std::unordered_map<std::string, lookup_state> lookups;

// Callers waiting for lookups, all names together.
static int waiter_count;

// Keeps an answer.
static void keep_answer(const std::string &name, bool known)
{
    if (answers.size() >= HOST_CACHE_SIZE)
        answers.clear();
    answers[name] = known;
}

// Tells everyone waiting for name.
static void answer_waiters(const std::string &name, bool known)
{
    auto it = lookups.find(name);
    if (it == lookups.end())
        return;
    std::vector<lookup_waiter> waiters = std::move(it->second.waiters);
    lookups.erase(it);
    waiter_count -= static_cast<int>(waiters.size());
    for (const lookup_waiter &w : waiters)
        w.done(w.ctx, known);
}

// The resolver's answer. One that comes after its deadline is still kept.
static void lookup_done(void *arg, int found)
{
    auto *name = static_cast<std::string *>(arg);
    keep_answer(*name, found != 0);
    answer_waiters(*name, found != 0);
    delete name;
}

// A kept answer, after looking for changes of the resolver's files.
static bool kept_answer(const char *name, bool *known)
{
    if (parse_dotted_quad(name, nullptr)) {
        *known = true;
        return true;
    }
    host_cache_check_files();
    auto it = answers.find(name);
    if (it == answers.end())
        return false;
    *known = it->second;
    return true;
}

// Starts watching the files at the first call; then reads what the watch
// reports, or looks at the files where they cannot be watched.
void host_cache_check_files()
{
    if (watch_fd == -2)
        watch_fd = plat_watch_files(RESOLVER_PATHS, RESOLVER_PATH_COUNT);
    // The events are read here too, not only by the service loop: a change
    // made after the loop's select (and before this request arrived) is
    // then already queued, so no kept answer outlives an edit.
    if (watch_fd >= 0)
        host_cache_files_changed();
    else
        check_resolver_files();
}

// A kept answer, or a lookup shared with everyone asking the same name;
// with capped, -1 when LOOKUP_WAITERS_MAX callers wait already.
static int known_or_wait(const char *name, bool *known, void (*done)(void *ctx, bool known), void *ctx,
                         bool capped)
{
    if (kept_answer(name, known))
        return 1;
    if (capped && waiter_count >= LOOKUP_WAITERS_MAX)
        return -1;
    auto it = lookups.find(name);
    if (it == lookups.end()) {
        lookups.emplace(name, lookup_state{plat_now() + LOOKUP_DEADLINE, {}});
        auto *arg = new std::string(name);
        if (!plat_lookup_start(name, lookup_done, arg)) {
            // No resolver to be had: the system's lookup, as it blocks.
            delete arg;
            lookups.erase(name);
            *known = plat_host_by_name(name) != nullptr;
            keep_answer(name, *known);
            return 1;
        }
        it = lookups.find(name);
        if (it == lookups.end()) {
            // Answered at once, from the hosts file.
            *known = answers[name];
            return 1;
        }
    }
    it->second.waiters.push_back({done, ctx});
    waiter_count++;
    return 0;
}

// The answer for name without waiting, under the bound of waiting callers.
int host_known_async(const char *name, bool *known, void (*done)(void *ctx, bool known), void *ctx)
{
    return known_or_wait(name, known, done, ctx, true);
}

// Notes the answer for host_known.
static void note_sync_answer(void *ctx, bool known)
{
    auto *answer = static_cast<int *>(ctx);
    *answer = known ? 1 : 0;
}

// Waits for the answer, serving the resolver only, until the deadline.
bool host_known(const char *name)
{
    bool known;
    int answer = -1;
    if (known_or_wait(name, &known, note_sync_answer, &answer, false))
        return known;
    while (answer < 0) {
        fd_set read, write;
        FD_ZERO(&read);
        FD_ZERO(&write);
        struct timeval limit = {1, 0};
        int has_limit = 1;
        int top = host_cache_fds(&read, &write, &limit, &has_limit);
        plat_wait_fds(top, &read, &write, &limit);
        host_cache_serve(&read, &write);
    }
    return answer == 1;
}

// The resolver's descriptors, and the earliest of its time-outs and the
// lookups' deadlines.
int host_cache_fds(fd_set *read, fd_set *write, struct timeval *limit, int *has_limit)
{
    int top = plat_lookup_fds(read, write, limit, has_limit);
    time_t now = plat_now();
    for (const auto &l : lookups) {
        time_t left = l.second.deadline > now ? l.second.deadline - now : 0;
        if (!*has_limit || left < limit->tv_sec) {
            limit->tv_sec = left;
            limit->tv_usec = 0;
            *has_limit = 1;
        }
    }
    return top;
}

// Answers, then the lookups whose deadline has passed: as unknown names,
// not kept, so the next request asks again.
void host_cache_serve(fd_set *read, fd_set *write)
{
    plat_lookup_process(read, write);
    time_t now = plat_now();
    std::vector<std::string> late;
    for (const auto &l : lookups) {
        if (l.second.deadline <= now)
            late.push_back(l.first);
    }
    for (const std::string &name : late)
        answer_waiters(name, false);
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
    if (changed) {
        answers.clear();
        caller_names_clear();
        host_answers_clear();
        plat_lookup_reconfigure();
    }
}
