// Monitor files and their move aside at every start cycle.
#include "monfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "monitor.h"
#include "samehost.h"
#include "vigild.h"

// The monitor directory, opened at every start cycle, so that a record
// file is made and removed by its name alone, without walking the path.
static int sm_dir_fd = -1;

// Makes the record file of a host: an empty file, mode 0600 (less umask).
// A name that exists already is opened as before (a file is kept as it is,
// anything else fails as it did).
int create_host_file(const char *host)
{
    const int flags = O_WRONLY | O_CREAT | O_SYNC | O_CLOEXEC;
    int fd;
    if (sm_dir_fd < 0) {
        fd = open((std::string(SM_DIR "/") + host).c_str(), flags, 0600);
    } else {
        if (mknodat(sm_dir_fd, host, S_IFREG | 0600, 0) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
        fd = openat(sm_dir_fd, host, flags, 0600);
    }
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
    bool in_sm_dir = sm_dir_fd >= 0 && strcmp(directory, SM_DIR) == 0;
    if ((in_sm_dir ? unlinkat(sm_dir_fd, host, 0) : unlink(path.c_str())) < 0)
        log_line(LOG_WARNING, "unlink (%s): %s", path.c_str(), strerror(errno));
    else
        log_line(LOG_DEBUG, "Unlinked %s", path.c_str());
}

// Creates the directory when it is missing or not a directory.
static void ensure_directory(const char *path)
{
    struct stat st;
    if (stat(path, &st) < 0) {
        if (errno != ENOENT)
            log_fatal("stat (%s): %s", path, strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        return;
    }
    if (mkdir(path, 0700) < 0)
        log_fatal("mkdir (%s): %s", path, strerror(errno));
}

// Moves the files of the last cycle aside.
void migrate_monitor_files()
{
    ensure_directory(SM_DIR);
    ensure_directory(SM_BAK_DIR);
    if (sm_dir_fd >= 0)
        close(sm_dir_fd);
    sm_dir_fd = open(SM_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = opendir(SM_DIR);
    if (!dir)
        log_fatal("opendir (%s): %s", SM_DIR, strerror(errno));
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        std::string from = std::string(SM_DIR "/") + de->d_name;
        std::string to = std::string(SM_BAK_DIR "/") + de->d_name;
        if (rename(from.c_str(), to.c_str()) < 0)
            log_fatal("rename (%s to %s): %s", SM_DIR, SM_BAK_DIR, strerror(errno));
    }
    if (closedir(dir) < 0)
        log_line(LOG_WARNING, "closedir (%s): %s", SM_DIR, strerror(errno));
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
    DIR *dir = opendir(SM_BAK_DIR);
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
            std::string path = std::string(SM_BAK_DIR "/") + de->d_name;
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
