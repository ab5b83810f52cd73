// State number: read, repair, advance to the next odd value, store; and the
// canonical name of this host, determined once per process.
#include "state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "platform.h"
#include "vigild.h"

uint32_t local_state;
char *local_name;

// Next odd number: old + 1, or old + 2 when old + 1 is even.
uint32_t next_odd_state(uint32_t old)
{
    uint32_t next = old + 1;
    if (next % 2 == 0)
        next = old + 2;
    return next;
}

// Opens, reads, repairs and rewrites the state file.
void advance_state_file(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        log_fatal("open (%s): %s", path, strerror(errno));
    ssize_t got = read(fd, &local_state, sizeof local_state);
    if (got < 0)
        log_fatal("read (%s): %s", path, strerror(errno));
    if (got > 0 && got < static_cast<ssize_t>(sizeof local_state)) {
        log_line(LOG_WARNING, "Error in status file format...correcting.");
        if (close(fd) < 0)
            log_fatal("close (%s): %s", path, strerror(errno));
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            log_fatal("creat (%s): %s", path, strerror(errno));
    }
    local_state = next_odd_state(local_state);
    log_line(LOG_DEBUG, "New state: %u", local_state);
    if (lseek(fd, 0, SEEK_SET) < 0)
        log_fatal("lseek (%s): %s", path, strerror(errno));
    if (write(fd, &local_state, sizeof local_state) != static_cast<ssize_t>(sizeof local_state))
        log_fatal("write (%s): %s", path, strerror(errno));
    if (fsync(fd) < 0)
        log_line(LOG_WARNING, "fsync (%s): %s", path, strerror(errno));
    if (close(fd) < 0)
        log_line(LOG_WARNING, "close (%s): %s", path, strerror(errno));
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
    advance_state_file(STATE_FILE);
    if (cycle_count == 0)
        find_local_name();
}
