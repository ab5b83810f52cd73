"""Sends SM_NULL calls over UDP to a status monitor at a fixed rate for a
fixed time and counts the replies; prints one JSON line at the end.

  flood.py HOST PORT RATE SECONDS
"""

import json
import socket
import sys
import time

import nsmrpc as R


def main():
    host, port, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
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
    s.setblocking(True)
    s.settimeout(0.2)
    while time.monotonic() < end:
        try:
            data = s.recv(2048)
        except socket.timeout:
            continue
        replies += 1
        denied += R.parse_reply(data)[1].get("reply") == "denied"
    print(json.dumps({"sent": sent, "replies": replies, "denied": denied,
                      "seconds": time.monotonic() - start}), flush=True)


if __name__ == "__main__":
    main()
