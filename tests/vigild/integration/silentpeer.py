"""A silent peer: listens on the port mapper's UDP port and never answers;
prints every call it receives as one JSON line on standard output."""

import json
import socket
import time

import nsmrpc as R


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", R.PMAP_PORT))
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


if __name__ == "__main__":
    main()
