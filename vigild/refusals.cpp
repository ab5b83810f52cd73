// Refused calls: one line per address and interval, written by few children.
#include "refusals.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace
{

// One address whose refusals are being counted.
struct refusal_source {
    uint32_t addr;  // network byte order
    int used;
    int severity;
    time_t last_logged;  // a line for this address was written then
    time_t last_seen;
    unsigned long suppressed;  // refusals left out since last_logged
};

// What a logging child writes; copied into the child by the fork.
struct connection_note {
    int severity;
    struct sockaddr_in addr;
    unsigned long proc;
    unsigned long prog;
    const char *suffix;  // none: only the count line
    unsigned long suppressed;
};

}  // namespace

static refusal_source sources[REFUSAL_TABLE_SIZE];
static int child_fds[MAX_LOG_CHILDREN] = {-1, -1, -1, -1};

// The child's work: the count line, then the connection line. The slow
// program database lookup and the log writes happen here, not in the daemon.
static void write_connection_note(const void *arg)
{
    const connection_note *n = static_cast<const connection_note *>(arg);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n->addr.sin_addr, dotted, sizeof dotted);
    char text[1024];
    if (n->suppressed) {
        snprintf(text, sizeof text, "%lu more refused calls from %s", n->suppressed, dotted);
        plat_log_write(n->severity, text);
    }
    if (!n->suffix)
        return;
    char prog_text[32] = "";
    if (n->prog != 0 && !plat_rpc_program_name(n->prog, prog_text, sizeof prog_text))
        snprintf(prog_text, sizeof prog_text, "prog (%lu)", n->prog);
    char proc_text[32];
    snprintf(proc_text, sizeof proc_text, "proc (%lu)", n->proc);
    snprintf(text, sizeof text, "connect from %s to %s in %s%s", dotted, proc_text, prog_text, n->suffix);
    plat_log_write(n->severity, text);
}

// A free place for one more logging child, after forgetting those that ended.
static int free_child_slot()
{
    int slot = -1;
    for (int i = 0; i < MAX_LOG_CHILDREN; i++) {
        if (child_fds[i] >= 0 && plat_child_ended(child_fds[i]))
            child_fds[i] = -1;
        if (child_fds[i] < 0 && slot < 0)
            slot = i;
    }
    return slot;
}

// Starts a child for the note when fewer than MAX_LOG_CHILDREN are alive.
static int start_note(const connection_note *note)
{
    int slot = free_child_slot();
    if (slot < 0)
        return 0;
    int fd = plat_run_in_child(write_connection_note, note);
    if (fd < 0)
        return 0;
    child_fds[slot] = fd;
    return 1;
}

// The count line alone of an address, written from a child.
static int start_count_note(const refusal_source &s)
{
    connection_note note{s.severity, {}, 0, 0, nullptr, s.suppressed};
    note.addr.sin_family = AF_INET;
    note.addr.sin_addr.s_addr = s.addr;
    return start_note(&note);
}

// The caller's one connection line, written from a child.
int log_connection(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                   const char *suffix, unsigned long suppressed)
{
    connection_note note{severity, *addr, proc, prog, suffix, suppressed};
    return start_note(&note);
}

// The address's place in the table: its own, a free one, or the one seen
// least recently (whose count, if any, is written first when a child is free).
static refusal_source *source_of(uint32_t addr)
{
    refusal_source *free_place = nullptr;
    refusal_source *oldest = &sources[0];
    for (refusal_source &s : sources) {
        if (s.used && s.addr == addr)
            return &s;
        if (!s.used && !free_place)
            free_place = &s;
        if (s.used && s.last_seen < oldest->last_seen)
            oldest = &s;
    }
    if (free_place)
        return free_place;
    if (oldest->suppressed)
        start_count_note(*oldest);
    oldest->used = 0;
    return oldest;
}

// Logs at most once per interval and address; counts the rest.
void note_refusal(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                  const char *suffix)
{
    time_t now = plat_now();
    refusal_source *s = source_of(addr->sin_addr.s_addr);
    if (!s->used) {
        memset(s, 0, sizeof *s);
        s->used = 1;
        s->addr = addr->sin_addr.s_addr;
        s->last_logged = now - REFUSAL_LOG_INTERVAL;
    }
    s->last_seen = now;
    s->severity = severity;
    if (now - s->last_logged >= REFUSAL_LOG_INTERVAL &&
        log_connection(severity, addr, proc, prog, suffix, s->suppressed)) {
        s->last_logged = now;
        s->suppressed = 0;
        return;
    }
    s->suppressed++;
}

// The earliest end of an interval with refusals left out.
time_t refusal_summary_due()
{
    time_t due = -1;
    for (const refusal_source &s : sources) {
        if (s.used && s.suppressed) {
            time_t t = s.last_logged + REFUSAL_LOG_INTERVAL;
            if (due < 0 || t < due)
                due = t;
        }
    }
    return due;
}

// Count lines for the addresses whose interval is over.
void write_refusal_summaries()
{
    time_t now = plat_now();
    for (refusal_source &s : sources) {
        if (!s.used || !s.suppressed || now - s.last_logged < REFUSAL_LOG_INTERVAL)
            continue;
        if (!start_count_note(s))
            continue;
        s.last_logged = now;
        s.suppressed = 0;
    }
}

// Back to the state at start.
void refusals_reset()
{
    memset(sources, 0, sizeof sources);
    for (int &fd : child_fds)
        fd = -1;
}
