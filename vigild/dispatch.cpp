// Table-driven dispatch of NSM requests, and the replies that wait for the
// commit of a loop pass.
#include "dispatch.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <rpc/svc_dg.h>
#include <syslog.h>
#include <vector>

#include "access.h"
#include "hostcache.h"
#include "monfiles.h"
#include "monitor.h"
#include "nsm.h"
#include "platform.h"
#include "refusals.h"
#include "samehost.h"
#include "state.h"

SVCXPRT *deferring_transport;

using handler_fn = void *(*)(const nsm_request *);

struct proc_entry {
    xdrproc_t decode_args;
    xdrproc_t encode_result;
    handler_fn handler;
};

// A reply kept until the pass's commit: a copy of its result, because the
// handlers' result records are overwritten by the next call.
struct waiting_reply {
    reply_route route;
    unsigned long proc;
    sm_stat_res mon_res;  // SM_MON
    sm_stat unmon_res;    // SM_UNMON, SM_UNMON_ALL
};

static std::vector<waiting_reply> waiting;

// The handler in the generic form of the table.
template <typename R> static handler_fn as_handler(R *(*fn)(const nsm_request *))
{
    return reinterpret_cast<handler_fn>(reinterpret_cast<void (*)()>(fn));
}

// Argument routine, result routine and handler of procedures 1 to 6.
static proc_entry proc_table(unsigned long proc)
{
    auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    switch (proc) {
    case SM_STAT: return {xdr_proc(xdr_sm_name), xdr_proc(xdr_sm_stat_res), as_handler(handle_sm_stat)};
    case SM_MON: return {xdr_proc(xdr_mon), xdr_proc(xdr_sm_stat_res), as_handler(handle_sm_mon)};
    case SM_UNMON: return {xdr_proc(xdr_mon_id), xdr_proc(xdr_sm_stat), as_handler(handle_sm_unmon)};
    case SM_UNMON_ALL: return {xdr_proc(xdr_my_id), xdr_proc(xdr_sm_stat), as_handler(handle_sm_unmon_all)};
    case SM_SIMU_CRASH: return {xvoid, xvoid, as_handler(handle_sm_simu_crash)};
    case SM_NOTIFY: return {xdr_proc(xdr_stat_chge), xvoid, as_handler(handle_sm_notify)};
    default: return {nullptr, nullptr, nullptr};
    }
}

// The procedures whose answer promises a change of the monitor files.
static bool changes_files(unsigned long proc)
{
    return proc == SM_MON || proc == SM_UNMON || proc == SM_UNMON_ALL;
}

// What a held stream request waits for.
enum held_wait { WAIT_CALLER, WAIT_STAT, WAIT_NAMES };

// A stream request whose answer waits for lookups. Its connection is out of
// the library's descriptor set meanwhile, so the library neither reads a
// next request from it (the reply goes with the XID of the last one read)
// nor notices its end and destroys the transport under the held request.
struct held_call {
    SVCXPRT *transport;
    unsigned long proc;
    held_wait wait;
    bool args_ok;  // the arguments decoded (WAIT_CALLER; the others always)
    nsm_request req;
    bool answered;  // WAIT_STAT: the lookup is done, with known
    bool known;
    time_t since;
};

static std::vector<held_call *> held;

// Whether requests on transport are read from a connection.
static bool is_stream(SVCXPRT *transport)
{
    return transport && transport != deferring_transport;
}

// A held call for a request, not yet held; nullptr when HELD_CALLS_MAX
// wait already.
static held_call *new_held(SVCXPRT *transport, unsigned long proc, held_wait wait, const nsm_request &req, bool args_ok)
{
    if (held.size() >= HELD_CALLS_MAX)
        return nullptr;
    return new held_call{transport, proc, wait, args_ok, req, false, false, plat_now()};
}

// Takes the connection out of the library's descriptor set and keeps the call.
static void park(held_call *h)
{
    xprt_unregister(h->transport);
    held.push_back(h);
}

// The access check in front of every procedure.
void nsm_checked_dispatch(struct svc_req *request, SVCXPRT *transport)
{
    struct sockaddr_in caller;
    caller_of(transport, &caller);
    // A caller whose names are still being looked up: a datagram caller gets
    // no answer now and is decided at its next try; a stream request is held
    // until the names are known (beyond HELD_CALLS_MAX, it waits for them).
    int verdict = check_caller_nowait("vigild", &caller, request->rq_proc, SM_PROG);
    if (verdict == CALLER_PENDING && is_stream(transport)) {
        if (held.size() >= HELD_CALLS_MAX) {
            verdict = check_caller("vigild", &caller, request->rq_proc, SM_PROG);
        } else {
            // The library skips what is left of the request when the
            // dispatch returns: its arguments are decoded now, and used
            // once the caller is allowed.
            nsm_request req;
            memset(&req, 0, sizeof req);
            req.caller = caller;
            bool ok = true;
            if (request->rq_proc != SM_NULL && request->rq_proc <= SM_NOTIFY)
                ok = svc_getargs(transport, proc_table(request->rq_proc).decode_args,
                                 reinterpret_cast<caddr_t>(&req.args));
            // A connection that failed is dropped by the library now; its
            // request needs no answer.
            if (ok || SVC_STAT(transport) != XPRT_DIED)
                park(new_held(transport, request->rq_proc, WAIT_CALLER, req, ok));
            else if (request->rq_proc <= SM_NOTIFY)
                xdr_free(proc_table(request->rq_proc).decode_args, reinterpret_cast<char *>(&req.args));
            return;
        }
    }
    if (verdict == CALLER_PENDING)
        return;
    if (!verdict) {
        svcerr_auth(transport, AUTH_FAILED);
        return;
    }
    nsm_dispatch(request, transport);
}

// Turns an answer into the failure of a commit that did not happen.
static void mark_failed(unsigned long proc, void *result)
{
    if (proc == SM_MON) {
        auto *r = static_cast<sm_stat_res *>(result);
        r->res_stat = STAT_FAIL;
        r->state = -1;
    }
}

// An SM_STAT whose reply waits for its lookup, and the start cycle whose
// datagram socket it came in on.
struct stat_waiter {
    reply_route route;
    std::string name;
    uint16_t cycle;
};

// Encodes an accepted reply (AUTH_NULL verifier) with its result, or with
// SYSTEM_ERR when result is none, and sends it in one datagram.
static void send_reply(const reply_route &route, xdrproc_t encode, void *result)
{
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_xid = route.xid;
    msg.rm_direction = REPLY;
    msg.rm_reply.rp_stat = MSG_ACCEPTED;
    msg.acpted_rply.ar_verf = _null_auth;
    if (!result) {
        msg.acpted_rply.ar_stat = SYSTEM_ERR;
    } else {
        msg.acpted_rply.ar_stat = SUCCESS;
        msg.acpted_rply.ar_results.proc = encode;
        msg.acpted_rply.ar_results.where = static_cast<caddr_t>(result);
    }
    char buf[512];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    bool ok = xdr_replymsg(&xdrs, &msg);
    u_int len = ok ? xdr_getpos(&xdrs) : 0;
    xdr_destroy(&xdrs);
    if (ok)
        plat_sendto(route.fd, buf, len, &route.to);
}

// The lookup of a waiting SM_STAT is done: its reply goes now.
static void stat_looked_up(void *ctx, bool known)
{
    auto *w = static_cast<stat_waiter *>(ctx);
    // A new cycle has closed the socket the request came in on, and its
    // descriptor number may now be another socket's: the caller asks again.
    if (w->cycle == cycle_count)
        send_reply(w->route, xdr_proc(xdr_sm_stat_res), stat_answer(w->name.c_str(), known));
    delete w;
}

// Whether the names SM_UNMON and SM_UNMON_ALL compare can be compared
// without waiting for the resolver; starts the lookups they need.
static bool names_ready(unsigned long proc, const nsm_request *req)
{
    if (proc == SM_UNMON) {
        bool requester = host_lookup_ready(req->args.sm_unmon_arg.my_id.my_name) != 0;
        return host_lookup_ready(req->args.sm_unmon_arg.mon_name) != 0 && requester;
    }
    if (proc == SM_UNMON_ALL)
        return host_lookup_ready(req->args.sm_unmon_all_arg.my_name) != 0;
    return true;
}

// The handler, then either a queued reply or a commit of its own.
int nsm_handle(unsigned long proc, nsm_request *req, const reply_route *route, void **result, bool *failed)
{
    *failed = false;
    if (proc == SM_STAT && route) {
        // A name not known yet is looked up without holding the loop; the
        // reply goes when the answer comes.
        const char *name = req->args.sm_stat_arg.mon_name;
        auto *w = new stat_waiter{*route, name, cycle_count};
        bool known;
        int got = host_known_async(name, &known, stat_looked_up, w);
        if (got <= 0) {
            // Too many callers wait already: this one gets no answer now
            // and asks again.
            if (got < 0)
                delete w;
            return 1;
        }
        delete w;
        *result = stat_answer(name, known);
        return 0;
    }
    if (route && watch_list && !names_ready(proc, req)) {
        // The requester's or the host's name is being looked up: no answer
        // now; the retransmission finds the answers kept.
        *result = nullptr;
        return 1;
    }
    *result = proc_table(proc).handler(req);
    if (!changes_files(proc) || (!host_files_uncommitted() && waiting.empty()))
        return 0;
    if (route) {
        // Also a reply that changed nothing waits while earlier changes
        // are not durable: it may confirm one of them.
        waiting_reply w{*route, proc, {}, {}};
        if (proc == SM_MON)
            w.mon_res = *static_cast<sm_stat_res *>(*result);
        else
            w.unmon_res = *static_cast<sm_stat *>(*result);
        waiting.push_back(w);
        return 1;
    }
    if (commit_host_files() < 0) {
        *failed = true;
        mark_failed(proc, *result);
    }
    return 0;
}

// A reply kept for the commit, failed or not.
static void send_waiting_reply(const waiting_reply &w, bool failed)
{
    sm_stat_res mon_res = w.mon_res;
    sm_stat unmon_res = w.unmon_res;
    if (failed && w.proc != SM_MON) {
        send_reply(w.route, nullptr, nullptr);
        return;
    }
    if (failed)
        mark_failed(SM_MON, &mon_res);
    send_reply(w.route, proc_table(w.proc).encode_result, w.proc == SM_MON ? static_cast<void *>(&mon_res) : &unmon_res);
}

// One commit for the whole pass, then the replies in order.
void nsm_end_of_pass()
{
    if (waiting.empty() && !host_files_uncommitted())
        return;
    bool failed = commit_host_files() < 0;
    for (const waiting_reply &w : waiting)
        send_waiting_reply(w, failed);
    waiting.clear();
}

// Replies queued in this pass.
int nsm_replies_waiting()
{
    return static_cast<int>(waiting.size());
}

// Handles a request and replies on its transport, unless the reply waits
// for the pass's commit (route given).
static void reply_now(SVCXPRT *transport, unsigned long proc, nsm_request *req, const reply_route *route)
{
    void *result = nullptr;
    bool failed = false;
    if (nsm_handle(proc, req, route, &result, &failed))
        return;
    if (failed && proc != SM_MON)
        svcerr_systemerr(transport);
    else if (result && !svc_sendreply(transport, proc_table(proc).encode_result, static_cast<caddr_t>(result)))
        svcerr_systemerr(transport);
}

// The lookup of a held SM_STAT is done; the loop replies (nsm_serve_held).
static void held_stat_done(void *ctx, bool known)
{
    auto *h = static_cast<held_call *>(ctx);
    h->answered = true;
    h->known = known;
}

// Serves a decoded stream request, or holds it while a lookup it needs
// runs: true when it waits (*h, its held call, given when it was held
// already for its caller's names, set when it is held now). Beyond
// HELD_CALLS_MAX held calls, or LOOKUP_WAITERS_MAX callers waiting for
// lookups, the handler waits for the lookup as it runs.
static bool serve_stream(SVCXPRT *transport, unsigned long proc, nsm_request *req, held_call **h)
{
    if (proc == SM_STAT) {
        held_call *w = *h ? *h : new_held(transport, proc, WAIT_STAT, *req, true);
        if (w) {
            const char *name = req->args.sm_stat_arg.mon_name;
            bool known = false;
            int got = host_known_async(name, &known, held_stat_done, w);
            if (got == 0) {
                w->wait = WAIT_STAT;
                w->answered = false;
                if (!*h) {
                    park(w);
                    *h = w;
                }
                return true;
            }
            if (!*h)
                delete w;
            if (got > 0) {
                svc_sendreply(transport, xdr_proc(xdr_sm_stat_res), reinterpret_cast<caddr_t>(stat_answer(name, known)));
                return false;
            }
        }
    } else if ((proc == SM_UNMON || proc == SM_UNMON_ALL) && watch_list && !names_ready(proc, req)) {
        if (*h) {
            (*h)->wait = WAIT_NAMES;
            return true;
        }
        if (held_call *w = new_held(transport, proc, WAIT_NAMES, *req, true)) {
            park(w);
            *h = w;
            return true;
        }
    }
    reply_now(transport, proc, req, nullptr);
    return false;
}

// Seconds after which a held call waiting for names no longer waits: its
// lookups are over by then (each has a deadline), unless they never could
// start for want of room; it is then decided as for unknown names.
constexpr time_t HELD_CALL_EXPIRY = 3 * LOOKUP_DEADLINE;

// Serves a held call whose wait may be over: true when it still waits.
static bool serve_held(held_call *h, bool expired)
{
    SVCXPRT *t = h->transport;
    switch (h->wait) {
    case WAIT_CALLER: {
        int verdict = check_caller_nowait("vigild", &h->req.caller, h->proc, SM_PROG);
        if (verdict == CALLER_PENDING && !expired)
            return true;
        if (verdict == CALLER_PENDING) {
            note_refusal(LOG_WARNING, &h->req.caller, h->proc, SM_PROG, ": request from unauthorized host");
            verdict = 0;
        }
        if (!verdict)
            svcerr_auth(t, AUTH_FAILED);
        else if (h->proc == SM_NULL)
            svc_sendreply(t, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
        else if (h->proc > SM_NOTIFY)
            svcerr_noproc(t);
        else if (!h->args_ok)
            svcerr_decode(t);
        else {
            h->req.local = caller_is_local(&h->req.caller) != 0;
            h->since = plat_now();
            return serve_stream(t, h->proc, &h->req, &h);
        }
        return false;
    }
    case WAIT_STAT:
        if (!h->answered)
            return true;
        svc_sendreply(t, xdr_proc(xdr_sm_stat_res),
                      reinterpret_cast<caddr_t>(stat_answer(h->req.args.sm_stat_arg.mon_name, h->known)));
        return false;
    case WAIT_NAMES:
        if (!expired && watch_list && !names_ready(h->proc, &h->req))
            return true;
        reply_now(t, h->proc, &h->req, nullptr);
        return false;
    }
    return false;
}

// A held call is answered: its arguments are released and its connection
// goes back to the library, or is closed when the reply could not be
// written (the caller hung up meanwhile).
static void release(held_call *h)
{
    if (h->proc != SM_NULL && h->proc <= SM_NOTIFY)
        xdr_free(proc_table(h->proc).decode_args, reinterpret_cast<char *>(&h->req.args));
    SVCXPRT *t = h->transport;
    if (SVC_STAT(t) == XPRT_DIED)
        svc_destroy(t);
    else
        xprt_register(t);
    delete h;
}

// Answers the held calls whose lookups are done, in the order they came.
void nsm_serve_held()
{
    if (held.empty())
        return;
    time_t now = plat_now();
    std::vector<held_call *> calls = std::move(held);
    held.clear();
    std::vector<held_call *> still;
    for (held_call *h : calls) {
        if (serve_held(h, now - h->since >= HELD_CALL_EXPIRY))
            still.push_back(h);
        else
            release(h);
    }
    still.insert(still.end(), held.begin(), held.end());
    held = std::move(still);
}

// Stream requests held for lookups.
int nsm_calls_held()
{
    return static_cast<int>(held.size());
}

// The route of a datagram request: its socket, caller and XID.
static bool route_of(SVCXPRT *transport, const struct sockaddr_in &caller, reply_route *out)
{
    if (!transport || transport != deferring_transport || caller.sin_family != AF_INET)
        return false;
    out->fd = transport->xp_fd;
    out->to = caller;
    out->xid = *__rpcb_get_dg_xidp(transport);
    return true;
}

// Decodes, calls the handler, replies (now or after the commit), releases.
void nsm_dispatch(struct svc_req *request, SVCXPRT *transport)
{
    if (request->rq_proc == SM_NULL) {
        svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
        return;
    }
    if (request->rq_proc > SM_NOTIFY) {
        svcerr_noproc(transport);
        return;
    }
    proc_entry entry = proc_table(request->rq_proc);
    nsm_request req;
    memset(&req, 0, sizeof req);
    caller_of(transport, &req.caller);
    req.local = caller_is_local(&req.caller) != 0;
    if (!svc_getargs(transport, entry.decode_args, reinterpret_cast<caddr_t>(&req.args))) {
        svcerr_decode(transport);
        // Strings decoded before the failing field are released all the same.
        svc_freeargs(transport, entry.decode_args, reinterpret_cast<caddr_t>(&req.args));
        return;
    }
    reply_route route;
    bool routed = route_of(transport, req.caller, &route);
    if (!routed && is_stream(transport)) {
        held_call *h = nullptr;
        // Held: the held call owns the arguments now.
        if (serve_stream(transport, request->rq_proc, &req, &h))
            return;
    } else {
        reply_now(transport, request->rq_proc, &req, routed ? &route : nullptr);
    }
    if (!svc_freeargs(transport, entry.decode_args, reinterpret_cast<caddr_t>(&req.args))) {
        rpc_msgout("unable to free arguments");
        exit(1);
    }
}

// Error-level line straight to the system log.
void rpc_msgout(const char *text)
{
    plat_log_write(LOG_ERR, text);
}
