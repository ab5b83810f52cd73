// Feeds arbitrary argument bytes to the decoders of procedures 0 to 6 (the
// first input byte picks the procedure): a decoder must stay inside the
// bytes, bound every string at SM_MAXSTRLEN and leave nothing behind once
// released; what decodes must encode again, in no more bytes.
#include <cstdlib>
#include <cstring>

#include "nsm.h"

namespace
{

union nsm_args {
    sm_name stat;
    mon mon_arg;
    mon_id unmon;
    my_id unmon_all;
    stat_chge notify;
};

}  // namespace

// True when a decoded string is present, terminated and within bounds.
static bool good_string(const char *s)
{
    return s && strnlen(s, SM_MAXSTRLEN + 1) <= static_cast<size_t>(SM_MAXSTRLEN);
}

// Runs the routine of a procedure on args: each routine is called with its
// own type, never through a pointer of another type.
static bool run_routine(int proc, XDR *x, nsm_args *a)
{
    switch (proc) {
    case SM_STAT: return xdr_sm_name(x, &a->stat);
    case SM_MON: return xdr_mon(x, &a->mon_arg);
    case SM_UNMON: return xdr_mon_id(x, &a->unmon);
    case SM_UNMON_ALL: return xdr_my_id(x, &a->unmon_all);
    case SM_NOTIFY: return xdr_stat_chge(x, &a->notify);
    default: return xdr_void();
    }
}

// The strings of a decoded record.
static bool strings_good(int proc, const nsm_args &a)
{
    switch (proc) {
    case SM_STAT: return good_string(a.stat.mon_name);
    case SM_MON: return good_string(a.mon_arg.mon_id.mon_name) && good_string(a.mon_arg.mon_id.my_id.my_name);
    case SM_UNMON: return good_string(a.unmon.mon_name) && good_string(a.unmon.my_id.my_name);
    case SM_UNMON_ALL: return good_string(a.unmon_all.my_name);
    case SM_NOTIFY: return good_string(a.notify.mon_name);
    default: return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    if (size < 1)
        return 0;
    int proc = data[0] % 7;
    char *in = static_cast<char *>(malloc(size));
    memcpy(in, data + 1, size - 1);
    u_int len = static_cast<u_int>(size - 1);
    nsm_args args;
    memset(&args, 0, sizeof args);
    XDR x;
    xdrmem_create(&x, in, len, XDR_DECODE);
    bool ok = run_routine(proc, &x, &args);
    u_int used = ok ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    if (ok) {
        if (!strings_good(proc, args) || used > len)
            std::abort();
        static char out[4 * SM_MAXSTRLEN];
        xdrmem_create(&x, out, sizeof out, XDR_ENCODE);
        if (!run_routine(proc, &x, &args))
            std::abort();
        u_int written = xdr_getpos(&x);
        xdr_destroy(&x);
        // A string with a NUL inside decodes to its text before the NUL, so
        // the record may encode shorter, never longer.
        if (written > used)
            std::abort();
    }
    XDR f;
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    run_routine(proc, &f, &args);
    xdr_destroy(&f);
    free(in);
    return 0;
}
