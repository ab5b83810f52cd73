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
per second as Linux slews an adjtime adjustment. Once a program changed the
clock's tick or frequency (adjtimex ADJ_TICK, ADJ_FREQUENCY), four lines
follow, "tick_us N", "freq N", "slew_base N" and "slew_start_ns N": the
clock then also gains (tick_us - 10000) * 100 ppm + freq / 65536 ppm of the
time since since_ns, and a frequency slew (the rate away from slew_base) has
run since slew_start_ns (-1: none). It is read under a shared flock and
rewritten under an exclusive one.

Every adjustment is one line of the host's event file /run/vclock.events:
"adjtime AMOUNT_NS MONO_NS MONO_NS" when an adjtime amount is handed over,
"frequency AMOUNT_NS START_NS END_NS" when a frequency slew ends (the rate
returns to where it started, or changes again), with what it moved the
clock; events() reads them.

lab.py calls prepare() once per clock host and wrap() for every program
started on one afterwards; tests use offset_ms(), set_offset_ms() and
pending_adjust_us() to read and set a host's clock from outside:

    a = lab.host("alpha", {net: "192.0.2.1"}, clock_ms=0)
    b = lab.host("beta", {net: "192.0.2.2"}, clock_ms=250)   # 250 ms ahead
    d = b.spawn([lablib.build_path("bin/horologd"), ...])     # runs on beta's clock
    vclock.offset_ms(b) - vclock.offset_ms(a)                 # the hosts' difference now
    vclock.pending_adjust_us(b)                               # what adjtime has still to slew
    vclock.rate_ppm(b)                                        # how fast tick and frequency run it
    vclock.events(b)                                          # each adjustment it was given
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
EVENTS = "/run/vclock.events"
TICK_US_NOMINAL = 10000
FREQ_PER_PPM = 65536
RATE_DIVISOR = FREQ_PER_PPM * 1_000_000  # freq units x ns per ns gained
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
    """The record as a dict; the rate fields at their nominal values when absent."""
    fields = {"tick_us": TICK_US_NOMINAL, "freq": 0, "slew_base": 0, "slew_start_ns": -1}
    for line in text.splitlines():
        key, value = line.split(" ")
        fields[key] = int(value)
    return fields


def _format(st):
    text = f"offset_ns {st['offset_ns']}\npending_ns {st['pending_ns']}\nsince_ns {st['since_ns']}\n"
    if st["tick_us"] != TICK_US_NOMINAL or st["freq"] != 0 or st["slew_start_ns"] >= 0:
        text += (f"tick_us {st['tick_us']}\nfreq {st['freq']}\nslew_base {st['slew_base']}\n"
                 f"slew_start_ns {st['slew_start_ns']}\n")
    return text


def _rate(st):
    """The clock's rate in freq units (2^-16 ppm)."""
    return (st["tick_us"] - TICK_US_NOMINAL) * 100 * FREQ_PER_PPM + st["freq"]


def _trunc_div(a, b):
    """Integer division toward zero, as the shim's."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def _offset(st, mono):
    """Offset in force at mono: slew progress and the rate's gain included."""
    gain = _trunc_div(max(0, mono - st["since_ns"]) * _rate(st), RATE_DIVISOR)
    return st["offset_ns"] + _slewed(st["pending_ns"], st["since_ns"], mono) + gain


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
        f.write(_format(_parse("") | {"offset_ns": _ms_to_ns(offset_ms), "pending_ns": 0,
                                      "since_ns": time.monotonic_ns()}))
    os.chmod(tmp, 0o666)
    os.rename(tmp, path)
    events = host.path(EVENTS)
    open(events, "w").close()
    os.chmod(events, 0o666)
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
    env["VCLOCK_EVENTS"] = EVENTS
    asan = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("verify_asan_link_order=")]
    env["ASAN_OPTIONS"] = ":".join(asan + ["verify_asan_link_order=0"])
    return NO_SYS_TIME + list(argv), env


def offset_ms(host):
    """How far host's clock is ahead of the real one now, in ms, slew progress included."""
    return _offset(_read(host), time.monotonic_ns()) / 1_000_000


def pending_adjust_us(host):
    """The adjtime adjustment still outstanding on host, in microseconds (truncated toward zero)."""
    st = _read(host)
    left = st["pending_ns"] - _slewed(st["pending_ns"], st["since_ns"], time.monotonic_ns())
    return -(-left // 1000) if left < 0 else left // 1000


def rate_ppm(host):
    """How much faster than real time tick and frequency run host's clock, in ppm (0: nominal)."""
    return _rate(_read(host)) / FREQ_PER_PPM


def frequency_slew(host):
    """The frequency slew running on host as (ppm away from where it started, ms moved so far), or None."""
    mono = time.monotonic_ns()
    st = _read(host)
    if st["slew_start_ns"] < 0:
        return None
    ppm = (_rate(st) - st["slew_base"]) / FREQ_PER_PPM
    return ppm, ppm * max(0, mono - st["slew_start_ns"]) / 1e9 / 1000


def events(host):
    """Each adjustment host's clock was given, oldest first: (kind, amount_ms, start_s, end_s), kind
    "adjtime" or "frequency", times on the monotonic clock (time.monotonic())."""
    out = []
    try:
        with open(host.path(EVENTS)) as f:
            for line in f:
                kind, amount, start, end = line.split()
                out.append((kind, int(amount) / 1e6, int(start) / 1e9, int(end) / 1e9))
    except FileNotFoundError:
        pass
    return out


def set_offset_ms(host, ms):
    """Steps host's clock to ms ahead of the real one; like a clock step, it ends any adjtime slew
    and keeps the rate."""
    with open(host.path(STATE), "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        st = _parse(f.read())
        text = _format(st | {"offset_ns": _ms_to_ns(ms), "pending_ns": 0, "since_ns": time.monotonic_ns()})
        f.seek(0)
        f.write(text)
        f.truncate()
