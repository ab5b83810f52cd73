// The dispatcher of the NSM program: access check, argument decoding,
// handler call, reply and release of the decoded arguments. Replies that
// report a change of the monitor files wait until the change is on stable
// storage: those of one loop pass share one commit (nsm_end_of_pass).
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <rpc/rpc.h>

#include "handlers.h"

// Registered for UDP and TCP: refuses callers that fail the access check
// with AUTH_FAILED, hands the others to nsm_dispatch. A stream request
// whose caller's names, SM_STAT name, or SM_UNMON/SM_UNMON_ALL names must
// be looked up is held (its connection out of the library's descriptor set)
// and answered by nsm_serve_held once the lookups are done.
void nsm_checked_dispatch(struct svc_req *request, SVCXPRT *transport);

// Serves one request by procedure number.
void nsm_dispatch(struct svc_req *request, SVCXPRT *transport);

// Writes text to the system log at error level, bypassing the daemon's log.
void rpc_msgout(const char *text);

// Where a datagram reply goes when it is sent after the pass's commit: the
// socket it leaves from, the caller and the call's XID.
struct reply_route {
    int fd;
    struct sockaddr_in to;
    uint32_t xid;
};

// The datagram transport whose replies may wait for the end of the pass
// (set by the service loop); replies on other transports wait for a commit
// of their own.
extern SVCXPRT *deferring_transport;

// Runs the handler of procedure proc (1 to 6) on req. Returns 1 when the
// reply has been queued: for the end of the pass (route given and monitor
// files not yet durable), or, for an SM_STAT with a route whose name must
// be looked up, until the lookup answers (see host_cache_serve), or
// dropped unanswered when LOOKUP_WAITERS_MAX callers wait already; also an
// SM_UNMON or SM_UNMON_ALL with a route whose host or requester name must
// be looked up is dropped unanswered (no change made) while the lookup
// runs, and its retransmission served from the kept answer. 0 when the
// caller sends *result now; without a
// route, uncommitted monitor files are committed first. *failed is set when
// that commit failed: the reply is then STAT_FAIL (SM_MON) or SYSTEM_ERR.
int nsm_handle(unsigned long proc, nsm_request *req, const reply_route *route, void **result, bool *failed);

// Ends a loop pass: when monitor files changed, commits them once, then
// sends every queued reply in the order the requests arrived.
void nsm_end_of_pass();

// Stream requests held at most; beyond, a request waits for its lookups
// in the dispatch, holding the loop (at most LOOKUP_DEADLINE seconds).
constexpr size_t HELD_CALLS_MAX = 256;

// Answers the held stream requests whose lookups are done (or whose wait
// for names is past its time), and gives their connections back to the
// library.
void nsm_serve_held();

// Number of stream requests held.
int nsm_calls_held();

// Number of replies waiting for the end of the pass.
int nsm_replies_waiting();
