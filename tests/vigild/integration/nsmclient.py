"""Command-line NSM client for the tests: one call to a status monitor,
the outcome printed as one JSON object.

  nsmclient.py [--host A] [--tcp] [--timeout S] PROC ARGS...
    null | stat NAME | mon NAME MYNAME PROG VERS PROC PRIVHEX
    | unmon NAME MYNAME PROG VERS PROC | unmon_all MYNAME PROG VERS PROC
    | crash | notify NAME STATE | raw PROCNUM HEXARGS
"""

import argparse
import json
import sys

import nsmrpc as R


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--timeout", type=float, default=5.0)
    ap.add_argument("proc")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    x = a.args
    if a.proc == "null":
        proc, args, result = R.SM_NULL, b"", None
    elif a.proc == "stat":
        proc, args, result = R.SM_STAT, R.Packer().string(x[0]).bytes(), "stat_res"
    elif a.proc == "mon":
        proc = R.SM_MON
        args = R.pack_mon(x[0], x[1], int(x[2]), int(x[3]), int(x[4]), bytes.fromhex(x[5]))
        result = "stat_res"
    elif a.proc == "unmon":
        proc, args, result = R.SM_UNMON, R.pack_mon_id(x[0], x[1], int(x[2]), int(x[3]), int(x[4])), "stat"
    elif a.proc == "unmon_all":
        proc = R.SM_UNMON_ALL
        args = R.pack_my_id(R.Packer(), x[0], int(x[1]), int(x[2]), int(x[3])).bytes()
        result = "stat"
    elif a.proc == "crash":
        proc, args, result = R.SM_SIMU_CRASH, b"", None
    elif a.proc == "notify":
        proc, args, result = R.SM_NOTIFY, R.Packer().string(x[0]).int(int(x[1])).bytes(), None
    elif a.proc == "raw":
        proc, args, result = int(x[0]), bytes.fromhex(x[1]) if len(x) > 1 else b"", None
    else:
        sys.exit(f"unknown procedure {a.proc}")
    port = R.getport(a.host, R.SM_PROG, R.SM_VERS, 6 if a.tcp else 17)
    r = R.rpc_call(a.host, port, R.SM_PROG, R.SM_VERS, proc, args, tcp=a.tcp, timeout=a.timeout)
    body = r.pop("body", None)
    if r.get("accept") == "SUCCESS":
        if result == "stat_res":
            r["res_stat"] = body.int()
            r["state"] = body.int()
        elif result == "stat":
            r["state"] = body.int()
        r["left"] = body.left()
    print(json.dumps(r))


if __name__ == "__main__":
    main()
