// One handler per NSM procedure. Each returns a result record of process
// lifetime (overwritten by the next call of the same procedure), or none for
// the procedures with an empty result.
#pragma once

#include "nsm.h"

// SM_STAT: STAT_SUCC when the resolver knows the name; always this host's state.
sm_stat_res *handle_sm_stat(sm_name *arg, struct svc_req *request);

// SM_MON: records a loopback requester's callback for a dotted-quad host
// and creates its monitor file; STAT_FAIL with state -1 on refusal.
sm_stat_res *handle_sm_mon(mon *arg, struct svc_req *request);

// SM_UNMON: removes one matching record, and its file when no other
// record names the host.
sm_stat *handle_sm_unmon(mon_id *arg, struct svc_req *request);

// SM_UNMON_ALL: removes every record of the requester.
sm_stat *handle_sm_unmon_all(my_id *arg, struct svc_req *request);

// SM_SIMU_CRASH: empties watch_list and ends the current start cycle.
void *handle_sm_simu_crash(void *arg, struct svc_req *request);

// SM_NOTIFY: queues a callback for every record of the host whose state changed.
void *handle_sm_notify(stat_chge *arg, struct svc_req *request);

// True when s is an IPv4 address in numbers-and-dots notation with nothing
// before or after it, so that it can safely name a monitor file.
bool is_dotted_quad(const char *s);
