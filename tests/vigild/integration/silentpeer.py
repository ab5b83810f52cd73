"""A silent peer: listens on the port mapper's UDP port and never answers;
prints every call it receives as one JSON line on standard output.
With --answer-from ADDR it answers each port query, but from ADDR."""

import argparse
import json
import socket
import time

import nsmrpc as R


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--answer-from")
    a = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", R.PMAP_PORT))
    other = None
    if a.answer_from:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((a.answer_from, 0))
    print(json.dumps({"event": "listening"}), flush=True)
    while True:
        data, src = s.recvfrom(65536)
        try:
            xid, prog, vers, proc, body = R.parse_call(data)
            args = [body.uint() for _ in range(body.left() // 4)]
        except ValueError:
            continue
        print(json.dumps({"event": "call", "from": src[0], "sport": src[1], "xid": xid, "prog": prog,
                          "vers": vers, "proc": proc, "args": args, "time": time.monotonic()}), flush=True)
        if other:
            other.sendto(R.accepted_reply(xid, R.Packer().uint(4242).bytes()), src)


if __name__ == "__main__":
    main()
