"""Scenarios: hostile peers cannot carry a net's clocks away. A slave whose
Timestamp replies are no time of day is a failed measurement, never a
delta; a clock an hour off among three is the one that is moved; forged
orders with a time out of range are refused or applied without wrapping."""

import os
import time

import pytest
import vclock

import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401

NFT_SCRIPTED_REPLIES = """table ip scripted {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type timestamp-reply meta mark != 0x68726c67 drop
  }
}
"""
CAP_MS = 1000 * 1000


def answer_timestamps_with(host, mode, ms):
    """Replaces host's own Timestamp responder by the scripted one of
    icmp_responder.py (MODE, MS)."""
    host.vclock_responder.kill()
    host.vclock_responder.wait(5)
    for cmd in (["nft", "delete", "table", "ip", "vclock"], ["nft", "-f", "-"]):
        r = host.run(cmd, input=NFT_SCRIPTED_REPLIES if cmd[-1] == "-" else None, raw=True)
        assert r.returncode == 0, r.stderr
    script = os.path.join(os.path.dirname(__file__), "icmp_responder.py")
    p = host.spawn(["python3", script, mode, str(ms)], raw=True)
    H.wait_until(lambda: "ready" in p.stdout_text(), 10, "the scripted responder")
    return p


def rounds(master, count):
    """Forces `count` rounds on master, waiting for each one's end."""
    for _ in range(count):
        done = H.trace(master).count("measurements finished")
        assert H.horologc(master, "test").returncode == 0
        H.wait_until(lambda: H.trace(master).count("measurements finished") > done, 30, "a forced round")
        time.sleep(1)


def three_hosts_and(lab, third, offset_ms=0):
    net = lab.net("a", "192.0.2.0/24")
    alpha, _ = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, _ = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, master="alpha")
    evil, _ = H.start_slave(lab, {net: "192.0.2.12"}, third, offset_ms, master="alpha")
    return alpha, beta, evil


@pytest.mark.parametrize("mode,ms", [("fixed", 0x7FFFFFFF), ("fixed", 0x80000000 | 5000), ("nonstd", 0)])
def test_timestamps_that_are_no_time_of_day_move_no_clock(lab, mode, ms):
    alpha, beta, evil = three_hosts_and(lab, "evil")
    answer_timestamps_with(evil, mode, ms)
    before = {h.name: H.clock_ms(h) for h in (alpha, beta)}
    rounds(alpha, 3)
    for h in (alpha, beta):
        moved = H.clock_ms(h) - before[h.name]
        assert abs(moved) < 1000, (h.name, moved)
    assert H.logged(alpha, r"^measure: evil did not respond$")
    assert not H.logged(alpha, r"^clock correction .* too large to adjust$")


def test_a_clock_an_hour_off_is_the_one_moved(lab):
    alpha, beta, gamma = three_hosts_and(lab, "gamma", 3600 * 1000)
    before = {h.name: H.clock_ms(h) for h in (alpha, beta)}
    rounds(alpha, 2)
    for h in (alpha, beta):
        assert abs(H.clock_ms(h) - before[h.name]) < 1000, h.name
    assert abs(H.clock_ms(gamma)) < 1000
    assert not H.logged(alpha, r"^clock correction .* too large to adjust$")


def test_forged_orders_out_of_range_are_refused(lab):
    net = lab.net("a", "192.0.2.0/24")
    H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, pb = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, master="alpha")
    forger = lab.host("forger", {net: "192.0.2.66"}, clock_ms=0)
    before = vclock.offset_ms(beta)
    now = int(time.time())
    H.run_peer(forger, {"name": "alpha", "listen": 2, "send": [
        {"type": "SETTIME", "to": "192.0.2.11", "seq": 5001, "sec": now, "usec": 0x7FFFFFFF},
        {"type": "ADJTIME", "to": "192.0.2.11", "seq": 5002, "sec": int(24.9 * 86400), "usec": 0},
        {"type": "ADJTIME", "to": "192.0.2.11", "seq": 5003, "sec": 0, "usec": 0x7FFFFFFF},
    ]})
    time.sleep(1)
    assert abs(H.clock_ms(beta) - before) < 1000
    assert not H.logged(beta, r"^date changed by")
    assert pb.poll() is None
    # A SETTIME to before 1970 fails and is reported, no date change.
    H.run_peer(forger, {"name": "alpha", "listen": 1, "send": [
        {"type": "SETTIME", "to": "192.0.2.11", "seq": 5004, "sec": -1, "usec": 0}]})
    H.wait_log(beta, r"^settimeofday: Invalid argument$", timeout=10)
    assert not H.logged(beta, r"^date changed by")
    assert abs(H.clock_ms(beta) - before) < 1000
