"""Benchmark of vigild in lab hosts (needs root; run with the lab on the path):

  LAB_BUILD=build PYTHONPATH=tests/lab python3 bench/vigild/bench_vigild.py [SECONDS]

1. Calls per second over UDP on loopback from 1 and 16 concurrent clients:
   SM_NULL, SM_STAT and SM_MON/SM_UNMON, each printed with its ratio to the
   SM_NULL rate of the same number of clients.
2. The time from start to the last acknowledged restart notification when
   500 peers are recorded in /var/lib/nfs/sm (peers simulated on loopback
   addresses 127.1.0.1 and on, each answering the port query and SM_NOTIFY).
"""

import os
import sys
import time

import lab

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = 500


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: timed out waiting for {what}")
        time.sleep(0.01)


def registered(h):
    out = h.run(["rpcinfo", "-p", "127.0.0.1"]).stdout
    return sum(1 for line in out.splitlines() if line.split()[:1] == ["100024"])


def call_rates(L, seconds):
    h = L.host("bench", {})
    h.spawn(["/usr/sbin/rpcbind", "-f", "-w"])
    wait_until(lambda: h.run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0, 10, "rpcbind")
    h.spawn([lab.build_path("bin/vigild"), "-F"])
    wait_until(lambda: registered(h) == 2, 10, "vigild")
    client = lab.build_path("bin/vigild_bench_client")
    print(f"calls per second over UDP on loopback ({seconds:g} s per figure)")
    print(f"{'procedure':<16}{'clients':>8}{'calls/s':>12}{'ratio to SM_NULL':>18}")
    for clients in (1, 16):
        rates = {}
        for mode in ("null", "stat", "monunmon"):
            r = h.run([client, mode, clients, seconds], timeout=seconds + 60)
            if r.returncode != 0:
                raise SystemExit(f"bench client {mode}: {r.stderr}")
            rates[mode] = float(r.stdout.split()[-1])
            name = {"null": "SM_NULL", "stat": "SM_STAT", "monunmon": "SM_MON/SM_UNMON"}[mode]
            print(f"{name:<16}{clients:>8}{rates[mode]:>12.0f}{rates[mode] / rates['null']:>18.2f}")


PEER_SCRIPT = r'''
import selectors, socket, struct, sys, time
n = int(sys.argv[1])
sel = selectors.DefaultSelector()
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"127.1.{i // 250}.{1 + i % 250}", 111))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
print("ready", flush=True)
done = set()
counts = {100000: 0, 100024: 0}
while len(done) < n:
    for key, _ in sel.select():
        s = key.fileobj
        while True:
            try:
                data, src = s.recvfrom(2048)
            except BlockingIOError:
                break
            xid, prog = struct.unpack(">I", data[:4])[0], struct.unpack(">I", data[12:16])[0]
            body = struct.pack(">I", 111) if prog == 100000 else b""
            s.sendto(struct.pack(">6I", xid, 1, 0, 0, 0, 0) + body, src)
            counts[prog] = counts.get(prog, 0) + 1
            if prog == 100024:
                done.add(s.getsockname()[0])
print("notified", time.monotonic(), counts[100000], counts[100024], flush=True)
'''


def notify_time(L):
    h = L.host("notifier", {})
    # The port mapper keeps to 127.0.0.1 (which it always serves; naming it
    # with -h makes this rpcbind crash, so 127.0.0.2 is named) and leaves
    # port 111 of the peers' addresses free.
    h.spawn(["/usr/sbin/rpcbind", "-f", "-w", "-h", "127.0.0.2"])
    wait_until(lambda: h.run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0, 10, "rpcbind")
    sm = h.path("/var/lib/nfs/sm")
    os.makedirs(sm)
    for i in range(PEERS):
        open(os.path.join(sm, f"127.1.{i // 250}.{1 + i % 250}"), "w").close()
    peers = h.spawn([sys.executable, "-c", PEER_SCRIPT, str(PEERS)])
    wait_until(lambda: "ready" in peers.stdout_text(), 30, "simulated peers")
    start = time.monotonic()
    h.spawn([lab.build_path("bin/vigild"), "-F"])
    bak = h.path("/var/lib/nfs/sm.bak")
    wait_until(lambda: os.path.isdir(bak) and not os.listdir(bak) and "notified" in peers.stdout_text(), 120,
               "all peers notified")
    end, queries, notifies = peers.stdout_text().split("notified")[1].split()[:3]
    print(f"notify {PEERS} peers recorded at start: {float(end) - start:.3f} s from start to the last SM_NOTIFY, "
          f"{time.monotonic() - start:.3f} s until /var/lib/nfs/sm.bak was empty; "
          f"the peers received {queries} port queries and {notifies} SM_NOTIFY calls")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3
    with lab.Lab() as L:
        call_rates(L, seconds)
    with lab.Lab() as L:
        notify_time(L)


if __name__ == "__main__":
    main()
