// State number: read, repair, advance to the next odd value, store durably;
// and the canonical name of this host, determined once per process.
#include "state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "nsm.h"
#include "platform.h"

std::string state_path = "/var/lib/nfs/state";
uint32_t local_state;
char *local_name;
uint16_t cycle_count;

// Next odd number: old + 1, or old + 2 when old + 1 is even.
uint32_t next_odd_state(uint32_t old)
{
    uint32_t next = old + 1;
    if (next % 2 == 0)
        next = old + 2;
    return next;
}

// Reads the old file: its number into local_state (as many leading bytes as
// it has) and whatever follows the number into *tail. A missing file reads
// as an empty one.
static void read_state_file(const char *path, std::string *tail)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        log_fatal("open (%s): %s", path, strerror(errno));
    }
    ssize_t got = read(fd, &local_state, sizeof local_state);
    if (got < 0)
        log_fatal("read (%s): %s", path, strerror(errno));
    if (got > 0 && got < static_cast<ssize_t>(sizeof local_state)) {
        log_line(LOG_WARNING, "Error in status file format...correcting.");
    } else if (got == static_cast<ssize_t>(sizeof local_state)) {
        // A longer file keeps what follows its first 4 bytes.
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            tail->append(buf, static_cast<size_t>(n));
        if (n < 0)
            log_fatal("read (%s): %s", path, strerror(errno));
    }
    if (close(fd) < 0)
        log_fatal("close (%s): %s", path, strerror(errno));
}

// The directory that holds path.
static std::string directory_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

// Writes the new number (and the old file's tail) to a new file, syncs it,
// renames it over the old one and syncs the directory.
static void store_state_file(const char *path, const std::string &tail)
{
    std::string fresh = std::string(path) + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        log_fatal("creat (%s): %s", fresh.c_str(), strerror(errno));
    std::string bytes(reinterpret_cast<const char *>(&local_state), sizeof local_state);
    bytes += tail;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        log_fatal("write (%s): %s", fresh.c_str(), strerror(errno));
    if (plat_fsync(fd) < 0)
        log_fatal("fsync (%s): %s", fresh.c_str(), strerror(errno));
    if (close(fd) < 0)
        log_fatal("close (%s): %s", fresh.c_str(), strerror(errno));
    if (rename(fresh.c_str(), path) < 0)
        log_fatal("rename (%s to %s): %s", fresh.c_str(), path, strerror(errno));
    std::string dir = directory_of(path);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        log_fatal("open (%s): %s", dir.c_str(), strerror(errno));
    if (plat_fsync(dfd) < 0)
        log_fatal("fsync (%s): %s", dir.c_str(), strerror(errno));
    close(dfd);
}

// Reads, repairs and replaces the state file.
void advance_state_file(const char *path)
{
    std::string tail;
    read_state_file(path, &tail);
    local_state = next_odd_state(local_state);
    log_line(LOG_DEBUG, "New state: %u", local_state);
    store_state_file(path, tail);
}

// Sets local_name to the canonical name of this host, or its plain host
// name when the resolver does not know it.
static void find_local_name()
{
    char name[SM_MAXSTRLEN + 1];
    if (plat_gethostname(name, sizeof name) < 0)
        log_fatal("gethostname: %s", strerror(errno));
    name[SM_MAXSTRLEN] = '\0';
    const struct hostent *hp = plat_host_by_name(name);
    if (hp && hp->h_name) {
        strncpy(name, hp->h_name, SM_MAXSTRLEN);
        name[SM_MAXSTRLEN] = '\0';
    } else {
        log_line(LOG_WARNING, "gethostbyname error for %s", name);
    }
    local_name = checked_strdup(name);
}

// One cycle's step: the new state number, and the local name the first time.
void bump_state()
{
    advance_state_file(state_path.c_str());
    if (cycle_count == 0)
        find_local_name();
}
