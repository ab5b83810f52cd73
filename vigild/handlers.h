// One handler per NSM procedure. Each returns a result record of process
// lifetime (overwritten by the next call of the same procedure), or none for
// the procedures with an empty result.
#pragma once

#include "nsm.h"

sm_stat_res *handle_sm_stat(sm_name *arg, struct svc_req *request);
sm_stat_res *handle_sm_mon(mon *arg, struct svc_req *request);
sm_stat *handle_sm_unmon(mon_id *arg, struct svc_req *request);
sm_stat *handle_sm_unmon_all(my_id *arg, struct svc_req *request);
void *handle_sm_simu_crash(void *arg, struct svc_req *request);
void *handle_sm_notify(stat_chge *arg, struct svc_req *request);

// True when s is an IPv4 address in numbers-and-dots notation with nothing
// before or after it, so that it can safely name a monitor file.
bool is_dotted_quad(const char *s);
