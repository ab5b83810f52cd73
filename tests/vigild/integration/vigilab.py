"""Helpers for the status monitor's lab scenarios: rpcbind and vigild in lab
hosts, calls through the test clients, and waiting for conditions."""

import json
import os
import sys
import time

import lab as lablib

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "nsmclient.py")
LOCKMGR = os.path.join(HERE, "lockmgr.py")
FLOOD = os.path.join(HERE, "flood.py")
PROBER = os.path.join(HERE, "prober.py")
LOCAL5 = 21
PRIV = "00112233445566778899aabbccddeeff"


def vigild_path():
    return lablib.build_path("bin/vigild")


def wait_until(cond, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def start_rpcbind(h):
    p = h.spawn(["/usr/sbin/rpcbind", "-f", "-w"])
    wait_until(lambda: h.run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0, what=f"rpcbind on {h.name}")
    return p


def registered(h, prog="100024"):
    out = h.run(["rpcinfo", "-p", "127.0.0.1"]).stdout
    return [line.split() for line in out.splitlines() if line.split()[:1] == [prog]]


def start_vigild(h, *args, debug=False):
    """vigild -F (and -d) in host h, waiting until it is registered over UDP and TCP."""
    argv = [vigild_path(), "-F"] + (["-d"] if debug else []) + list(args)
    p = h.spawn(argv)
    wait_until(lambda: len(registered(h)) == 2 or p.poll() is not None, what=f"vigild on {h.name}")
    assert p.poll() is None, p.stderr_text()
    return p


def nsm(h, proc, *args, host="127.0.0.1", tcp=False):
    """One NSM call made from inside host h; the client's JSON answer."""
    argv = [sys.executable, CLIENT, "--host", host] + (["--tcp"] if tcp else []) + [proc] + [str(a) for a in args]
    r = h.run(argv)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def start_lockmgr(h, *args):
    p = h.spawn([sys.executable, LOCKMGR] + [str(a) for a in args])
    wait_until(lambda: "registered" in p.stdout_text() or p.poll() is not None, what="lock manager")
    assert p.poll() is None, p.stderr_text()
    return p


def events(p, kind=None):
    out = []
    for line in p.stdout_text().splitlines():
        if line.strip():
            e = json.loads(line)
            if kind is None or e.get("event") == kind:
                out.append(e)
    return out


def log_count(h, text):
    """How many system-log records of host h read exactly text."""
    return sum(1 for t in h.syslog.texts() if t == text)


def wait_new_line(h, text, before, timeout=10):
    """Waits until more than `before` records read exactly text, so a line
    that an earlier request already produced does not count again."""
    wait_until(lambda: log_count(h, text) > before, timeout, what=f"log line {text!r}")


def vigild_log(h):
    """The system-log records written by vigild (facility LOCAL5)."""
    return [r for r in h.syslog.records() if r.ident == "vigild"]


def read_state(h):
    with open(h.path("/var/lib/nfs/state"), "rb") as f:
        return int.from_bytes(f.read()[:4], "little")


def sm_files(h, d="sm"):
    path = h.path(f"/var/lib/nfs/{d}")
    return sorted(os.listdir(path)) if os.path.isdir(path) else []

SILENT = [sys.executable, os.path.join(HERE, "silentpeer.py")]


def stop_vigild(p):
    """SIGTERM, exit status 0; under the sanitizers the leak check runs at that exit."""
    p.terminate()
    rc = p.wait(15)
    assert rc == 0, p.stderr_text()[-4000:]
