"""Local caller: SM_NULL over UDP every INTERVAL seconds for SECONDS, one
try each with a 2 s limit; prints the round-trip times (null for no answer)
as one JSON line.

  prober.py PORT INTERVAL SECONDS
"""

import json
import socket
import sys
import time

import nsmrpc as R


def main():
    port, interval, seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2.0)
    times = []
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        xid = 0x20000 + n
        n += 1
        t0 = time.monotonic()
        s.sendto(R.call_header(xid, R.SM_PROG, R.SM_VERS, R.SM_NULL), ("127.0.0.1", port))
        rtt = None
        try:
            while True:
                data = s.recv(2048)
                if R.parse_reply(data)[0] == xid:
                    rtt = time.monotonic() - t0
                    break
        except socket.timeout:
            pass
        times.append(rtt)
        time.sleep(max(0.0, interval - (time.monotonic() - t0)))
    print(json.dumps({"times": times}), flush=True)


if __name__ == "__main__":
    main()
