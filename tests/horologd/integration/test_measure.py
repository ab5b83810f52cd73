"""Clock measurement with ICMP Timestamp requests, run through the daemon's
own measure module (horologd-measure) on a lab host."""

import os

from conftest import HOST_DOWN, MEASURE_GOOD, MEASURE_NONSTD_TIME, clock_host, measure, wait_for


def test_a_clock_250_ms_ahead_measures_250(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"}, clock_ms=0)
    clock_host(lab, "beta", {net: "192.0.2.11"}, clock_ms=250)
    result, delta, _ = measure(alpha, "192.0.2.11", "beta")
    assert result == MEASURE_GOOD
    assert abs(delta - 250) <= 2
    # And the other way round, from a host that is ahead.
    gamma = clock_host(lab, "gamma", {net: "192.0.2.12"}, clock_ms=1250)
    result, delta, _ = measure(gamma, "192.0.2.11", "beta")
    assert result == MEASURE_GOOD
    assert abs(delta + 1000) <= 2


def test_a_silent_address_is_down_after_the_overall_wait(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    result, delta, took = measure(alpha, "192.0.2.99", "ghost")
    assert result == HOST_DOWN
    assert delta == HOST_DOWN
    # About the 3 s of the overall wait: not one wait per request.
    assert 2.9 <= took < 8
    rec = alpha.syslog.wait_for(r"^measure: ghost did not respond$")
    # The daemon's own log identity, facility daemon, process id in the line.
    assert (rec.ident, rec.facility, rec.severity) == ("horologd", 3, 3)
    assert rec.pid is not None


NFT_KERNEL_REPLIES_OFF = """table ip scripted {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type timestamp-reply meta mark != 0x68726c67 drop
  }
}
"""


def scripted_peer(lab, net, mode, ms=0, source=None):
    """A host at 192.0.2.20 whose Timestamp replies come from icmp_responder.py
    (sent from `source`, a second address of the host, when given)."""
    peer = lab.host("peer", {net: "192.0.2.20"})
    r = peer.run(["nft", "-f", "-"], input=NFT_KERNEL_REPLIES_OFF)
    assert r.returncode == 0, r.stderr
    extra = []
    if source is not None:
        r = peer.run(["ip", "addr", "add", f"{source}/24", "dev", "eth0"])
        assert r.returncode == 0, r.stderr
        extra = [source]
    p = peer.spawn(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "icmp_responder.py"),
                    mode, str(ms)] + extra)
    wait_for(lambda: "ready" in p.stdout_text() or p.poll() is not None, 10, "the responder")
    assert p.poll() is None, p.stderr_text()
    return peer


def test_offsets_of_nearly_a_day_fold_into_an_hour(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    scripted_peer(lab, net, "offset", 23 * 3600 * 1000)
    result, delta, _ = measure(alpha, "192.0.2.20", "peer")
    assert result == MEASURE_GOOD
    assert abs(delta + 3600 * 1000) <= 2


def test_a_non_standard_receive_time_ends_the_measurement(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    scripted_peer(lab, net, "nonstd")
    result, _, took = measure(alpha, "192.0.2.20", "peer")
    assert result == MEASURE_NONSTD_TIME
    assert took < 2.5  # at its first reply, long before the 3 s wait
    alpha.syslog.wait_for(r"^measure: peer did not respond$")


def test_replies_to_an_earlier_measurement_are_ignored(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    scripted_peer(lab, net, "stale")
    result, delta, took = measure(alpha, "192.0.2.20", "peer", max_ms=1000)
    assert (result, delta) == (HOST_DOWN, HOST_DOWN)
    assert took >= 0.9


def test_replies_from_another_address_are_ignored(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    scripted_peer(lab, net, "offset", 250, source="192.0.2.21")
    result, delta, took = measure(alpha, "192.0.2.20", "peer", max_ms=1000)
    assert (result, delta) == (HOST_DOWN, HOST_DOWN)
    assert took >= 0.9
    # The same replies from the measured address itself count.
    result, delta, _ = measure(alpha, "192.0.2.21", "peer")
    assert result == MEASURE_GOOD
    assert abs(delta - 250) <= 2
