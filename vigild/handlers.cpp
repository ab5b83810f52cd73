// The NSM procedure handlers.
#include "handlers.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "hostcache.h"
#include "log.h"
#include "monfiles.h"
#include "monitor.h"
#include "platform.h"
#include "samehost.h"
#include "state.h"

static const char LOOPBACK[] = "127.0.0.1";

static sm_stat_res stat_result;
static sm_stat_res mon_result;
static sm_stat unmon_result;
static sm_stat unmon_all_result;
static char empty_result;

volatile int restart_requested;

// The address parser's notation, and nothing else: the parser stops at
// white space, so white space anywhere means trailing text.
bool is_dotted_quad(const char *s)
{
    struct in_addr a;
    for (const char *p = s; *p; p++) {
        if (isspace(static_cast<unsigned char>(*p)))
            return false;
    }
    return s[0] != '\0' && inet_aton(s, &a) != 0;
}

// One host: not the unspecified address, not a group, not everyone.
bool canonical_unicast(const char *s, char *out)
{
    struct in_addr a;
    if (!is_dotted_quad(s) || inet_aton(s, &a) == 0)
        return false;
    uint32_t h = ntohl(a.s_addr);
    if (h == INADDR_ANY || h == INADDR_BROADCAST || IN_MULTICAST(h))
        return false;
    inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
    return true;
}

// SM_STAT: whether the resolver knows the name.
sm_stat_res *handle_sm_stat(const nsm_request *req)
{
    const char *name = req->args.sm_stat_arg.mon_name;
    return stat_answer(name, host_known(name));
}

// The answer and its log lines.
sm_stat_res *stat_answer(const char *name, bool known)
{
    if (known) {
        stat_result.res_stat = STAT_SUCC;
        if (log_debug_enabled())
            log_line(LOG_DEBUG, "STAT_SUCC for %s", name);
    } else {
        log_line(LOG_NOTICE, "gethostbyname error for %s", name);
        stat_result.res_stat = STAT_FAIL;
        if (log_debug_enabled())
            log_line(LOG_DEBUG, "STAT_FAIL for %s", name);
    }
    stat_result.state = static_cast<int>(local_state);
    return &stat_result;
}

// Fills the refusal of SM_MON.
static sm_stat_res *refuse_mon(const char *requester, const char *mon_name)
{
    log_line(LOG_NOTICE, "STAT_FAIL to %s for SM_MON of %s", requester, mon_name);
    mon_result.res_stat = STAT_FAIL;
    mon_result.state = -1;
    return &mon_result;
}

// SM_MON: record a loopback requester's wish to hear about a host.
sm_stat_res *handle_sm_mon(const nsm_request *req)
{
    const mon *arg = &req->args.sm_mon_arg;
    const char *mon_name = arg->mon_id.mon_name;
    const my_id *id = &arg->mon_id.my_id;
    const struct sockaddr_in &caller = req->caller;
    if (caller.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &caller.sin_addr, dotted, sizeof dotted);
        log_line(LOG_NOTICE, "Call to vigild from non-local host %s", dotted);
        return refuse_mon(id->my_name, mon_name);
    }
    if (id->my_prog != NLM_PROG || (id->my_proc != 16 && id->my_proc != 24)) {
        log_line(LOG_NOTICE, "Attempt to register callback to %d/%d", id->my_prog, id->my_proc);
        return refuse_mon(LOOPBACK, mon_name);
    }
    if (!is_dotted_quad(mon_name)) {
        log_line(LOG_NOTICE, "Attempt to register host %s (not a dotted quad)", mon_name);
        return refuse_mon(LOOPBACK, mon_name);
    }
    // Every form the address parser takes is recorded under its dotted
    // quad, the one form the next start notifies.
    char canonical[INET_ADDRSTRLEN];
    if (!canonical_unicast(mon_name, canonical)) {
        log_line(LOG_NOTICE, "Attempt to register host %s (not a unicast address)", mon_name);
        return refuse_mon(LOOPBACK, mon_name);
    }
    const char *given = mon_name;
    mon_name = canonical;
    for (watch_entry *e : watch_find_all(mon_name)) {
        if (same_host(e->my_name, LOOPBACK) && e->my_proc == id->my_proc && e->my_prog == id->my_prog &&
            e->my_vers == id->my_vers) {
            if (log_debug_enabled())
                log_line(LOG_DEBUG, "Duplicate SM_MON request for %s from procedure on %s", mon_name, LOOPBACK);
            mon_result.res_stat = STAT_SUCC;
            mon_result.state = static_cast<int>(local_state);
            return &mon_result;
        }
    }
    watch_entry *e = entry_new(LOOPBACK, mon_name, 0);
    e->addr = caller.sin_addr.s_addr;
    e->my_prog = id->my_prog;
    e->my_vers = id->my_vers;
    e->my_proc = id->my_proc;
    memcpy(e->priv, arg->priv, sizeof e->priv);
    if (create_host_file(mon_name) < 0) {
        log_line(LOG_WARNING, "creat(%s/%s) failed: %m", sm_dir.c_str(), mon_name);
        entry_free(nullptr, e);
        return refuse_mon(LOOPBACK, given);
    }
    list_push_front(&watch_list, e);
    mon_result.res_stat = STAT_SUCC;
    mon_result.state = static_cast<int>(local_state);
    if (log_debug_enabled())
        log_line(LOG_DEBUG, "MONITORING %s for %s", mon_name, LOOPBACK);
    return &mon_result;
}

// True when the record was made by the requester with these numbers.
static bool same_requester(const watch_entry *e, const my_id *id)
{
    return e->my_proc == id->my_proc && e->my_prog == id->my_prog && e->my_vers == id->my_vers;
}

// SM_UNMON: drop one record of the requester for the host.
sm_stat *handle_sm_unmon(const nsm_request *req)
{
    const mon_id *arg = &req->args.sm_unmon_arg;
    const my_id *id = &arg->my_id;
    unmon_result.state = static_cast<int>(local_state);
    if (!watch_list) {
        log_line(LOG_NOTICE, "Received SM_UNMON request from %s for %s while not monitoring any hosts.", id->my_name,
                 arg->mon_name);
        return &unmon_result;
    }
    for (watch_entry *e : watch_find_all(arg->mon_name)) {
        if (same_requester(e, id) && same_host(e->my_name, id->my_name)) {
            if (log_debug_enabled())
                log_line(LOG_DEBUG, "UNMONITORING %s for %s", arg->mon_name, id->my_name);
            // The file is named after the record's host, which passed the
            // dotted-quad test, never after the request's text.
            char file[SM_MAXSTRLEN + 1];
            snprintf(file, sizeof file, "%s", e->mon_name);
            entry_free(&watch_list, e);
            remove_host_file(sm_dir.c_str(), file, true);
            return &unmon_result;
        }
    }
    log_line(LOG_NOTICE, "Received erroneous SM_UNMON request from %s for %s", id->my_name, arg->mon_name);
    return &unmon_result;
}

// The requester name of a walk over watch_list and the last record name it
// was compared with: records all carry the same few requester names, so
// each distinct name is compared (and perhaps resolved) once per walk.
struct requester_match {
    const char *name;
    std::string last_text;  // a copy: the record may be freed during the walk
    bool compared;
    bool last_same;
};

// From start on, the first record whose my_name is the same host as the
// walk's requester name.
static watch_entry *next_of_requester(watch_entry *start, requester_match *m)
{
    for (watch_entry *e = start; e; e = e->next) {
        if (!m->compared || m->last_text != e->my_name) {
            m->last_same = same_host(m->name, e->my_name);
            m->last_text = e->my_name;
            m->compared = true;
        }
        if (m->last_same)
            return e;
    }
    return nullptr;
}

// SM_UNMON_ALL: drop every record of the requester.
sm_stat *handle_sm_unmon_all(const nsm_request *req)
{
    const my_id *arg = &req->args.sm_unmon_all_arg;
    unmon_all_result.state = static_cast<int>(local_state);
    if (!watch_list) {
        log_line(LOG_NOTICE, "Received SM_UNMON_ALL request from %s while not monitoring any hosts", arg->my_name);
        return &unmon_all_result;
    }
    int count = 0;
    requester_match match{arg->my_name, std::string(), false, false};
    watch_entry *e = next_of_requester(watch_list, &match);
    while (e) {
        if (!same_requester(e, arg)) {
            e = next_of_requester(e->next, &match);
            continue;
        }
        if (log_debug_enabled())
            log_line(LOG_DEBUG, "UNMONITORING (SM_UNMON_ALL) %s for %s", e->mon_name, e->my_name);
        char file[SM_MAXSTRLEN + 1];
        snprintf(file, sizeof file, "%s", e->mon_name);
        watch_entry *next = next_of_requester(e->next, &match);
        entry_free(&watch_list, e);
        remove_host_file(sm_dir.c_str(), file, true);
        count++;
        e = next;
    }
    if (count == 0 && log_debug_enabled())
        log_line(LOG_DEBUG, "SM_UNMON_ALL request from %s with no SM_MON requests from it.", arg->my_name);
    return &unmon_all_result;
}

// SM_SIMU_CRASH: forget every record and start a new cycle.
void *handle_sm_simu_crash(const nsm_request *)
{
    log_line(LOG_NOTICE, "*** SIMULATING CRASH! ***");
    restart_requested = 1;
    list_free_all(&watch_list);
    return &empty_result;
}

// One callback per record of the host that reported state, carrying the
// latest state, behind those already waiting.
static void notify_records(const std::vector<watch_entry *> &records, int state)
{
    for (watch_entry *e : records) {
        if (e->state == state)
            continue;
        e->state = state;
        if (e->twin) {
            // One callback per record: the queued one carries the latest state.
            e->twin->state = state;
            if (e->twin->due != 0)
                e->twin->resend = 1;
            continue;
        }
        if (pending_callbacks() >= MAX_PENDING_CALLBACKS) {
            log_line(LOG_WARNING, "Can't callback %s (%d,%d), giving up.", e->my_name, e->my_prog, e->my_vers);
            continue;
        }
        watch_entry *cb = entry_clone(e);
        cb->kind = PENDING_CALLBACK;
        cb->twin = e;
        e->twin = cb;
        // Behind the callbacks already waiting: the oldest goes first.
        list_insert_by_due(&pending_list, cb);
    }
}

// The state an SM_NOTIFY by host name reported, kept while its name is looked up.
struct notify_lookup {
    int state;
};

// Lookups of notifying names now running.
static int notify_lookups_running;

// The notifying name's addresses are known: its records get their callbacks.
static void notify_looked_up(void *arg, const struct hostent *h)
{
    auto *job = static_cast<notify_lookup *>(arg);
    notify_lookups_running--;
    if (h && watch_list) {
        host_copy c;
        host_copy_of(h, &c);
        notify_records(watch_find_resolved(&c), job->state);
        host_copy_free(&c);
    }
    delete job;
}

// SM_NOTIFY: queue one callback per record whose host reported a new state.
// A host name is looked up without holding the loop; its callbacks are
// queued when the answer comes.
void *handle_sm_notify(const nsm_request *req)
{
    const stat_chge *arg = &req->args.sm_notify_arg;
    if (log_debug_enabled())
        log_line(LOG_DEBUG, "Received SM_NOTIFY from %s, state: %d", arg->mon_name, arg->state);
    if (!watch_list) {
        log_line(LOG_NOTICE, "SM_NOTIFY from %s while not monitoring any hosts.", arg->mon_name);
        return &empty_result;
    }
    if (!parse_dotted_quad(arg->mon_name, nullptr) && looks_like_hostname(arg->mon_name)) {
        // As many lookups as that already run: no answer now, and the
        // peer's retransmission is served once some are answered.
        if (notify_lookups_running >= MAX_NOTIFY_LOOKUPS)
            return nullptr;
        auto *job = new notify_lookup{arg->state};
        notify_lookups_running++;
        if (plat_lookup_host_start(arg->mon_name, nullptr, notify_looked_up, job))
            return &empty_result;
        notify_lookups_running--;
        delete job;
    }
    notify_records(watch_find_all(arg->mon_name), arg->state);
    return &empty_result;
}
