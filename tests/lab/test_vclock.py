"""Virtual clocks: each clock host reads, steps and slews a clock of its own,
and answers ICMP Timestamp requests from it, while the machine's clock stays
untouched (every clock program runs without CAP_SYS_TIME)."""

import re
import time

import lab as lablib
import vclock

CAP_SYS_TIME = 25


def ctl(host, *args):
    """Runs vclock-ctl on host under its virtual clock."""
    r = host.run([lablib.build_path("bin/vclock-ctl")] + [str(a) for a in args])
    assert r.returncode == 0, r.stderr
    return r.stdout


def olddelta_us(out):
    m = re.fullmatch(r"olddelta (-?\d+) (-?\d+)\n", out)
    assert m, out
    return int(m.group(1)) * 1_000_000 + int(m.group(2))


def measure(host, addr):
    """The other host's clock minus host's own, in ms, measured with ICMP Timestamp requests."""
    r = host.run([lablib.build_path("bin/vclock-icmpts"), addr, "5"])
    assert r.returncode == 0, r.stderr
    m = re.match(r"offset_ms (-?[\d.]+) replies (\d+)", r.stdout)
    assert m, r.stdout
    return float(m.group(1))


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def test_timestamp_exchange_measures_the_difference_and_adjtime_closes_it(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.1"}, clock_ms=1000)
    beta = lab.host("beta", {net: "192.0.2.2"}, clock_ms=1250)
    # The kernels' own replies (real time, 1 s and more off) never get out.
    assert abs(measure(alpha, "192.0.2.2") - 250) <= 2
    assert abs(measure(beta, "192.0.2.1") + 250) <= 2

    assert olddelta_us(ctl(beta, "adjtime", -250000)) == 0
    t0 = time.monotonic()
    off0 = vclock.offset_ms(beta)
    wait_until(lambda: time.monotonic() - t0 >= 3, 10)
    off1 = vclock.offset_ms(beta)
    elapsed = time.monotonic() - t0
    # 500 us of the adjustment per second, reported as still outstanding.
    assert abs((off0 - off1) / elapsed - 0.5) < 0.02
    left = vclock.pending_adjust_us(beta)
    assert abs(left - (-250000 + 500 * elapsed)) < 100
    inside = olddelta_us(ctl(beta, "adjtime"))
    assert left <= inside <= left + 1000
    assert abs(measure(alpha, "192.0.2.2") - (250 - 0.5 * elapsed)) <= 2
    assert abs(vclock.offset_ms(alpha) - 1000) < 0.001

    # A new adjustment replaces the outstanding one, and a slew ends exactly.
    # The old slew goes on until the new call lands: what it still moved is the
    # difference between the outstanding amounts read before and replaced.
    pending0 = vclock.pending_adjust_us(beta)
    before = vclock.offset_ms(beta)
    replaced = olddelta_us(ctl(beta, "adjtime", -1000))
    assert left <= pending0 <= replaced < 0
    wait_until(lambda: vclock.pending_adjust_us(beta) == 0, 10)
    moved_meanwhile_ms = (replaced - pending0) / 1000
    assert abs(vclock.offset_ms(beta) - (before - moved_meanwhile_ms - 1)) < 0.01
    assert olddelta_us(ctl(beta, "adjtime")) == 0


def test_every_time_call_reads_the_virtual_clock_and_steps_move_it(lab):
    h = lab.host("gamma", {}, clock_ms=0)
    vclock.set_offset_ms(h, -90_000)
    before = time.time()
    out = ctl(h, "now")
    after = time.time()
    readings = dict(line.split(" ") for line in out.splitlines())
    assert set(readings) == {"gettimeofday", "clock_gettime", "clock_gettime_coarse", "timespec_get", "time"}
    for call, value in readings.items():
        v = float(value) + 90
        low = int(before) if call == "time" else before - 0.01
        assert low <= v <= after + 0.01, (call, value, before, after)
    py = h.run(["/usr/bin/python3", "-c", "import time; print(time.time())"])
    assert abs(float(py.stdout) + 90 - time.time()) < 5

    # settimeofday moves the offset and cancels an outstanding slew.
    ctl(h, "adjtime", 100000)
    assert vclock.pending_adjust_us(h) > 0
    ctl(h, "step", 5000)
    assert abs(vclock.offset_ms(h) - (-85_000)) < 50
    assert vclock.pending_adjust_us(h) == 0
    # So does clock_settime.
    now = time.time()
    target = int(now) + 3600
    ctl(h, "setclock", target, 0)
    expected = (target - now) * 1000  # less the time it took to start vclock-ctl
    assert expected - 5000 < vclock.offset_ms(h) <= expected + 1
    assert vclock.pending_adjust_us(h) == 0
    # And a step from outside.
    vclock.set_offset_ms(h, 42.5)
    assert vclock.offset_ms(h) == 42.5
    assert vclock.pending_adjust_us(h) == 0


def test_without_the_shim_the_clock_cannot_be_set(lab):
    h = lab.host("delta", {}, clock_ms=0)
    # Every program a clock host runs lacks CAP_SYS_TIME.
    status = h.run(["cat", "/proc/self/status"]).stdout
    for field in ("CapEff", "CapPrm", "CapBnd"):
        caps = int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        assert not caps & (1 << CAP_SYS_TIME), field
    # A call the shim did not catch fails instead of moving the real clock:
    # here the shim is absent, and stepping by 0 ms is harmless in any case.
    r = h.run(vclock.NO_SYS_TIME + [lablib.build_path("bin/vclock-ctl"), "step", "0"], raw=True)
    assert r.returncode == 1
    assert "settimeofday: Operation not permitted" in r.stderr
