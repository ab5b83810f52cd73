"""A silent peer: listens on the port mapper's UDP port and never answers;
prints every call it receives as one JSON line on standard output, with the
kernel's time of arrival (so a busy peer does not shift the gaps between calls).
With --answer-from ADDR it answers each port query, but from ADDR."""

import argparse
import json
import socket
import struct

import nsmrpc as R

SO_TIMESTAMP = 29  # Linux; SCM_TIMESTAMP has the same number and carries a struct timeval


def receive(s):
    """One datagram, its source and the kernel's arrival time in seconds."""
    data, anc, _, src = s.recvmsg(65536, socket.CMSG_SPACE(struct.calcsize("qq")))
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP and len(value) >= 16:
            sec, usec = struct.unpack("qq", value[:16])
            return data, src, sec + usec / 1e6
    raise RuntimeError("no receive time stamp")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--answer-from")
    a = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", R.PMAP_PORT))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
    other = None
    if a.answer_from:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((a.answer_from, 0))
    print(json.dumps({"event": "listening"}), flush=True)
    while True:
        data, src, arrived = receive(s)
        try:
            xid, prog, vers, proc, body = R.parse_call(data)
            args = [body.uint() for _ in range(body.left() // 4)]
        except ValueError:
            continue
        print(json.dumps({"event": "call", "from": src[0], "sport": src[1], "xid": xid, "prog": prog,
                          "vers": vers, "proc": proc, "args": args, "time": arrived}), flush=True)
        if other:
            other.sendto(R.accepted_reply(xid, R.Packer().uint(4242).bytes()), src)


if __name__ == "__main__":
    main()
