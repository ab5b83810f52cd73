// Refused calls: a bounded number of lines per interval, every call counted.
#include "refusals.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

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

}  // namespace

static refusal_source sources[REFUSAL_TABLE_SIZE];

// Lines written in the interval that began at window_start.
static time_t window_start;
static int window_lines;

// Refusals counted for no address of the table, the severity of the last
// of them, and when their line was last written.
static unsigned long others_count;
static int others_severity;
static time_t others_logged;
static bool others_logged_once;

// Names of RPC programs, looked up once each.
static std::map<unsigned long, std::string> program_names;

// The program text of a connection line: empty for 0, the database's name
// or "prog (%lu)".
static const std::string &program_text(unsigned long prog)
{
    auto it = program_names.find(prog);
    if (it != program_names.end())
        return it->second;
    char text[32] = "";
    if (prog != 0 && !plat_rpc_program_name(prog, text, sizeof text))
        snprintf(text, sizeof text, "prog (%lu)", prog);
    return program_names.emplace(prog, text).first->second;
}

// Lines still allowed in the current interval.
static int budget_left(time_t now)
{
    if (now - window_start >= REFUSAL_LOG_INTERVAL || now < window_start) {
        window_start = now;
        window_lines = 0;
    }
    return REFUSAL_LINE_BUDGET - window_lines;
}

// Writes one line and charges it to the interval.
static void write_line(int severity, const char *text)
{
    window_lines++;
    plat_log_write(severity, text);
}

// The count line of one address.
static void write_count(const refusal_source &s)
{
    char dotted[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = s.addr;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    char text[128];
    snprintf(text, sizeof text, "%lu more refused calls from %s", s.suppressed, dotted);
    write_line(s.severity, text);
}

// The caller's connection line.
void log_connection(int severity, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog,
                    const char *suffix)
{
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    char proc_text[32];
    snprintf(proc_text, sizeof proc_text, "proc (%lu)", proc);
    char text[1024];
    snprintf(text, sizeof text, "connect from %s to %s in %s%s", dotted, proc_text, program_text(prog).c_str(),
             suffix);
    write_line(severity, text);
}

// Moves the calls counted for an address to the count of other addresses.
static void fold_into_others(refusal_source *s)
{
    if (!s->suppressed)
        return;
    others_count += s->suppressed;
    others_severity = s->severity;
    s->suppressed = 0;
}

// The address's place in the table: its own, a free one, or the one seen
// least recently, whose count goes to the other addresses.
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
    fold_into_others(oldest);
    oldest->used = 0;
    return oldest;
}

// Logs at most once per interval and address while the budget lasts; counts the rest.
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
    // The one line for the other addresses is kept out of the budget.
    if (now - s->last_logged >= REFUSAL_LOG_INTERVAL && budget_left(now) >= (s->suppressed ? 2 : 1)) {
        if (s->suppressed)
            write_count(*s);
        log_connection(severity, addr, proc, prog, suffix);
        s->last_logged = now;
        s->suppressed = 0;
        return;
    }
    s->suppressed++;
}

// When the line for the other addresses may next be written.
static time_t others_due()
{
    return others_logged_once ? others_logged + REFUSAL_LOG_INTERVAL : 0;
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
    if (others_count && (due < 0 || others_due() < due))
        due = others_due();
    return due;
}

// Count lines for the addresses whose interval is over, while the budget
// lasts; the others' counts go to the one line for other addresses.
void write_refusal_summaries()
{
    time_t now = plat_now();
    for (refusal_source &s : sources) {
        if (!s.used || !s.suppressed || now - s.last_logged < REFUSAL_LOG_INTERVAL)
            continue;
        if (budget_left(now) > 0)
            write_count(s);
        else
            fold_into_others(&s);
        s.last_logged = now;
        s.suppressed = 0;
    }
    if (others_count && now >= others_due()) {
        char text[128];
        snprintf(text, sizeof text, "%lu more refused calls from other addresses", others_count);
        plat_log_write(others_severity, text);
        others_count = 0;
        others_logged = now;
        others_logged_once = true;
    }
}

// Back to the state at start.
void refusals_reset()
{
    memset(sources, 0, sizeof sources);
    window_start = 0;
    window_lines = 0;
    others_count = 0;
    others_logged = 0;
    others_logged_once = false;
    program_names.clear();
}
