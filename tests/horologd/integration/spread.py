"""Twenty lab hosts on one net whose clocks lie up to 500 ms apart, one
synchronisation round, and how far apart the clocks themselves are in the
time after it: the scenario of test_spread.py, and run on its own a script
that prints the figures

    LAB_BUILD=build PYTHONPATH=tests/lab python3 tests/horologd/integration/spread.py [SEED]

(the actual spread at 5, 15, 60 and 300 s after the round, and the spread
of where the clocks are heading). It uses only what every version of the
lab's virtual clocks offers, so the same script measures older builds too.
"""

import random
import sys
import time

import lab
import vclock

SLAVES = 19
SCATTER_MS = 500


def spread(values):
    return max(values) - min(values)


def actual(hosts):
    """Each host's clock now, ms ahead of real time."""
    return [vclock.offset_ms(h) for h in hosts]


def heading(hosts):
    """Where each host's clock is heading: now plus the adjtime amount still outstanding."""
    return [vclock.offset_ms(h) + vclock.pending_adjust_us(h) / 1000.0 for h in hosts]


def settled(hosts):
    """1 when no host's clock runs at another rate than its own (nothing is slewed through the
    kernel's frequency); always 1 for clocks that know no rates."""
    running = getattr(vclock, "frequency_slew", None)
    return running is None or all(running(h) is None for h in hosts)


def wait(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


def horologc_test(master):
    r = master.run([lab.build_path("bin/horologc"), "test"], timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr


def start(L, seed):
    """The master alpha and SLAVES slaves, all following it, each clock set to the master's;
    returns (hosts, processes) with the master first."""
    rng = random.Random(seed)
    net = L.net("a", "192.0.2.0/24")
    master = L.host("alpha", {net: "192.0.2.10"}, clock_ms=0)
    procs = [master.spawn([lab.build_path("bin/horologd"), "-d", "-M"])]
    master.syslog.wait_for(r"^This machine is master$", timeout=30)
    hosts = [master]
    for i in range(SLAVES):
        h = L.host(f"h{i + 1:02d}", {net: f"192.0.2.{11 + i}"}, clock_ms=rng.uniform(-SCATTER_MS, SCATTER_MS))
        procs.append(h.spawn([lab.build_path("bin/horologd"), "-d"]))
        hosts.append(h)
    for h in hosts[1:]:
        h.syslog.wait_for(r"^slave to alpha$", timeout=60)
    # A first round sets every slave the master had not set yet; once its
    # slews are done, every clock is within a few ms of the master's.
    horologc_test(master)
    wait(lambda: spread(heading(hosts)) < 30 and settled(hosts), 120, "the slaves set to the master's time")
    time.sleep(1)
    wait(lambda: settled(hosts), 30, "the slews of the first round")
    return hosts, procs


def scatter(hosts, seed):
    """Moves every slave's clock to up to SCATTER_MS away from the master's."""
    rng = random.Random(seed + 1)
    base = vclock.offset_ms(hosts[0])
    for h in hosts[1:]:
        vclock.set_offset_ms(h, base + rng.uniform(-SCATTER_MS, SCATTER_MS))


def one_round(hosts, seconds, every=0.25):
    """Forces a round and samples the clocks for `seconds` from then on: a list of
    (seconds since the round was asked for, actual offsets, headings)."""
    master = hosts[0]
    horologc_test(master)
    t0 = time.monotonic()
    samples = []
    while True:
        t = time.monotonic() - t0
        samples.append((t, actual(hosts), heading(hosts)))
        if t >= seconds:
            return samples
        time.sleep(max(0.0, every - (time.monotonic() - t0 - t)))


def at(samples, seconds):
    """The first sample taken at or after `seconds`."""
    for s in samples:
        if s[0] >= seconds:
            return s
    return samples[-1]


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    print(f"seed {seed}: {SLAVES + 1} hosts, slaves scattered over +-{SCATTER_MS} ms, one forced round")
    with lab.Lab() as L:
        hosts, procs = start(L, seed)
        scatter(hosts, seed)
        print(f"  before the round: actual spread {spread(actual(hosts)):.1f} ms")
        samples = one_round(hosts, 300)
        for s in (5, 15, 60, 300):
            t, act, _ = at(samples, s)
            print(f"  {s:3d} s after the round: actual spread {spread(act):7.1f} ms")
        t, _, head = at(samples, 60)
        print(f"  eventual spread (where the clocks head, at 60 s): {spread(head):.1f} ms")
        within = next((t for t, act, _ in samples if spread(act) < 10), None)
        print("  actual spread first under 10 ms: " + (f"{within:.1f} s after the round" if within is not None
                                                        else "not within 300 s"))
        for p in procs:
            assert p.poll() is None, "a daemon stopped"


if __name__ == "__main__":
    main()
