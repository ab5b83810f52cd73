"""Scenarios: date changes through horologc, stepped when large, slewed
through rounds when small."""

import time


import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401

UTMP_SIZE = 384  # struct utmp on Linux: type at 0, line at 8 (32 bytes), user at 44 (32 bytes)


def wtmp_records(host):
    """(line, user) of every login accounting record on host."""
    with open(host.path("/var/log/wtmp"), "rb") as f:
        data = f.read()
    out = []
    for i in range(0, len(data) - UTMP_SIZE + 1, UTMP_SIZE):
        rec = data[i:i + UTMP_SIZE]
        line = rec[8:40].split(b"\0")[0].decode()
        user = rec[44:76].split(b"\0")[0].decode()
        out.append((line, user))
    return out


def three_hosts(lab):
    net = lab.net("a", "192.0.2.0/24")
    hosts = []
    for name in ("alpha", "beta", "gamma"):
        h = lab.host(name, {net: f"192.0.2.{10 + len(hosts)}"}, clock_ms=0)
        open(h.path("/var/log/wtmp"), "wb").close()
        hosts.append(h)
    alpha, beta, gamma = hosts
    H.daemon(alpha, "-M")
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    for h in (beta, gamma):
        H.daemon(h, "-M")
        H.wait_log(h, r"^slave to alpha$", timeout=20)
    # Let the master's first round pass before the date changes.
    H.wait_until(lambda: "measurements finished" in H.trace(alpha) or "local correction" in H.trace(alpha)
                 or H.trace(alpha).count("LOOP") > 0, 20, "the master's first round")
    return alpha, beta, gamma


def test_large_change_steps_every_clock(lab):
    alpha, beta, gamma = three_hosts(lab)
    before = {h.name: H.clock_ms(h) for h in (alpha, beta, gamma)}
    r = H.horologc(alpha, "date", "+30")
    assert r.returncode == 0, r.stderr
    assert "acknowledged by alpha" in r.stdout
    H.wait_log(alpha, r"^date changed by alpha from ", timeout=10)
    for h in (beta, gamma):
        H.wait_log(h, r"^date changed by alpha from ", timeout=15)
    for h in (alpha, beta, gamma):
        moved = H.vclock.offset_ms(h) - before[h.name]
        assert 29900 < moved < 30100, (h.name, moved)
    # The step is framed by the two login accounting records of user "date".
    assert ("|", "date") in wtmp_records(alpha) and ("}", "date") in wtmp_records(alpha)
    assert wtmp_records(alpha).index(("|", "date")) < wtmp_records(alpha).index(("}", "date"))
    assert ("|", "date") in wtmp_records(beta) and ("}", "date") in wtmp_records(beta)

    # An absolute date, in seconds since 1970, is set the same way.
    before = H.vclock.offset_ms(alpha)
    target = int(time.time() + before / 1000.0) + 20
    r = H.horologc(alpha, "date", f"@{target}")
    assert r.returncode == 0, r.stderr
    H.wait_until(lambda: 18000 < H.vclock.offset_ms(alpha) - before < 22000, 10,
                 "alpha set to the absolute date")


def test_small_change_through_a_slave_is_slewed(lab):
    alpha, beta, gamma = three_hosts(lab)
    before = {h.name: H.vclock.offset_ms(h) for h in (alpha, beta, gamma)}
    # Asked at a slave, the change goes to the master as SETDATEREQ, and the
    # slave acknowledges once the master did.
    r = H.horologc(beta, "date", "+5")
    assert r.returncode == 0, r.stderr
    H.wait_log(beta, r"^forwarding date change by beta to ", timeout=5)
    H.wait_log(alpha, r"^date changed by beta from ", timeout=20)
    # Every clock is being slewed forward, fast, through its frequency (5 s
    # take a minute); none was stepped.
    start = time.monotonic()
    for h in (alpha, beta, gamma):
        H.wait_until(lambda h=h: (H.vclock.frequency_slew(h) or (0, 0))[0] > 83000, 20,
                     f"a fast slew forward on {h.name}")
    for h in (alpha, beta, gamma):
        moved = H.vclock.offset_ms(h) - before[h.name]
        assert 0 <= moved < 83.4 * (time.monotonic() - start) + 100, (h.name, moved)
    # Stopped mid-slew, each daemon leaves what its slew had still to do to
    # the gradual adjustment: every clock still heads for 5 s ahead.
    for h in (alpha, beta, gamma):
        p = H.daemon_of(h)
        p.terminate()
        p.wait(10)
    for h in (alpha, beta, gamma):
        assert H.vclock.frequency_slew(h) is None and H.vclock.rate_ppm(h) == 0, h.name
        assert abs(H.clock_ms(h) - before[h.name] - 5000) < 100, h.name
        assert H.vclock.pending_adjust_us(h) > 1_000_000, h.name
    assert not H.logged(beta, r"^date changed by")
    assert wtmp_records(alpha) == []


def test_untrusted_date_change_is_refused(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"}, clock_ms=0)
    H.daemon(alpha, "-F", "alpha")
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    outsider = lab.host("outsider", {net: "192.0.2.20"}, clock_ms=0)
    before = H.vclock.offset_ms(alpha)
    seen = H.run_peer(outsider, {"name": "outsider", "listen": 2,
                                 "send": [{"type": "SETDATE", "to": "192.0.2.10", "sec": 2000000000}]})
    H.wait_log(alpha, r"^attempted date change by outsider to ", timeout=10)
    assert not [m for m in seen if m["type"] == "DATEACK"]
    assert abs(H.vclock.offset_ms(alpha) - before) < 50
