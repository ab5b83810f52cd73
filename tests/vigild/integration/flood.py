"""Sends SM_NULL calls over UDP to a status monitor at a fixed rate for a
fixed time and counts the replies; prints one JSON line at the end. With
SOURCES (addresses of this host, comma-separated) the calls leave from each
of them in turn.

  flood.py HOST PORT RATE SECONDS [SOURCES]
"""

import json
import select
import socket
import sys
import time

import nsmrpc as R


def main():
    host, port, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    socks = []
    for src in (sys.argv[5].split(",") if len(sys.argv) > 5 else [None]):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if src:
            s.bind((src, 0))
        s.setblocking(False)
        socks.append(s)
    sent = replies = denied = 0
    start = time.monotonic()
    total = int(rate * seconds)
    while sent < total:
        # Keep to the schedule: call number n goes out at start + n / rate.
        due = start + sent / rate
        now = time.monotonic()
        if now < due:
            time.sleep(min(due - now, 0.005))
            continue
        s = socks[sent % len(socks)]
        s.sendto(R.call_header(0x10000 + sent, R.SM_PROG, R.SM_VERS, R.SM_NULL), (host, port))
        sent += 1
        while True:
            try:
                data = s.recv(2048)
            except BlockingIOError:
                break
            replies += 1
            denied += R.parse_reply(data)[1].get("reply") == "denied"
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        ready, _, _ = select.select(socks, [], [], 0.2)
        for s in ready:
            try:
                data = s.recv(2048)
            except BlockingIOError:
                continue
            replies += 1
            denied += R.parse_reply(data)[1].get("reply") == "denied"
    print(json.dumps({"sent": sent, "replies": replies, "denied": denied,
                      "seconds": time.monotonic() - start}), flush=True)


if __name__ == "__main__":
    main()
