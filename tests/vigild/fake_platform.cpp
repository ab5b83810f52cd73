// Fake platform seam: deterministic names, time and log for unit tests.
// Each plat_* function stands in for its namesake declared in platform.h.
#include "fake_platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>

#include "platform.h"

// Answers name lookups from a table in memory, moves time by hand and records what the code under
// test sends, syncs and logs. Lookups by name or address search the same table and build their
// answer in one shared result. The two start functions either call back before they return or
// queue the request until the matching fake_finish function runs. Sends and syncs also go into one
// event list, so a test can check their order across both kinds. This state is global and outlives
// a test, so each test must reset what it relies on.
std::vector<fake_log_line> fake_log;
int fake_lookup_count;
std::string fake_hostname = "testhost";

static std::vector<fake_host> hosts;

// Storage of the last lookup result, reused like the resolver's.
static struct hostent result;
static std::string result_name;
static std::vector<std::string> result_aliases;
static std::vector<char *> alias_ptrs;
static std::vector<in_addr> result_addrs;
static std::vector<char *> addr_ptrs;

void fake_set_hosts(const std::vector<fake_host> &table)
{
    // Queued lookups are left alone: one deferred before this call is answered from the new table.
    hosts = table;
    fake_lookup_count = 0;
}

// Fills the shared result from a table entry.
static const struct hostent *fill(const fake_host &h)
{
    result_name = h.name;
    result_aliases = h.aliases;
    // The pointers lead into result_aliases, so they are taken only after that vector has its
    // final contents.
    alias_ptrs.clear();
    for (auto &a : result_aliases)
        alias_ptrs.push_back(a.data());
    alias_ptrs.push_back(nullptr);
    result_addrs.clear();
    for (auto &a : h.addrs) {
        in_addr ia;
        inet_aton(a.c_str(), &ia);
        result_addrs.push_back(ia);
    }
    // A second loop, because push_back may move the elements of result_addrs; pointers taken while
    // it was growing could dangle.
    addr_ptrs.clear();
    for (auto &a : result_addrs)
        addr_ptrs.push_back(reinterpret_cast<char *>(&a));
    addr_ptrs.push_back(nullptr);
    result.h_name = result_name.data();
    result.h_aliases = alias_ptrs.data();
    result.h_addrtype = AF_INET;
    result.h_length = 4;
    result.h_addr_list = addr_ptrs.data();
    return &result;
}

long fake_now = 1000;

time_t plat_now()
{
    return fake_now;
}

void plat_localtime(time_t t, struct tm *out)
{
    // UTC rather than local time keeps the output the same on every machine: 1000 gives 00:16:40
    // on 1 January 1970.
    gmtime_r(&t, out);
}

int plat_getpid()
{
    return 1234;
}

int plat_gethostname(char *buf, size_t size)
{
    snprintf(buf, size, "%s", fake_hostname.c_str());
    return 0;
}

const struct hostent *plat_host_by_name(const char *name)
{
    // Counted before the search, so names that turn out unknown count too.
    fake_lookup_count++;
    for (auto &h : hosts) {
        if (strcasecmp(h.name.c_str(), name) == 0)
            return fill(h);
        for (auto &a : h.aliases)
            if (strcasecmp(a.c_str(), name) == 0)
                return fill(h);
    }
    in_addr ia;
    // Reached only when no table entry matches. The answer keeps the name as given: "10.1" yields
    // h_name "10.1" with the address 10.0.0.1.
    if (inet_aton(name, &ia))
        return fill(fake_host{name, {}, {name}});
    return nullptr;
}

const struct hostent *plat_host_by_addr(const void *addr, int)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, text, sizeof text);
    // Addresses are compared as text, so table entries need the plain dotted-quad form inet_ntop
    // writes; "10.1" would not match 10.0.0.1. The first entry holding the address wins.
    for (auto &h : hosts)
        for (auto &a : h.addrs)
            if (a == text)
                return fill(h);
    return nullptr;
}

void plat_log_open(const char *) {}

void plat_log_close() {}

void plat_log_write(int level, const char *text)
{
    fake_log.push_back({level, text});
}

int plat_scan_up_addrs(int (*add)(uint32_t addr))
{
    add(htonl(INADDR_LOOPBACK));
    return 1;
}

std::vector<fake_datagram> fake_sent;
std::vector<fake_datagram> fake_inbox;

// A descriptor number that select could watch; nothing is opened.
int plat_udp_socket()
{
    return 100;
}

int plat_bind_reserved(int)
{
    return 0;
}

long plat_sendto(int, const void *buf, size_t len, const struct sockaddr_in *to)
{
    auto *p = static_cast<const unsigned char *>(buf);
    fake_sent.push_back({std::vector<unsigned char>(p, p + len), to->sin_addr.s_addr, ntohs(to->sin_port)});
    fake_events.push_back("send " + std::to_string(ntohs(to->sin_port)));
    return static_cast<long>(len);
}

long plat_recvfrom(int, void *buf, size_t len, struct sockaddr_in *from)
{
    if (fake_inbox.empty()) {
        // An empty inbox looks like a non-blocking socket with nothing to read.
        errno = EAGAIN;
        return -1;
    }
    fake_datagram d = fake_inbox.front();
    fake_inbox.erase(fake_inbox.begin());
    // A datagram longer than the buffer is cut to len and the rest is lost, since it has already
    // left the inbox.
    size_t n = d.bytes.size() < len ? d.bytes.size() : len;
    if (n)
        memcpy(buf, d.bytes.data(), n);
    memset(from, 0, sizeof *from);
    from->sin_family = AF_INET;
    from->sin_addr.s_addr = d.addr;
    from->sin_port = htons(d.port);
    return static_cast<long>(n);
}

int plat_rpc_program_name(unsigned long prog, char *buf, size_t size)
{
    if (prog != 100024)
        return 0;
    snprintf(buf, size, "status");
    return 1;
}

int fake_rcvbuf;

int plat_prepare_receiver(int, int bytes)
{
    fake_rcvbuf = bytes;
    return 0;
}

static std::map<std::string, long long> stamps;

void fake_set_stamp(const std::string &path, long long mtime_sec)
{
    stamps[path] = mtime_sec;
}

int plat_file_changed(watched_file *w)
{
    auto it = stamps.find(w->path);
    file_stamp now{};
    if (it != stamps.end()) {
        now.exists = 1;
        now.mtime_sec = it->second;
    }
    bool same = now.exists == w->stamp.exists && now.mtime_sec == w->stamp.mtime_sec;
    // The new stamp is stored on every call, so a change is reported once: after a stamp goes from
    // 50 to 60 the next call returns 1, the one after it 0. A missing file compares as exists 0,
    // time 0.
    w->stamp = now;
    return same ? 0 : 1;
}

int fake_watch_fd = -1;
int fake_watch_events;

int plat_watch_files(const char *const *, int)
{
    return fake_watch_fd;
}

int plat_watch_read(int, const char *const *, int)
{
    int n = fake_watch_events;
    // Events are used up by one read: 3 pending gives 1 and then 0, and a negative count gives -1
    // and then 0.
    fake_watch_events = 0;
    return n < 0 ? -1 : n ? 1 : 0;
}

void plat_close(int) {}

std::vector<std::string> fake_events;
int fake_fsync_errno;

// The path behind a descriptor, as the process's descriptor table names it.
static std::string fd_path(int fd)
{
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // readlink does not terminate the text, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

int plat_fsync(int fd)
{
    // Recorded before the error check, so a failing sync shows up in fake_events as well.
    fake_events.push_back("fsync " + fd_path(fd));
    if (fake_fsync_errno) {
        errno = fake_fsync_errno;
        return -1;
    }
    return 0;
}

int plat_bound_socket(int, int)
{
    return 101;
}

int plat_bind_port(int, int)
{
    return 0;
}

int plat_set_nonblocking(int)
{
    return 0;
}

int plat_readable(int)
{
    return 0;
}

bool fake_defer_lookups;

namespace
{
struct fake_lookup {
    std::string name;
    void (*done)(void *arg, int found);
    void *arg;
};
std::vector<fake_lookup> deferred_lookups;
}  // namespace

int plat_lookup_start(const char *name, void (*done)(void *arg, int found), void *arg)
{
    if (fake_defer_lookups) {
        fake_lookup_count++;
        deferred_lookups.push_back({name, done, arg});
        return 1;
    }
    // The callback runs before this function returns, so the caller must have arg ready by then.
    // The count comes from plat_host_by_name here, while the deferred branch adds its own.
    done(arg, plat_host_by_name(name) != nullptr);
    return 1;
}

int fake_finish_lookups(bool answer)
{
    std::vector<fake_lookup> now;
    // Swapping first lets a callback start another deferred lookup without disturbing this loop;
    // it waits for the next call.
    now.swap(deferred_lookups);
    for (const fake_lookup &l : now) {
        int found = answer && plat_host_by_name(l.name.c_str()) != nullptr;
        // With answer true this cancels the count plat_host_by_name just added, so two deferred
        // lookups still count 2; with answer false they drop to 0.
        fake_lookup_count--;
        l.done(l.arg, found);
    }
    return static_cast<int>(now.size());
}

int plat_lookup_fds(fd_set *, fd_set *, struct timeval *, int *)
{
    return -1;
}

void plat_lookup_process(fd_set *, fd_set *) {}

void plat_lookup_reconfigure() {}

void plat_wait_fds(int, fd_set *read, fd_set *write, struct timeval *limit)
{
    // No real waiting: a limit of 5 seconds adds 5, while no limit or one under a second adds 1,
    // so a loop waiting for a deadline still gets there. The cleared sets report no descriptor
    // ready.
    fake_now += limit && limit->tv_sec > 0 ? limit->tv_sec : 1;
    FD_ZERO(read);
    FD_ZERO(write);
}

bool fake_defer_host_lookups;
int fake_host_lookups_started;

namespace
{
struct fake_host_lookup {
    std::string name;  // empty: by address
    in_addr addr;
    void (*done)(void *arg, const struct hostent *h);
    void *arg;
};
std::vector<fake_host_lookup> deferred_host_lookups;
}  // namespace

int plat_lookup_host_start(const char *name, const struct in_addr *addr,
                           void (*done)(void *arg, const struct hostent *h), void *arg)
{
    fake_host_lookups_started++;
    if (fake_defer_host_lookups) {
        // Name and address are copied, so the caller's storage need not last until the lookup is
        // finished.
        deferred_host_lookups.push_back({name ? name : "", addr ? *addr : in_addr{}, done, arg});
        return 1;
    }
    done(arg, name ? plat_host_by_name(name) : plat_host_by_addr(addr, 4));
    return 1;
}

int fake_finish_host_lookups(bool answer)
{
    std::vector<fake_host_lookup> now;
    now.swap(deferred_host_lookups);
    for (const fake_host_lookup &l : now) {
        const struct hostent *h = nullptr;
        if (answer)
            h = l.name.empty() ? plat_host_by_addr(&l.addr, 4) : plat_host_by_name(l.name.c_str());
        // h points into the shared result, which the next successful lookup overwrites; the
        // callback has to copy what it keeps.
        l.done(l.arg, h);
    }
    return static_cast<int>(now.size());
}
