"""Scenarios: one master per net, slaves set to its time, rounds that keep
the clocks together, and a new master elected when the old one stops."""


import time

import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401


def test_one_master_slaves_follow_and_a_round_joins_the_clocks(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, pb = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 300, "-M", master="alpha")
    gamma, pg = H.start_slave(lab, {net: "192.0.2.12"}, "gamma", -200, "-M", master="alpha")
    delta, pd = H.start_slave(lab, {net: "192.0.2.13"}, "delta", 100, master="alpha")

    # Joining slaves are ordered to the master's time at once.
    for h in (beta, gamma, delta):
        H.wait_until(lambda h=h: "SETTIME" in H.trace(h), 30, f"{h.name} told the master's time")

    # Scatter the clocks again and force a round: every clock ends within
    # 10 ms of the weighted median of the four.
    base = H.clock_ms(alpha)
    for h, ms in ((beta, 40), (gamma, -30), (delta, 20)):
        H.vclock.set_offset_ms(h, base + ms)
    hosts = (alpha, beta, gamma, delta)

    def together():
        c = [H.clock_ms(h) for h in hosts]
        return max(c) - min(c) < 10

    H.force_rounds_until(alpha, together, "all four clocks within 10 ms")
    clocks = [H.clock_ms(h) for h in hosts]
    assert max(clocks) - min(clocks) < 10, clocks
    # They meet inside the spread of the four clocks, near its middle.
    meeting = sum(clocks) / len(clocks) - base
    assert -30 < meeting < 40, meeting

    # Exactly one master; the host without -M never claims the role.
    assert H.logged(alpha, r"^This machine is master$")
    for h in (beta, gamma, delta):
        assert not H.logged(h, r"^This machine is master$"), h.name
    for p in (pa, pb, pg, pd):
        assert p.poll() is None


def test_master_stops_and_a_slave_is_elected(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, pb = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, "-M", master="alpha")
    gamma, pg = H.start_slave(lab, {net: "192.0.2.12"}, "gamma", 0, "-M", master="alpha")
    delta, pd = H.start_slave(lab, {net: "192.0.2.13"}, "delta", 0, master="alpha")
    pa.kill()
    pa.wait(10)

    assert H.horologc(beta, "test").returncode == 0
    H.wait_log(beta, r"^This machine is a candidate time master$", timeout=20)
    H.wait_log(beta, r"^This machine is master$", timeout=20)
    H.wait_log(gamma, r"^slave to beta$", timeout=20)
    H.wait_log(delta, r"^slave to beta$", timeout=20)
    r = H.horologc(gamma, "msite")
    assert r.returncode == 0 and r.stdout.strip() == "beta", (r.stdout, r.stderr)
    assert not H.logged(delta, r"^This machine is")


def test_host_without_a_master_follows_one_that_appears(lab):
    net = lab.net("a", "192.0.2.0/24")
    # delta may not be master and finds none: it waits without a role.
    delta = lab.host("delta", {net: "192.0.2.13"}, clock_ms=150)
    pd = H.daemon(delta)
    H.wait_until(lambda: "NOMASTER" in H.trace(delta) and "Looking for loops" in H.trace(delta), 20,
                 "delta without a master")
    # A master announces itself: delta follows it and takes its corrections.
    alpha, _ = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    H.wait_log(delta, r"^slave to alpha$", timeout=20)
    H.force_rounds_until(alpha, lambda: abs(H.clock_ms(delta) - H.clock_ms(alpha)) < 10,
                         "delta corrected onto the network's time")
    r = H.horologc(delta, "trace", "off")
    assert r.returncode == 0 and "tracing off at delta" in r.stdout, (r.stdout, r.stderr)
    r = H.horologc(delta, "trace", "on")
    assert r.returncode == 0 and "tracing on at delta" in r.stdout, (r.stdout, r.stderr)
    assert pd.poll() is None


def test_an_order_of_nothing_ends_the_slew_of_an_earlier_one(lab):
    # A correction of 0 ms is an order like any other: the slave's clock
    # stops slewing toward the earlier one.
    net = lab.net("a", "192.0.2.0/24")
    H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, pb = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, master="alpha")
    ctl = lab.host("ctl", {net: "192.0.2.66"}, clock_ms=0)

    def order(seq, sec):
        seen = H.run_peer(ctl, {"name": "alpha", "listen": 1,
                                "send": [{"type": "ADJTIME", "to": "192.0.2.11", "seq": seq, "sec": sec}]})
        assert [m for m in seen if m["type"] == "ACK" and m["seq"] == seq], seen

    before = H.vclock.offset_ms(beta)
    order(4100, 5)
    start = H.vclock.frequency_slew(beta)
    assert start is not None and start[0] > 83000, start
    order(4101, 0)
    assert H.vclock.frequency_slew(beta) is None and H.vclock.rate_ppm(beta) == 0
    assert abs(H.vclock.pending_adjust_us(beta)) < 1000
    # The slew toward 5 s ran only until the order of nothing came.
    slews = [e for e in H.vclock.events(beta) if e[0] == "frequency"]
    moved = H.vclock.offset_ms(beta) - before
    assert 0 < slews[-1][1] < 2000 and abs(moved - slews[-1][1]) < 1, (slews, moved)
    time.sleep(1)
    assert abs(H.vclock.offset_ms(beta) - before - moved) < 0.01
    assert pb.poll() is None
