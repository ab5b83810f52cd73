"""Helpers of the role, round, date and relay scenarios of horologd.

Every host gets a virtual clock (so no program touches the real one and each
host's time can be read and set from outside); daemons run in the foreground
with tracing on; a small TSP peer written in Python plays the hosts that the
scenarios need to misbehave.
"""

import json
import re
import time

import pytest

import lab
import vclock

TSP_PORT = 525
TYPES = ["ANY", "ADJTIME", "ACK", "MASTERREQ", "MASTERACK", "SETTIME", "MASTERUP", "SLAVEUP",
         "ELECTION", "ACCEPT", "REFUSE", "CONFLICT", "RESOLVE", "QUIT", "DATE", "DATEREQ",
         "DATEACK", "TRACEON", "TRACEOFF", "MSITE", "MSITEREQ", "TEST", "SETDATE", "SETDATEREQ",
         "LOOP"]


SANITIZER_RE = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")
_daemons = []


def daemon(host, *args):
    """Starts horologd on host in the foreground with tracing, plus args."""
    p = host.spawn([lab.build_path("bin/horologd"), "-d", "-t", *args])
    _daemons.append(p)
    return p


@pytest.fixture(autouse=True)
def no_sanitizer_reports(lab):
    """Fails a scenario whose daemons reported a sanitizer error (checked
    before the lab, and with it their output, goes away)."""
    _daemons.clear()
    yield
    for p in _daemons:
        err = p.stderr_text()
        assert not SANITIZER_RE.search(err), err


def daemon_of(host):
    """The daemon process this scenario started on host with daemon()."""
    return next(p for p in _daemons if p.host is host)


def horologc(host, *args, timeout=30):
    """Runs horologc on host; returns the completed process."""
    return host.run([lab.build_path("bin/horologc"), *args], timeout=timeout)


def wait_log(host, pattern, timeout=30):
    """The first system-log record of host matching pattern."""
    return host.syslog.wait_for(pattern, timeout=timeout)


def logged(host, pattern):
    """1 when some system-log record of host matches pattern."""
    rx = re.compile(pattern)
    return any(rx.search(t) for t in host.syslog.texts())


def trace(host):
    """The host's protocol trace so far."""
    try:
        with open(host.path("/var/log/horologd.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_until(cond, timeout, what, step=0.2):
    """Polls cond() until it is true; fails with `what` on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def clock_ms(host):
    """Where host's clock will be once its outstanding adjtime slew is done, ms ahead of real
    time (a slew through the clock's frequency counts as far as it went)."""
    return vclock.offset_ms(host) + vclock.pending_adjust_us(host) / 1000.0


def force_rounds_until(master, cond, what, rounds=4, wait=8):
    """Forces rounds on master with horologc test until cond() holds."""
    for _ in range(rounds):
        assert horologc(master, "test").returncode == 0
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if cond():
                return
            time.sleep(0.2)
    raise AssertionError(f"{rounds} forced rounds did not bring {what}")


def start_master(L, net, name, addr, offset, *args):
    """A host that starts first on its net and so becomes its master."""
    h = L.host(name, {net: addr}, clock_ms=offset)
    p = daemon(h, "-M", *args)
    wait_log(h, r"^This machine is master$", timeout=20)
    return h, p


def start_slave(L, nets, name, offset, *args, master=None):
    """A host that joins a net whose master runs already; waits for its "slave to" line."""
    h = L.host(name, nets, clock_ms=offset)
    p = daemon(h, *args)
    if master is not None:
        wait_log(h, rf"^slave to {master}$", timeout=20)
    return h, p


# ---------------------------------------------------------------- a scripted TSP peer

PEER = r'''
import json, select, socket, struct, sys, time
TYPES = %(types)r
def pack(t, seq, name, sec=0, usec=0, hops=None, version=1):
    if hops is not None:
        body = struct.pack("!b7x", hops)
    elif TYPES[t] in ("ADJTIME", "SETTIME", "SETDATE", "SETDATEREQ"):
        body = struct.pack("!ii", sec, usec)
    else:
        body = bytes(8)
    return struct.pack("!BBH", t, version, seq) + body + name.encode().ljust(64, b"\0")[:64]
def unpack(b):
    t, v, seq = struct.unpack("!BBH", b[:4])
    sec, usec = struct.unpack("!ii", b[4:12])
    name = b[12:76].split(b"\0")[0].decode("latin-1")
    return {"type": TYPES[t] if t < len(TYPES) else t, "seq": seq, "sec": sec, "usec": usec, "name": name}
script = json.loads(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", script.get("port", 525)))
me = script["name"]
seen = []
answers = script.get("answer", {})
delay = script.get("delay", 0)
for step in script.get("send", []):
    if "raw" in step:
        s.sendto(bytes.fromhex(step["raw"]), (step["to"], 525))
    else:
        s.sendto(pack(TYPES.index(step["type"]), step.get("seq", 1), step.get("name", me),
                      step.get("sec", 0), step.get("usec", 0), step.get("hops"),
                      step.get("version", 1)), (step["to"], 525))
end = time.monotonic() + script.get("listen", 0)
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    r, _, _ = select.select([s], [], [], left)
    if not r:
        continue
    b, frm = s.recvfrom(1024)
    if len(b) < 76:
        continue
    m = unpack(b)
    if m["name"] == me:
        continue
    m["from"] = frm[0]
    seen.append(m)
    reply = answers.get(str(m["type"]))
    if reply:
        time.sleep(delay)
        s.sendto(pack(TYPES.index(reply), m["seq"], me), frm)
print(json.dumps(seen))
'''


def run_peer(host, script, timeout=60):
    """Runs the scripted peer on host: it sends script["send"], then for
    script["listen"] seconds records what arrives and answers the types in
    script["answer"] ({type: answer type}). Returns the packets it saw."""
    code = PEER % {"types": TYPES}
    r = host.run(["python3", "-c", code, json.dumps(script)], timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def ask_date_as(host, to, name, sec):
    """Has the scripted peer on host send one SETDATEREQ for the date `sec`
    (seconds since 1970) to the address `to`, in the name `name`."""
    run_peer(host, {"name": host.name, "listen": 1,
                    "send": [{"type": "SETDATEREQ", "to": to, "name": name, "seq": 4242, "sec": sec}]})


def spawn_peer(host, script):
    """Starts the scripted peer on host without waiting; see run_peer."""
    code = PEER % {"types": TYPES}
    return host.spawn(["python3", "-c", code, json.dumps(script)])


def peer_result(proc, timeout=60):
    """The packets a spawned peer saw, once it ended."""
    proc.wait(timeout)
    return json.loads(proc.stdout_text())
