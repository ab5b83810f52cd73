"""Port mappers of many peers on one host: one UDP socket on port 111 of each
given address; every call received is printed as one JSON line {"to", "from",
"prog", "proc", "asked"} ("asked": the program a port query asks for) and never
answered, so the sender keeps retrying.

  peers.py ADDR...
"""

import json
import select
import socket
import sys

import nsmrpc as R


def main():
    socks = {}
    for addr in sys.argv[1:]:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, R.PMAP_PORT))
        socks[s] = addr
    print(json.dumps({"event": "ready"}), flush=True)
    while True:
        ready, _, _ = select.select(list(socks), [], [])
        for s in ready:
            data, src = s.recvfrom(65536)
            try:
                _, prog, _, proc, body = R.parse_call(data)
                asked = body.uint() if prog == R.PMAP_PROG and proc == R.PMAPPROC_GETPORT else None
            except (ValueError, IndexError, Exception):
                continue
            print(json.dumps({"to": socks[s], "from": src[0], "sport": src[1], "prog": prog, "proc": proc, "asked": asked}),
                  flush=True)


if __name__ == "__main__":
    main()
