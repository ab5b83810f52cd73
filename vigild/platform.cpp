// The real platform: thin calls into the system library.
#include "platform.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cerrno>
#include <string>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <net/if.h>
#include <rpc/rpc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Reads the time of day.
time_t plat_now()
{
    return time(nullptr);
}

// Splits a time into local calendar fields.
void plat_localtime(time_t t, struct tm *out)
{
    localtime_r(&t, out);
}

// Returns the process id.
int plat_getpid()
{
    return static_cast<int>(getpid());
}

// Reads the host name.
int plat_gethostname(char *buf, size_t size)
{
    return gethostname(buf, size);
}

// Looks a host up by name.
const struct hostent *plat_host_by_name(const char *name)
{
    return gethostbyname(name);
}

// The asynchronous resolver: one channel for the life of the process.
static ares_channel lookup_channel;
static bool lookup_ready;

// A lookup in progress: what to call, and the name (or the address) for a
// restart. host_done, when set, gets the whole answer instead of done.
struct lookup_job {
    std::string name;
    void (*done)(void *arg, int found);
    void *arg;
    void (*host_done)(void *arg, const struct hostent *h);
    bool by_addr;
    struct in_addr addr;
};

static void start_on_channel(lookup_job *job);

// The channel, made on first use: each server tried twice, a second first.
static bool lookup_channel_ready()
{
    if (lookup_ready)
        return true;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        return false;
    struct ares_options opts;
    memset(&opts, 0, sizeof opts);
    opts.timeout = 1000;
    opts.tries = 2;
    char lookups[] = "fb";
    opts.lookups = lookups;
    if (ares_init_options(&lookup_channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
        ARES_SUCCESS)
        return false;
    lookup_ready = true;
    return true;
}

// The answer of one lookup; a channel torn down for new files starts it again.
static void lookup_answered(void *arg, int status, int, struct hostent *h)
{
    auto *job = static_cast<lookup_job *>(arg);
    if (status == ARES_EDESTRUCTION && lookup_channel_ready()) {
        start_on_channel(job);
        return;
    }
    if (job->host_done)
        job->host_done(job->arg, status == ARES_SUCCESS ? h : nullptr);
    else
        job->done(job->arg, status == ARES_SUCCESS ? 1 : 0);
    delete job;
}

// Hands a job to the channel.
static void start_on_channel(lookup_job *job)
{
    if (job->by_addr)
        ares_gethostbyaddr(lookup_channel, &job->addr, sizeof job->addr, AF_INET, lookup_answered, job);
    else
        ares_gethostbyname(lookup_channel, job->name.c_str(), AF_INET, lookup_answered, job);
}

// Starts one lookup.
int plat_lookup_start(const char *name, void (*done)(void *arg, int found), void *arg)
{
    if (!lookup_channel_ready())
        return 0;
    start_on_channel(new lookup_job{name, done, arg, nullptr, false, {}});
    return 1;
}

// Starts one lookup that hands over the whole answer.
int plat_lookup_host_start(const char *name, const struct in_addr *addr,
                           void (*done)(void *arg, const struct hostent *h), void *arg)
{
    if (!lookup_channel_ready())
        return 0;
    auto *job = new lookup_job{name ? name : "", nullptr, arg, done, addr != nullptr, {}};
    if (addr)
        job->addr = *addr;
    start_on_channel(job);
    return 1;
}

// The channel's descriptors and its next time-out.
int plat_lookup_fds(fd_set *read, fd_set *write, struct timeval *limit, int *has_limit)
{
    if (!lookup_ready)
        return -1;
    int nfds = ares_fds(lookup_channel, read, write);
    struct timeval tv;
    struct timeval *t = ares_timeout(lookup_channel, *has_limit ? limit : nullptr, &tv);
    if (t) {
        *limit = *t;
        *has_limit = 1;
    }
    return nfds - 1;
}

// Whatever the channel has to do now.
void plat_lookup_process(fd_set *read, fd_set *write)
{
    if (lookup_ready)
        ares_process(lookup_channel, read, write);
}

// One select.
void plat_wait_fds(int top, fd_set *read, fd_set *write, struct timeval *limit)
{
    if (select(top + 1, read, write, nullptr, limit) <= 0) {
        FD_ZERO(read);
        FD_ZERO(write);
    }
}

// A fresh channel on the new files; the old one's lookups move over.
void plat_lookup_reconfigure()
{
    if (!lookup_ready)
        return;
    ares_channel old = lookup_channel;
    lookup_ready = false;
    if (!lookup_channel_ready()) {
        lookup_channel = old;
        lookup_ready = true;
        return;
    }
    // Its lookups answer ARES_EDESTRUCTION and start again on the new one.
    ares_destroy(old);
}

// Looks a host up by IPv4 address.
const struct hostent *plat_host_by_addr(const void *addr, int len)
{
    return gethostbyaddr(addr, static_cast<socklen_t>(len), AF_INET);
}

// Looks an RPC program number up in the RPC program database.
int plat_rpc_program_name(unsigned long prog, char *buf, size_t size)
{
    struct rpcent *rpc = getrpcbynumber(static_cast<int>(prog));
    if (!rpc || !rpc->r_name)
        return 0;
    snprintf(buf, size, "%s", rpc->r_name);
    return 1;
}

// Opens the system log for this daemon.
void plat_log_open(const char *ident)
{
    openlog(ident, LOG_PID, LOG_LOCAL5);
}

// Writes one line to the system log, never interpreting the text as a format.
void plat_log_write(int level, const char *text)
{
    syslog(level, "%s", text);
}

// Walks the kernel's interface list (SIOCGIFCONF) and reports the address
// of every IPv4 interface whose "up" flag is set.
int plat_scan_up_addrs(int (*add)(uint32_t addr))
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return 0;
    }
    alignas(struct ifreq) char buf[8192];
    struct ifconf ifc;
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
        perror("SIOCGIFCONF");
        close(sock);
        return 0;
    }
    size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; i++) {
        struct ifreq *rec = &ifc.ifc_req[i];
        if (rec->ifr_addr.sa_family != AF_INET)
            continue;
        struct ifreq req;
        memset(&req, 0, sizeof req);
        memcpy(req.ifr_name, rec->ifr_name, sizeof req.ifr_name);
        if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
            perror("SIOCGIFFLAGS");
            continue;
        }
        if (!(req.ifr_flags & IFF_UP))
            continue;
        if (ioctl(sock, SIOCGIFADDR, &req) < 0) {
            perror("SIOCGIFADDR");
            continue;
        }
        struct sockaddr_in sin;
        memcpy(&sin, &req.ifr_addr, sizeof sin);
        if (!add(sin.sin_addr.s_addr))
            break;
    }
    close(sock);
    return 1;
}

// Opens an IPv4 UDP socket.
int plat_udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

// Binds to a reserved port chosen by the RPC library.
int plat_bind_reserved(int fd)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    return bindresvport(fd, &sin);
}

// Binds to a fixed port on any address.
int plat_bind_port(int fd, int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
}

// A socket on a fixed port; a listening port of an earlier cycle may still
// have connections in TIME_WAIT, hence the reuse for stream sockets.
int plat_bound_socket(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (plat_bind_port(fd, port) < 0 || (type == SOCK_STREAM && listen(fd, SOMAXCONN) < 0)) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Non-blocking reads.
int plat_set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

// A poll that does not wait.
int plat_readable(int fd)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
}

// Sends one datagram to an IPv4 address.
long plat_sendto(int fd, const void *buf, size_t len, const struct sockaddr_in *to)
{
    return sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
}

// Receives one datagram with its IPv4 source address.
long plat_recvfrom(int fd, void *buf, size_t len, struct sockaddr_in *from)
{
    socklen_t fromlen = sizeof *from;
    memset(from, 0, sizeof *from);
    return recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(from), &fromlen);
}

// Drops the system log connection (its descriptor may have been closed).
void plat_log_close()
{
    closelog();
}

// A large receive buffer lets a burst of replies wait until the loop reads
// them; SO_RCVBUFFORCE passes the system's limit when the process may.
int plat_prepare_receiver(int fd, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

// The stamp of an open file or of a path (fd -1); exists 0 when missing.
static void stamp_of(int fd, const char *path, file_stamp *out, unsigned long *links)
{
    memset(out, 0, sizeof *out);
    *links = 0;
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) < 0)
        return;
    out->exists = 1;
    out->dev = static_cast<unsigned long>(st.st_dev);
    out->ino = static_cast<unsigned long>(st.st_ino);
    out->size = static_cast<long long>(st.st_size);
    out->mtime_sec = static_cast<long long>(st.st_mtim.tv_sec);
    out->mtime_nsec = st.st_mtim.tv_nsec;
    *links = static_cast<unsigned long>(st.st_nlink);
}

// True when both stamps describe the same version of a file.
static bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// Looks at the open copy first; when it has no name left (or there is
// none), at the path, opening the file found there for the next look.
int plat_file_changed(watched_file *w)
{
    file_stamp now;
    unsigned long links = 0;
    if (w->fd >= 0) {
        stamp_of(w->fd, nullptr, &now, &links);
        if (now.exists && links > 0) {
            bool same = same_stamp(now, w->stamp);
            w->stamp = now;
            return same ? 0 : 1;
        }
        close(w->fd);
        w->fd = -1;
    }
    stamp_of(-1, w->path, &now, &links);
    bool same = same_stamp(now, w->stamp);
    w->stamp = now;
    if (now.exists)
        w->fd = open(w->path, O_RDONLY | O_CLOEXEC);
    return same ? 0 : 1;
}

// What is watched of one file: its content and name, and its directory
// for a file that is created, replaced or removed under that name. 0 when
// a change could go unseen: a directory that cannot be watched, or a file
// that is there (or a symbolic link to a file that is not there yet) but
// cannot be watched.
static int add_file_watches(int fd, const char *const *paths, int count)
{
    const uint32_t file_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
    const uint32_t dir_events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    int ok = 1;
    for (int i = 0; i < count; i++) {
        if (inotify_add_watch(fd, paths[i], file_events) < 0) {
            // A missing file is seen through its directory when it appears;
            // a link to a missing file is not (its target lies elsewhere).
            struct stat st;
            if (errno != ENOENT || lstat(paths[i], &st) == 0)
                ok = 0;
        }
        std::string dir(paths[i], strrchr(paths[i], '/') - paths[i]);
        if (inotify_add_watch(fd, dir.empty() ? "/" : dir.c_str(), dir_events) < 0)
            ok = 0;
    }
    return ok;
}

// An inotify descriptor, non-blocking, watching the files and their
// directories; none when something could not be watched.
int plat_watch_files(const char *const *paths, int count)
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!add_file_watches(fd, paths, count)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Events on a file itself always count; events on a directory only when
// they name one of the files.
int plat_watch_read(int fd, const char *const *paths, int count)
{
    alignas(struct inotify_event) char buf[4096];
    bool hit = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(p);
            if (ev->len == 0) {
                hit = true;
            } else {
                for (int i = 0; i < count; i++)
                    hit |= strcmp(ev->name, strrchr(paths[i], '/') + 1) == 0;
            }
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    if (hit && !add_file_watches(fd, paths, count))
        return -1;
    return hit ? 1 : 0;
}

// Closes a descriptor.
void plat_close(int fd)
{
    close(fd);
}

// Flushes a file or directory to stable storage.
int plat_fsync(int fd)
{
    return fsync(fd);
}

