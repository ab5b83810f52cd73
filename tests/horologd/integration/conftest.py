"""Shared helpers of the horologd scenarios.

Every host that runs horologd gets a virtual clock (clock_ms): the daemon
slews its clock at start-up, and only on a clock host does that reach the
host's own clock instead of the machine's, with CAP_SYS_TIME dropped.
"""

import os
import re
import time

import lab as lablib

pytest_plugins = ["labfixtures"]

TRACE = "/var/log/horologd.log"
HOST_DOWN = 2147483647
MEASURE_GOOD = 1
MEASURE_NONSTD_TIME = 3


def horologd():
    return lablib.build_path("bin/horologd")


def clock_host(lab, name, nets, clock_ms=0):
    """A lab host that may run horologd: it always has a virtual clock."""
    return lab.host(name, nets, clock_ms=clock_ms)


def run_horologd(host, *args, timeout=30):
    """Runs horologd with these arguments to its end (start-up errors)."""
    return host.run([horologd()] + [str(a) for a in args], timeout=timeout)


def spawn_horologd(host, *args):
    """Starts horologd in the foreground (-d is added) and returns the process."""
    return host.spawn([horologd(), "-d"] + [str(a) for a in args])


def wait_for(cond, timeout, what):
    """Polls cond until it is true; fails the test with `what` on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def trace_text(host):
    """The host's trace file, or "" while there is none."""
    try:
        with open(host.path(TRACE), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for_trace(host, pattern, timeout=15):
    """Waits until the host's trace file matches pattern (re.search); returns the text."""
    rx = re.compile(pattern)
    return wait_for(lambda: trace_text(host) if rx.search(trace_text(host)) else None, timeout,
                    f"trace line {pattern!r} on {host.name}")


def remove_service(host):
    """Drops the horologd line from the host's copy of the services database."""
    path = host.path("/etc/services")
    with open(path) as f:
        lines = f.readlines()
    with open(path, "w") as f:
        f.writelines(l for l in lines if not l.split() or l.split()[0] != "horologd")


def add_network(host, name, number):
    """Adds a line to the host's copy of the networks database."""
    with open(host.path("/etc/networks"), "a") as f:
        f.write(f"{name}\t{number}\n")


def measure(host, addr, name=None, max_ms=3000, trial_ms=100, timeout=30):
    """Runs one measurement of the daemon's measure module on host; returns (result, delta, seconds)."""
    argv = [lablib.build_path("bin/horologd-measure"), addr, name or addr, max_ms, trial_ms]
    start = time.monotonic()
    r = host.run(argv, timeout=timeout)
    took = time.monotonic() - start
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"result (-?\d+) delta (-?\d+)\n", r.stdout)
    assert m, r.stdout + r.stderr
    return int(m.group(1)), int(m.group(2)), took
