"""Benchmark of horologd in lab hosts (needs root; run from the checkout with the lab on the path):

  LAB_BUILD=build [LAB_BEFORE=other-build] PYTHONPATH=tests/lab \
      python3 bench/horologd/bench_horologd.py [SLAVES [HOSTS [SEED]]]

Build directories may be relative to the current directory. With
LAB_BEFORE, every figure is measured for that build too, in the same run,
and printed with its ratio (LAB_BUILD / LAB_BEFORE).

1. Round time: one master (-M -t) and SLAVES slaves (default 250), all
   joined; after one forced round that settles every new slave, the time
   from a forced round's TEST (horologc test) until the master has sent its
   correction to every slave.
2. Memory of the master's daemon processes at that size (VmRSS, and the
   network process alone where the daemon runs as two).
3. Spread: HOSTS hosts (default 20, the master among them) whose clocks
   start up to 500 ms apart (uniform, the seed printed), two forced rounds,
   then the largest minus the smallest clock.
"""

import os
import random
import re
import sys
import time

for var in ("LAB_BUILD", "LAB_BEFORE"):
    if os.environ.get(var):
        os.environ[var] = os.path.abspath(os.environ[var])

import lab  # noqa: E402
import vclock  # noqa: E402

NET = "192.0.2.0/24"


def wait_until(cond, timeout, what, step=0.01):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"bench: timed out waiting for {what}")
        time.sleep(step)


def trace(host):
    try:
        with open(host.path("/var/log/horologd.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def horologc(host, *args):
    r = host.run([lab.build_path("bin/horologc"), *args], timeout=60)
    if r.returncode != 0:
        raise SystemExit(f"bench: horologc {' '.join(args)}: {r.stdout}{r.stderr}")


def start(L, count, offsets):
    """A master and count - 1 slaves on one net, all joined; returns the hosts."""
    net = L.net("a", NET)
    hosts = []
    for i in range(count):
        h = L.host(f"h{i}", {net: f"192.0.2.{2 + i}"}, clock_ms=offsets[i])
        h.daemon = h.spawn([lab.build_path("bin/horologd"), "-d", *(["-M", "-t"] if i == 0 else [])])
        if i == 0:
            h.syslog.wait_for(r"^This machine is master$", timeout=30)
        hosts.append(h)
    for h in hosts[1:]:
        h.syslog.wait_for(r"^slave to h0$", timeout=60)
    return hosts


ORDER_RE = re.compile(r"^acksend: to \S+: (ADJTIME|SETTIME) 1 ", re.M)


def forced_round(master, slaves):
    """Forces a round; returns the seconds until every slave was sent its order."""
    before = len(ORDER_RE.findall(trace(master)))
    t0 = time.monotonic()
    horologc(master, "test")
    wait_until(lambda: len(ORDER_RE.findall(trace(master))) >= before + slaves, 120, "the round's orders", 0.005)
    took = time.monotonic() - t0
    wait_until(lambda: "measurements finished" in trace(master).rsplit("measurements starting", 1)[-1], 60,
               "the round's end")
    return took


def rss_kb(host, name):
    total = 0
    for pid in host.pids(name):
        r = host.run(["cat", f"/proc/{pid}/status"], raw=True)
        m = re.search(r"^VmRSS:\s+(\d+) kB", r.stdout, re.M)
        total += int(m.group(1)) if m else 0
    return total


def figures(slaves, hosts, seed):
    out = {}
    with lab.Lab() as L:
        hs = start(L, slaves + 1, [0] * (slaves + 1))
        forced_round(hs[0], slaves)
        time.sleep(2)
        out["round_s"] = forced_round(hs[0], slaves)
        out["net_rss_kb"] = rss_kb(hs[0], "horologd-net")
        out["clock_rss_kb"] = rss_kb(hs[0], "horologd")
    rng = random.Random(seed)
    offsets = [0] + [rng.uniform(-500, 500) for _ in range(hosts - 1)]
    with lab.Lab() as L:
        hs = start(L, hosts, offsets)
        before = [vclock.offset_ms(h) for h in hs]
        for _ in range(2):
            forced_round(hs[0], hosts - 1)
            time.sleep(1)
        # A slew through the clock's tick tells where it ends only once
        # it has ended (a few seconds for these corrections).
        running = getattr(vclock, "frequency_slew", None)
        deadline = time.monotonic() + 130
        while running and any(running(h) is not None for h in hs) and time.monotonic() < deadline:
            time.sleep(0.2)
        clocks = [vclock.offset_ms(h) + vclock.pending_adjust_us(h) / 1000.0 for h in hs]
        out["spread_before_ms"] = max(before) - min(before)
        out["spread_ms"] = max(clocks) - min(clocks)
    return out


def main():
    slaves = int(sys.argv[1]) if len(sys.argv) > 1 else 250
    hosts = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else int(time.time())
    print(f"seed {seed}", flush=True)
    builds = [("after", os.environ.get("LAB_BUILD", lab.build_path(".")))]
    if os.environ.get("LAB_BEFORE"):
        builds.insert(0, ("before", os.environ["LAB_BEFORE"]))
    results = {}
    for label, build in builds:
        os.environ["LAB_BUILD"] = build
        results[label] = figures(slaves, hosts, seed)
        r = results[label]
        print(f"{label}: round at {slaves} slaves {r['round_s']:.3f} s; daemon RSS {r['clock_rss_kb']} kB"
              f" + network process {r['net_rss_kb']} kB; spread of {hosts} hosts {r['spread_before_ms']:.1f} ms"
              f" -> {r['spread_ms']:.1f} ms after two rounds", flush=True)
    if len(results) == 2:
        a, b = results["after"], results["before"]
        print(f"ratio after/before: round {a['round_s'] / b['round_s']:.2f}, spread "
              f"{a['spread_ms'] / b['spread_ms'] if b['spread_ms'] else float('nan'):.2f}, memory of all "
              f"processes {(a['clock_rss_kb'] + a['net_rss_kb']) / b['clock_rss_kb']:.2f}")


if __name__ == "__main__":
    main()
