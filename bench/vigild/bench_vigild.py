"""Benchmark of vigild in lab hosts (needs root; run from the checkout with the lab on the path):

  LAB_BUILD=build PYTHONPATH=tests/lab python3 bench/vigild/bench_vigild.py [SECONDS]

LAB_BUILD may be relative to the current directory; it is made absolute here,
because the lab runs every command from the root directory of its hosts.

1. Calls per second over UDP on loopback from 1 and 16 concurrent clients:
   SM_NULL, SM_STAT and SM_MON/SM_UNMON, each printed with its ratio to the
   SM_NULL rate of the same number of clients, all in one run; then the
   SM_MON/SM_UNMON rate of 16 clients against that of 1 client (every reply
   waits for the sync of the monitor directory, which the requests of one
   loop pass share), and the syncs per reply, counted by the file system that
   forgets (tests/vigild/integration/forgetfs.py) mounted as /var/lib/nfs.
2. SM_MON/SM_UNMON with 10 and with 5000 hosts already monitored, and the
   ratio of the two rates; then SM_MON/SM_UNMON again with the monitor
   files on a memory file system, to tell the daemon's cost from the disk
   file system's.
3. The time from start to the last acknowledged restart notification when
   500 and 5000 peers are recorded in /var/lib/nfs/sm (peers simulated on
   loopback addresses 127.1.0.1 and on, each answering the port query and
   SM_NOTIFY), with the UDP receive buffer errors (RcvbufErrors) of the
   daemon's host during that time.
"""

import os
import sys
import time

if os.environ.get("LAB_BUILD"):
    os.environ["LAB_BUILD"] = os.path.abspath(os.environ["LAB_BUILD"])

import lab  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = {"null": "SM_NULL", "stat": "SM_STAT", "monunmon": "SM_MON/SM_UNMON"}


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: timed out waiting for {what}")
        time.sleep(0.01)


def registered(h):
    out = h.run(["rpcinfo", "-p", "127.0.0.1"]).stdout
    return sum(1 for line in out.splitlines() if line.split()[:1] == ["100024"])


def run_client(h, mode, clients, seconds):
    """(calls answered, calls per second) of one run of the load client."""
    client = lab.build_path("bin/vigild_bench_client")
    r = h.run([client, mode, clients, seconds], timeout=seconds + 60)
    if r.returncode != 0:
        raise SystemExit(f"bench client {mode}: {r.stderr}")
    fields = r.stdout.split()
    return int(fields[2]), float(fields[-1])


def rate(h, mode, clients, seconds):
    return run_client(h, mode, clients, seconds)[1]


def fill(h, first, count):
    r = h.run([lab.build_path("bin/vigild_bench_client"), "fill", first, count], timeout=300)
    if r.returncode != 0:
        raise SystemExit(f"bench client fill: {r.stderr}")


def call_rates(L, seconds):
    h = L.host("bench", {})
    h.spawn(["/usr/sbin/rpcbind", "-f", "-w"])
    wait_until(lambda: h.run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0, 10, "rpcbind")
    daemon = h.spawn([lab.build_path("bin/vigild"), "-F"])
    wait_until(lambda: registered(h) == 2, 10, "vigild")
    print(f"calls per second over UDP on loopback ({seconds:g} s per figure)")
    print(f"{'procedure':<16}{'clients':>8}{'calls/s':>12}{'ratio to SM_NULL':>18}")
    pairs = {}
    for clients in (1, 16):
        rates = {}
        for mode in ("null", "stat", "monunmon"):
            rates[mode] = rate(h, mode, clients, seconds)
            print(f"{NAMES[mode]:<16}{clients:>8}{rates[mode]:>12.0f}{rates[mode] / rates['null']:>18.2f}")
        pairs[clients] = rates["monunmon"]
    print(f"SM_MON/SM_UNMON, 16 clients against 1 client: {pairs[16] / pairs[1]:.2f} "
          f"(one sync of the monitor directory serves a loop pass)")

    print(f"SM_MON/SM_UNMON against the number of hosts already monitored ({seconds:g} s per figure)")
    print(f"{'monitored':<16}{'clients':>8}{'calls/s':>12}{'ratio to 10':>18}")
    fill(h, 0, 10)
    small = {c: rate(h, "monunmon", c, seconds) for c in (1, 16)}
    fill(h, 10, 4990)
    large = {c: rate(h, "monunmon", c, seconds) for c in (1, 16)}
    for clients in (1, 16):
        print(f"{10:<16}{clients:>8}{small[clients]:>12.0f}{1.0:>18.2f}")
        print(f"{5000:<16}{clients:>8}{large[clients]:>12.0f}{large[clients] / small[clients]:>18.2f}")

    # The monitor files cost what the file system makes them cost: the same
    # calls with /var/lib/nfs/sm on a memory file system of the host's own.
    # The daemon keeps its monitor directory open for a whole cycle, so it is
    # started again on the new directory (which hides the 5000 records).
    daemon.terminate()
    daemon.wait(10)
    r = h.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", "/var/lib/nfs/sm"])
    if r.returncode != 0:
        raise SystemExit(f"bench: mount: {r.stderr}")
    h.spawn([lab.build_path("bin/vigild"), "-F"])
    wait_until(lambda: registered(h) == 2, 10, "vigild")
    print("with /var/lib/nfs/sm on tmpfs (vigild started again on it, no host monitored)")
    print(f"{'procedure':<16}{'clients':>8}{'calls/s':>12}{'ratio to SM_NULL':>18}")
    for clients in (1, 16):
        null = rate(h, "null", clients, seconds)
        pair = rate(h, "monunmon", clients, seconds)
        print(f"{'SM_MON/SM_UNMON':<16}{clients:>8}{pair:>12.0f}{pair / null:>18.2f}")


def sync_counts(L, seconds):
    """SM_MON/SM_UNMON from 1 and 16 clients with /var/lib/nfs on the file
    system that forgets, which counts the syncs it is asked for."""
    h = L.host("syncs", {})
    h.spawn(["/usr/sbin/rpcbind", "-f", "-w"])
    wait_until(lambda: h.run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0, 10, "rpcbind")
    fifo = "/tmp/forgetfs.ctl"
    fs = h.spawn(["/usr/bin/python3", lab.source_path("tests/vigild/integration/forgetfs.py"), "/var/lib/nfs", fifo])
    wait_until(lambda: "ready" in fs.stdout_text(), 10, "forgetfs")

    def stats():
        n = fs.stdout_text().count("stats ")
        with open(h.path(fifo), "w") as f:
            f.write("stats\n")
        wait_until(lambda: fs.stdout_text().count("stats ") > n, 10, "forgetfs stats")
        import json
        return json.loads(fs.stdout_text().split("stats ")[-1].splitlines()[0])

    h.spawn([lab.build_path("bin/vigild"), "-F"])
    wait_until(lambda: registered(h) == 2, 10, "vigild")
    print(f"SM_MON/SM_UNMON with /var/lib/nfs on the counting file system ({seconds:g} s per figure)")
    print(f"{'clients':<10}{'calls/s':>12}{'file syncs/reply':>18}{'dir syncs/reply':>18}")
    for clients in (1, 16):
        before = stats()
        calls, per_s = run_client(h, "monunmon", clients, seconds)
        after = stats()
        files = after.get("fsync", 0) - before.get("fsync", 0)
        dirs = after.get("fsyncdir", 0) - before.get("fsyncdir", 0)
        print(f"{clients:<10}{per_s:>12.0f}{files / calls:>18.3f}{dirs / calls:>18.3f}")


PEER_SCRIPT = r'''
import resource, selectors, socket, struct, sys, time
n = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, n + 256)), hard))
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


def rcvbuf_errors(h):
    """The UDP RcvbufErrors counter of the host's network namespace."""
    lines = [line.split() for line in h.run(["cat", "/proc/net/snmp"]).stdout.splitlines() if line.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


def notify_time(L, peers):
    h = L.host(f"notifier{peers}", {})
    # The port mapper keeps to 127.0.0.1 (which it always serves; naming it
    # with -h makes this rpcbind crash, so 127.0.0.2 is named) and leaves
    # port 111 of the peers' addresses free.
    h.spawn(["/usr/sbin/rpcbind", "-f", "-w", "-h", "127.0.0.2"])
    wait_until(lambda: h.run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0, 10, "rpcbind")
    sm = h.path("/var/lib/nfs/sm")
    os.makedirs(sm)
    for i in range(peers):
        open(os.path.join(sm, f"127.1.{i // 250}.{1 + i % 250}"), "w").close()
    peer = h.spawn([sys.executable, "-c", PEER_SCRIPT, str(peers)])
    wait_until(lambda: "ready" in peer.stdout_text(), 60, "simulated peers")
    errors_before = rcvbuf_errors(h)
    start = time.monotonic()
    h.spawn([lab.build_path("bin/vigild"), "-F"])
    bak = h.path("/var/lib/nfs/sm.bak")
    wait_until(lambda: os.path.isdir(bak) and not os.listdir(bak) and "notified" in peer.stdout_text(), 120,
               "all peers notified")
    errors = rcvbuf_errors(h) - errors_before
    end, queries, notifies = peer.stdout_text().split("notified")[1].split()[:3]
    print(f"notify {peers} peers recorded at start: {float(end) - start:.3f} s from start to the last SM_NOTIFY, "
          f"{time.monotonic() - start:.3f} s until /var/lib/nfs/sm.bak was empty; "
          f"the peers received {queries} port queries and {notifies} SM_NOTIFY calls; "
          f"RcvbufErrors +{errors}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3
    with lab.Lab() as L:
        call_rates(L, seconds)
    with lab.Lab() as L:
        sync_counts(L, seconds)
    for peers in (500, 5000):
        with lab.Lab() as L:
            notify_time(L, peers)


if __name__ == "__main__":
    main()
