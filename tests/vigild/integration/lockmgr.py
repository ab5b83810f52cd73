"""A test lock manager: registers program 100021 with the host's port mapper
and prints every call it receives as one JSON line on standard output.

  lockmgr.py [--prog N] [--vers N] [--silent] [--monitor HOST --proc P --priv HEX]

With --monitor it first asks the local status monitor (SM_MON from
127.0.0.1) to watch HOST and prints the answer. --silent receives calls
without answering them.
"""

import argparse
import json
import signal
import socket
import sys
import time

import nsmrpc as R


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prog", type=int, default=R.NLM_PROG)
    ap.add_argument("--vers", type=int, default=1)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--monitor")
    ap.add_argument("--proc", type=int, default=16)
    ap.add_argument("--priv", default="00112233445566778899aabbccddeeff")
    a = ap.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    R.pmap_change(R.PMAPPROC_UNSET, a.prog, a.vers, 17, 0)
    if not R.pmap_change(R.PMAPPROC_SET, a.prog, a.vers, 17, port):
        sys.exit("lockmgr: port mapper refused the registration")

    def stop(*_):
        R.pmap_change(R.PMAPPROC_UNSET, a.prog, a.vers, 17, 0)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print(json.dumps({"event": "registered", "port": port}), flush=True)

    if a.monitor:
        sm = R.getport("127.0.0.1", R.SM_PROG, R.SM_VERS)
        args = R.pack_mon(a.monitor, "127.0.0.1", R.NLM_PROG, a.vers, a.proc, bytes.fromhex(a.priv))
        r = R.rpc_call("127.0.0.1", sm, R.SM_PROG, R.SM_VERS, R.SM_MON, args)
        body = r["body"]
        print(json.dumps({"event": "monitor", "host": a.monitor, "res_stat": body.int(), "state": body.int()}),
              flush=True)

    while True:
        data, src = s.recvfrom(65536)
        try:
            xid, prog, vers, proc, body = R.parse_call(data)
            if prog == R.SM_PROG:
                st = {"mon_name": body.string(), "state": body.int()}
            else:
                st = R.unpack_status(body)
        except ValueError as e:
            print(json.dumps({"event": "garbage", "error": str(e)}), flush=True)
            continue
        print(json.dumps({"event": "callback", "from": src[0], "sport": src[1], "time": time.monotonic(), "prog": prog, "vers": vers, "proc": proc,
                          "left": body.left(), **st}), flush=True)
        if not a.silent:
            s.sendto(R.accepted_reply(xid), src)


if __name__ == "__main__":
    main()
