// Caller access checks: callers on this host's interfaces are always
// allowed, others only when the TCP Wrappers rules allow them under the
// daemon name "vigild"; refusals are logged at a bounded rate
// (refusals.h).
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>

// The caller of the request on transport: its IPv4 address as the
// transport reports it in *out; 0 (and *out zeroed) when it is not IPv4.
int caller_of(SVCXPRT *transport, struct sockaddr_in *out);

// 1 when the caller may use the service, 0 (after logging the refusal) when
// not. Waits for the lookups of the caller's names.
int check_caller(const char *daemon, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog);

// CALLER_PENDING from check_caller_nowait: the caller's names are being
// looked up; the request is dropped and its retransmission decided.
constexpr int CALLER_PENDING = 2;

// As check_caller, without waiting: the caller's names come from
// callernames, and while they are looked up the answer is CALLER_PENDING.
int check_caller_nowait(const char *daemon, const struct sockaddr_in *addr, unsigned long proc, unsigned long prog);

// 1 when the caller's address belongs to an interface that was up when the
// local-interface table was built.
int caller_is_local(const struct sockaddr_in *addr);

// 1 when the rule files allow the caller by address, or by its
// forward-confirmed canonical name or one of its aliases.
int client_allowed(const char *daemon, const struct sockaddr_in *addr);
