// The records of the NSM protocol (program 100024, version 1) and their XDR
// routines. Strings are bounded at SM_MAXSTRLEN bytes; decoded strings are
// owned by the decoder until the arguments are released with XDR_FREE.
#pragma once

#include <rpc/rpc.h>

// The status monitor's program, its version, the lock manager's program and
// the bound of every string of the protocol.
constexpr int SM_PROG = 100024;
constexpr int SM_VERS = 1;
constexpr int NLM_PROG = 100021;
constexpr int SM_MAXSTRLEN = 1024;

constexpr int SM_NULL = 0;
constexpr int SM_STAT = 1;
constexpr int SM_MON = 2;
constexpr int SM_UNMON = 3;
constexpr int SM_UNMON_ALL = 4;
constexpr int SM_SIMU_CRASH = 5;
constexpr int SM_NOTIFY = 6;

constexpr int SM_PRIV_SIZE = 16;

struct sm_name {
    char *mon_name;
};

struct my_id {
    char *my_name;
    int my_prog;
    int my_vers;
    int my_proc;
};

struct mon_id {
    char *mon_name;
    struct my_id my_id;
};

struct mon {
    struct mon_id mon_id;
    char priv[SM_PRIV_SIZE];
};

struct stat_chge {
    char *mon_name;
    int state;
};

struct status {
    char *mon_name;
    int state;
    char priv[SM_PRIV_SIZE];
};

enum res : int { STAT_SUCC = 0, STAT_FAIL = 1 };

struct sm_stat_res {
    enum res res_stat;
    int state;
};

struct sm_stat {
    int state;
};

// Each routine encodes, decodes or frees its record field by field and
// returns false at the first field that fails.
bool_t xdr_sm_name(XDR *xdrs, sm_name *objp);
bool_t xdr_my_id(XDR *xdrs, my_id *objp);
bool_t xdr_mon_id(XDR *xdrs, mon_id *objp);
bool_t xdr_mon(XDR *xdrs, mon *objp);
bool_t xdr_stat_chge(XDR *xdrs, stat_chge *objp);
bool_t xdr_status(XDR *xdrs, status *objp);
bool_t xdr_res(XDR *xdrs, enum res *objp);
bool_t xdr_sm_stat_res(XDR *xdrs, sm_stat_res *objp);
bool_t xdr_sm_stat(XDR *xdrs, sm_stat *objp);

// The routine of a record in the RPC library's generic form.
template <typename T> inline xdrproc_t xdr_proc(bool_t (*fn)(XDR *, T *))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn));
}
