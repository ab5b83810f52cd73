// Monitor files, their durable commit, and their move aside at every start cycle.
#include "monfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unordered_set>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "monitor.h"
#include "platform.h"
#include "samehost.h"
#include "state.h"

std::string sm_dir = "/var/lib/nfs/sm";
std::string sm_bak_dir = "/var/lib/nfs/sm.bak";

// The monitor directory, opened at every start cycle, so that a record
// file is made and removed by its name alone, without walking the path,
// and the directory is synced through it.
static int sm_dir_fd = -1;

// Record files made since the last commit, still open so they can be synced.
struct new_file {
    int fd;
    std::string name;
};
static std::vector<new_file> new_files;

// Set when a name of the monitor directory changed since the last commit.
static bool dir_changed;

// Makes the record file of a host: an empty file, mode 0600 (less umask).
// A name that exists already is opened as before (a file is kept as it is,
// anything else fails as it did).
int create_host_file(const char *host)
{
    const int flags = O_WRONLY | O_CLOEXEC;
    int fd;
    if (sm_dir_fd < 0) {
        // Without the directory open nothing can be synced; the commit fails.
        fd = open((sm_dir + "/" + host).c_str(), flags | O_CREAT | O_SYNC, 0600);
        if (fd < 0)
            return -1;
        close(fd);
        dir_changed = true;
        return 1;
    }
    fd = openat(sm_dir_fd, host, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        new_files.push_back({fd, host});
        dir_changed = true;
        return 1;
    }
    if (errno != EEXIST)
        return -1;
    fd = openat(sm_dir_fd, host, flags, 0600);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Unlinks one host file unless the host is still monitored.
void remove_host_file(const char *directory, const char *host, bool check_monitored)
{
    std::string path = std::string(directory) + "/" + host;
    if (check_monitored && watch_has_host(host)) {
        log_line(LOG_DEBUG, "Not unlinking %s--host still monitored.", path.c_str());
        return;
    }
    bool in_sm_dir = sm_dir_fd >= 0 && directory == sm_dir;
    if ((in_sm_dir ? unlinkat(sm_dir_fd, host, 0) : unlink(path.c_str())) < 0) {
        log_line(LOG_WARNING, "unlink (%s): %s", path.c_str(), strerror(errno));
        return;
    }
    if (directory == sm_dir) {
        dir_changed = true;
        // A file made and removed before its commit needs no sync of its own.
        for (auto it = new_files.begin(); it != new_files.end(); ++it) {
            if (it->name == host) {
                close(it->fd);
                new_files.erase(it);
                break;
            }
        }
    }
    log_line(LOG_DEBUG, "Unlinked %s", path.c_str());
}

// Changes waiting for their commit.
bool host_files_uncommitted()
{
    return dir_changed || !new_files.empty();
}

// The new files first (their inodes), then the names in the directory. What
// a failed sync left unsynced stays waiting, so the next commit syncs it
// again and no later reply takes it for durable.
int commit_host_files()
{
    while (!new_files.empty()) {
        const new_file &f = new_files.front();
        if (plat_fsync(f.fd) < 0) {
            int err = errno;
            log_line(LOG_WARNING, "fsync (%s/%s): %s", sm_dir.c_str(), f.name.c_str(), strerror(err));
            errno = err;
            return -1;
        }
        close(f.fd);
        new_files.erase(new_files.begin());
    }
    if (!dir_changed)
        return 0;
    if (sm_dir_fd < 0) {
        log_line(LOG_WARNING, "fsync (%s): %s", sm_dir.c_str(), strerror(EBADF));
        errno = EBADF;
        return -1;
    }
    if (plat_fsync(sm_dir_fd) < 0) {
        int err = errno;
        log_line(LOG_WARNING, "fsync (%s): %s", sm_dir.c_str(), strerror(err));
        errno = err;
        return -1;
    }
    dir_changed = false;
    return 0;
}

// Syncs a directory by path: a failure to sync is fatal at start-up, since
// nothing may be announced before the files are where the next start looks.
static void sync_directory(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        log_fatal("open (%s): %s", path.c_str(), strerror(errno));
    if (plat_fsync(fd) < 0)
        log_fatal("fsync (%s): %s", path.c_str(), strerror(errno));
    close(fd);
}

// The directory that holds path.
static std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the directory when it is missing or not a directory; true when it made one.
static bool ensure_directory(const char *path)
{
    struct stat st;
    if (stat(path, &st) < 0) {
        if (errno != ENOENT)
            log_fatal("stat (%s): %s", path, strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        return false;
    }
    if (mkdir(path, 0700) < 0)
        log_fatal("mkdir (%s): %s", path, strerror(errno));
    return true;
}

// Moves the files of the last cycle aside. The backup directory is synced
// before the monitor directory, so that a power cut in between leaves a
// name in both places, never in neither.
void migrate_monitor_files()
{
    // Changes of the last cycle: the moves below take them along, so they
    // must be durable first, like the moves themselves.
    if (commit_host_files() < 0)
        log_fatal("fsync (%s): %s", sm_dir.c_str(), strerror(errno));
    bool made = ensure_directory(sm_dir.c_str());
    made |= ensure_directory(sm_bak_dir.c_str());
    if (made) {
        sync_directory(parent_of(sm_dir));
        if (parent_of(sm_bak_dir) != parent_of(sm_dir))
            sync_directory(parent_of(sm_bak_dir));
    }
    if (sm_dir_fd >= 0)
        close(sm_dir_fd);
    sm_dir_fd = open(sm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = opendir(sm_dir.c_str());
    if (!dir)
        log_fatal("opendir (%s): %s", sm_dir.c_str(), strerror(errno));
    bool moved = false;
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        std::string from = sm_dir + "/" + de->d_name;
        std::string to = sm_bak_dir + "/" + de->d_name;
        if (rename(from.c_str(), to.c_str()) < 0)
            log_fatal("rename (%s to %s): %s", sm_dir.c_str(), sm_bak_dir.c_str(), strerror(errno));
        moved = true;
    }
    if (closedir(dir) < 0)
        log_line(LOG_WARNING, "closedir (%s): %s", sm_dir.c_str(), strerror(errno));
    if (moved || made) {
        sync_directory(sm_bak_dir);
        sync_directory(sm_dir);
    }
}

// The names this process has already reported as not being addresses, so
// that each such file is logged once and not at every cycle.
static std::set<std::string> reported_names;

// Whether name is this host: a cheap test for dotted quads against this
// host's own names resolved once per load, the full comparison otherwise.
struct own_names {
    bool have_local;
    host_copy local;
    bool have_localhost;
    host_copy localhost;
};

// Resolves this host's name and "localhost" once for a whole load.
static void own_names_load(own_names *own)
{
    own->have_local = !parse_dotted_quad(local_name, nullptr) && looks_like_hostname(local_name) &&
                      host_lookup(local_name, &own->local);
    own->have_localhost = host_lookup("localhost", &own->localhost);
}

// Releases what own_names_load copied.
static void own_names_free(own_names *own)
{
    if (own->have_local)
        host_copy_free(&own->local);
    if (own->have_localhost)
        host_copy_free(&own->localhost);
}

// same_host(name, local_name) || same_host(name, "localhost"), with the
// lookups of this host's own names made once.
static bool is_own_name(const own_names *own, const char *name, bool quad, uint32_t addr)
{
    if (!quad)
        return same_host(name, local_name) || same_host(name, "localhost");
    if (strcasecmp(name, local_name) == 0 || strcasecmp(name, "localhost") == 0)
        return true;
    uint32_t local_addr;
    if (parse_dotted_quad(local_name, &local_addr) && local_addr == addr)
        return true;
    return (own->have_local && host_copy_matches_quad(&own->local, name, addr)) ||
           (own->have_localhost && host_copy_matches_quad(&own->localhost, name, addr));
}

// Turns every file left in the backup directory into a pending
// notification, once per peer: a peer that already has a notification
// pending (from an earlier cycle) keeps that one, which carries the current
// state number at its next transmission. Only names that are whole dotted
// quads are notified; other files are reported once and left in place.
void load_pending_notifies()
{
    DIR *dir = opendir(sm_bak_dir.c_str());
    if (!dir) {
        int err = errno;
        perror("opendir");
        exit(err);
    }
    std::unordered_set<uint32_t> pending;
    for (watch_entry *e = pending_list; e; e = e->next) {
        uint32_t addr;
        if (e->kind == PENDING_NOTIFY && parse_dotted_quad(e->mon_name, &addr))
            pending.insert(addr);
    }
    own_names own;
    own_names_load(&own);
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        uint32_t addr = 0;
        bool quad = parse_dotted_quad(de->d_name, &addr);
        if (is_own_name(&own, de->d_name, quad, addr)) {
            log_line(LOG_DEBUG, "We're on our own notify list?!?");
            std::string path = sm_bak_dir + "/" + de->d_name;
            if (unlink(path.c_str()) < 0)
                log_line(LOG_WARNING, "unlink(%s): %s", path.c_str(), strerror(errno));
            continue;
        }
        if (!quad) {
            if (reported_names.insert(de->d_name).second)
                log_line(LOG_WARNING, "%s is not an dotted-quad address", de->d_name);
            continue;
        }
        if (!pending.insert(addr).second)
            continue;
        watch_entry *e = entry_new(local_name, de->d_name, -1);
        e->kind = PENDING_NOTIFY;
        e->addr = addr;
        list_push_front(&pending_list, e);
    }
    own_names_free(&own);
    if (closedir(dir) < 0) {
        perror("closedir");
        exit(1);
    }
}
