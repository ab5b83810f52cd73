// Table-driven dispatch of NSM requests, and the replies that wait for the
// commit of a loop pass.
#include "dispatch.h"

#include <cstdlib>
#include <cstring>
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
#include "samehost.h"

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

// The access check in front of every procedure.
void nsm_checked_dispatch(struct svc_req *request, SVCXPRT *transport)
{
    struct sockaddr_in caller;
    caller_of(transport, &caller);
    // Datagram callers retransmit: one whose names are still being looked
    // up gets no answer now and is decided at its next try. A stream
    // caller does not, and waits for the lookups.
    int verdict = transport && transport == deferring_transport
                      ? check_caller_nowait("vigild", &caller, request->rq_proc, SM_PROG)
                      : check_caller("vigild", &caller, request->rq_proc, SM_PROG);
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

// An SM_STAT whose reply waits for its lookup.
struct stat_waiter {
    reply_route route;
    std::string name;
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
        auto *w = new stat_waiter{*route, name};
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
    void *result = nullptr;
    bool failed = false;
    if (!nsm_handle(request->rq_proc, &req, routed ? &route : nullptr, &result, &failed)) {
        if (failed && request->rq_proc != SM_MON)
            svcerr_systemerr(transport);
        else if (result && !svc_sendreply(transport, entry.encode_result, static_cast<caddr_t>(result)))
            svcerr_systemerr(transport);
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
