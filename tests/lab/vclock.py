"""Virtual clocks for lab hosts.

All lab hosts share the machine's one clock, which must never change. A host
created with clock_ms gets a clock of its own instead: a state file at its
/run/vclock.state, read and changed by libvclock.so (preloaded into every
program the host runs) and by the host's ICMP Timestamp responder,
vclock-icmpd, which answers in place of the kernel (an nftables table
"vclock" in the host drops the kernel's own timestamp replies and lets the
responder's marked ones out).

The state file holds three lines, "offset_ns N", "pending_ns N" and
"since_ns N": the host's clock reads real time + offset_ns + the part of
pending_ns slewed in since since_ns (CLOCK_MONOTONIC), at 500 microseconds
per second as Linux slews an adjtime adjustment. It is read under a shared
flock and rewritten under an exclusive one.

lab.py calls prepare() once per clock host and wrap() for every program
started on one afterwards; tests use offset_ms(), set_offset_ms() and
pending_adjust_us() to read and set a host's clock from outside:

    a = lab.host("alpha", {net: "192.0.2.1"}, clock_ms=0)
    b = lab.host("beta", {net: "192.0.2.2"}, clock_ms=250)   # 250 ms ahead
    d = b.spawn([lablib.build_path("bin/horologd"), ...])     # runs on beta's clock
    vclock.offset_ms(b) - vclock.offset_ms(a)                 # the hosts' difference now
    vclock.pending_adjust_us(b)                               # what adjtime has still to slew
    vclock.set_offset_ms(b, 20000)                            # step beta to 20 s ahead

Programs on a clock host run without CAP_SYS_TIME, so a clock call the
library misses fails with EPERM rather than moving the machine's clock.
Sanitized programs accept the preloaded (unsanitized) library only with
ASAN_OPTIONS=verify_asan_link_order=0, which wrap() adds. Calls the C
library makes internally (the timestamps syslog() writes, logwtmp's
records) read the real clock, not the host's.
"""

import fcntl
import os
import time

import lab

STATE = "/run/vclock.state"
MARK = 0x76636C6B
SLEW_DIVISOR = 2000  # ns of elapsed time per ns of slew: 500 us per second
NO_SYS_TIME = ["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--"]
READY_TIMEOUT = 10

_NFT_RULES = f"""table ip vclock {{
  chain out {{
    type filter hook output priority 0; policy accept;
    icmp type timestamp-reply meta mark != {MARK:#x} drop
  }}
}}
"""


def _parse(text):
    fields = {}
    for line in text.splitlines():
        key, value = line.split(" ")
        fields[key] = int(value)
    return fields["offset_ns"], fields["pending_ns"], fields["since_ns"]


def _format(offset, pending, since):
    return f"offset_ns {offset}\npending_ns {pending}\nsince_ns {since}\n"


def _slewed(pending, since, mono):
    """The part of pending slewed in between since and mono (same arithmetic as the shim)."""
    if pending == 0 or mono <= since:
        return 0
    done = (mono - since) // SLEW_DIVISOR
    return min(done, pending) if pending > 0 else max(-done, pending)


def _read(host):
    with open(host.path(STATE)) as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        return _parse(f.read())


def _ms_to_ns(ms):
    return int(round(ms * 1_000_000))


def prepare(host, offset_ms):
    """Gives host a clock offset_ms ahead of the real one, its nftables rule and its responder."""
    path = host.path(STATE)
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(_format(_ms_to_ns(offset_ms), 0, time.monotonic_ns()))
    os.chmod(tmp, 0o666)
    os.rename(tmp, path)
    r = host.run(["nft", "-f", "-"], input=_NFT_RULES, raw=True)
    if r.returncode != 0:
        raise RuntimeError(f"nft on {host.name}: {r.stderr.strip()}")
    p = host.spawn(NO_SYS_TIME + [lab.build_path("bin/vclock-icmpd"), "-s", STATE], raw=True)
    deadline = time.monotonic() + READY_TIMEOUT
    while "vclock-icmpd: ready" not in p.stdout_text():
        if p.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"vclock-icmpd on {host.name} did not start: {p.stderr_text().strip()}")
        time.sleep(0.02)
    host.vclock_responder = p


def wrap(host, argv, env):
    """The command and environment that run argv on host under its virtual clock, without CAP_SYS_TIME."""
    env = dict(env)
    lib = lab.build_path("lib/libvclock.so")
    preload = [p for p in env.get("LD_PRELOAD", "").replace(":", " ").split() if p and p != lib]
    env["LD_PRELOAD"] = " ".join([lib] + preload)
    env["VCLOCK_STATE"] = STATE
    asan = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("verify_asan_link_order=")]
    env["ASAN_OPTIONS"] = ":".join(asan + ["verify_asan_link_order=0"])
    return NO_SYS_TIME + list(argv), env


def offset_ms(host):
    """How far host's clock is ahead of the real one now, in ms, slew progress included."""
    offset, pending, since = _read(host)
    return (offset + _slewed(pending, since, time.monotonic_ns())) / 1_000_000


def pending_adjust_us(host):
    """The adjtime adjustment still outstanding on host, in microseconds (truncated toward zero)."""
    offset, pending, since = _read(host)
    left = pending - _slewed(pending, since, time.monotonic_ns())
    return -(-left // 1000) if left < 0 else left // 1000


def set_offset_ms(host, ms):
    """Steps host's clock to ms ahead of the real one; like a clock step, it ends any slew."""
    with open(host.path(STATE), "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        text = _format(_ms_to_ns(ms), 0, time.monotonic_ns())
        f.seek(0)
        f.write(text)
        f.truncate()
