// The dispatcher of the NSM program: access check, argument decoding,
// handler call, reply and release of the decoded arguments.
#pragma once

#include <rpc/rpc.h>

// Registered for UDP and TCP: refuses callers that fail the access check
// with AUTH_FAILED, hands the others to nsm_dispatch.
void nsm_checked_dispatch(struct svc_req *request, SVCXPRT *transport);

// Serves one request by procedure number.
void nsm_dispatch(struct svc_req *request, SVCXPRT *transport);

// Writes text to the system log at error level, bypassing the daemon's log.
void rpc_msgout(const char *text);

// The caller's IPv4 address as the transport reports it; 0 when the
// transport's address is not IPv4.
int request_caller(SVCXPRT *transport, struct sockaddr_in *out);
