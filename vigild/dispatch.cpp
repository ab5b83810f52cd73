// Table-driven dispatch of NSM requests.
#include "dispatch.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "access.h"
#include "handlers.h"
#include "nsm.h"
#include "platform.h"
#include "vigild.h"

union nsm_args {
    sm_name sm_stat_arg;
    mon sm_mon_arg;
    mon_id sm_unmon_arg;
    my_id sm_unmon_all_arg;
    stat_chge sm_notify_arg;
};

using handler_fn = void *(*)(void *, struct svc_req *);

struct proc_entry {
    xdrproc_t decode_args;
    xdrproc_t encode_result;
    handler_fn handler;
};

// The handler in the generic form of the table.
template <typename A, typename R> static handler_fn as_handler(R *(*fn)(A *, struct svc_req *))
{
    return reinterpret_cast<handler_fn>(reinterpret_cast<void (*)()>(fn));
}

// Argument routine, result routine and handler of procedures 1 to 6.
static proc_entry proc_table(int proc)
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

// Copies the transport's remote address when it is IPv4.
int request_caller(SVCXPRT *transport, struct sockaddr_in *out)
{
    memset(out, 0, sizeof *out);
    const struct netbuf *nb = svc_getrpccaller(transport);
    if (!nb || !nb->buf || nb->len < sizeof(struct sockaddr_in))
        return 0;
    memcpy(out, nb->buf, sizeof *out);
    return out->sin_family == AF_INET;
}

// The access check in front of every procedure.
void nsm_checked_dispatch(struct svc_req *request, SVCXPRT *transport)
{
    struct sockaddr_in caller;
    request_caller(transport, &caller);
    if (!check_caller("vigild", &caller, request->rq_proc, SM_PROG)) {
        svcerr_auth(transport, AUTH_FAILED);
        return;
    }
    nsm_dispatch(request, transport);
}

// Decodes, calls the handler, replies, releases.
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
    proc_entry entry = proc_table(static_cast<int>(request->rq_proc));
    nsm_args args;
    memset(&args, 0, sizeof args);
    if (!svc_getargs(transport, entry.decode_args, reinterpret_cast<caddr_t>(&args))) {
        svcerr_decode(transport);
        // Strings decoded before the failing field are released all the same.
        svc_freeargs(transport, entry.decode_args, reinterpret_cast<caddr_t>(&args));
        return;
    }
    void *result = entry.handler(&args, request);
    if (result && !svc_sendreply(transport, entry.encode_result, static_cast<caddr_t>(result)))
        svcerr_systemerr(transport);
    if (!svc_freeargs(transport, entry.decode_args, reinterpret_cast<caddr_t>(&args))) {
        rpc_msgout("unable to free arguments");
        exit(1);
    }
}

// Error-level line straight to the system log.
void rpc_msgout(const char *text)
{
    plat_log_write(LOG_ERR, text);
}
