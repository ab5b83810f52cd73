// XDR routines of the NSM records, built on the RPC library's primitives.
#include "nsm.h"

// A host name: a string of at most SM_MAXSTRLEN bytes.
static bool_t xdr_host_string(XDR *xdrs, char **p)
{
    return xdr_string(xdrs, p, SM_MAXSTRLEN);
}

// sm_name: mon_name.
bool_t xdr_sm_name(XDR *xdrs, sm_name *objp)
{
    return xdr_host_string(xdrs, &objp->mon_name);
}

// my_id: my_name, my_prog, my_vers, my_proc.
bool_t xdr_my_id(XDR *xdrs, my_id *objp)
{
    return xdr_host_string(xdrs, &objp->my_name) && xdr_int(xdrs, &objp->my_prog) && xdr_int(xdrs, &objp->my_vers) &&
           xdr_int(xdrs, &objp->my_proc);
}

// mon_id: mon_name, my_id.
bool_t xdr_mon_id(XDR *xdrs, mon_id *objp)
{
    return xdr_host_string(xdrs, &objp->mon_name) && xdr_my_id(xdrs, &objp->my_id);
}

// mon: mon_id, then 16 opaque bytes without a length word.
bool_t xdr_mon(XDR *xdrs, mon *objp)
{
    return xdr_mon_id(xdrs, &objp->mon_id) && xdr_opaque(xdrs, objp->priv, SM_PRIV_SIZE);
}

// stat_chge: mon_name, state.
bool_t xdr_stat_chge(XDR *xdrs, stat_chge *objp)
{
    return xdr_host_string(xdrs, &objp->mon_name) && xdr_int(xdrs, &objp->state);
}

// status: mon_name, state, 16 opaque bytes.
bool_t xdr_status(XDR *xdrs, status *objp)
{
    return xdr_host_string(xdrs, &objp->mon_name) && xdr_int(xdrs, &objp->state) &&
           xdr_opaque(xdrs, objp->priv, SM_PRIV_SIZE);
}

// res: an enumeration carried as a signed 32-bit value.
bool_t xdr_res(XDR *xdrs, enum res *objp)
{
    enum_t v = static_cast<enum_t>(*objp);
    if (!xdr_enum(xdrs, &v))
        return FALSE;
    *objp = static_cast<enum res>(v);
    return TRUE;
}

// sm_stat_res: res_stat, state.
bool_t xdr_sm_stat_res(XDR *xdrs, sm_stat_res *objp)
{
    return xdr_res(xdrs, &objp->res_stat) && xdr_int(xdrs, &objp->state);
}

// sm_stat: state.
bool_t xdr_sm_stat(XDR *xdrs, sm_stat *objp)
{
    return xdr_int(xdrs, &objp->state);
}
