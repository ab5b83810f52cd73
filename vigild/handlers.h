// One handler per NSM procedure. Each returns a result record of process
// lifetime (overwritten by the next call of the same procedure), or none for
// the procedures with an empty result.
#pragma once

#include <netinet/in.h>

#include "nsm.h"

// The decoded arguments of one request, by procedure.
union nsm_args {
    sm_name sm_stat_arg;
    mon sm_mon_arg;
    mon_id sm_unmon_arg;
    my_id sm_unmon_all_arg;
    stat_chge sm_notify_arg;
};

// One request as the handlers see it: who called, whether the caller is on
// one of this host's interfaces, and the decoded arguments. The RPC glue
// fills it; tests make their own.
struct nsm_request {
    struct sockaddr_in caller;
    bool local;
    nsm_args args;
};

// Set by SM_SIMU_CRASH; the service loop ends its cycle when it sees it.
extern volatile int restart_requested;

// SM_STAT: STAT_SUCC when the resolver knows the name; always this host's
// state. Waits for a lookup in progress (see stat_answer for one that does not).
sm_stat_res *handle_sm_stat(const nsm_request *req);

// The SM_STAT result for a name once its lookup has told whether it is known.
sm_stat_res *stat_answer(const char *name, bool known);

// SM_MON: records a loopback requester's callback for a host named by an
// IPv4 unicast address in any form the address parser takes, under its
// canonical dotted quad, and creates its monitor file; STAT_FAIL with
// state -1 on refusal. A new file is durable only after the next
// commit_host_files.
sm_stat_res *handle_sm_mon(const nsm_request *req);

// SM_UNMON: removes one matching record, and its file when no other
// record names the host.
sm_stat *handle_sm_unmon(const nsm_request *req);

// SM_UNMON_ALL: removes every record of the requester.
sm_stat *handle_sm_unmon_all(const nsm_request *req);

// SM_SIMU_CRASH: empties watch_list and ends the current start cycle.
void *handle_sm_simu_crash(const nsm_request *req);

// Lookups of host names that SM_NOTIFY calls gave, running at once at most.
constexpr int MAX_NOTIFY_LOOKUPS = 1024;

// SM_NOTIFY: queues a callback for every record of the host whose state
// changed; a host name is looked up first, without waiting. None (the call
// gets no answer, its retransmission is served) while MAX_NOTIFY_LOOKUPS
// lookups run.
void *handle_sm_notify(const nsm_request *req);

// True when s is an IPv4 address in numbers-and-dots notation with nothing
// before or after it, so that it can safely name a monitor file.
bool is_dotted_quad(const char *s);

// The canonical dotted quad of s (any form is_dotted_quad accepts) in
// out (at least 16 bytes); false when s is no address or names no single
// unicast host (0.0.0.0, a multicast or the broadcast address).
bool canonical_unicast(const char *s, char *out);
