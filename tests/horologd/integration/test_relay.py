"""Scenarios: a slave answers MSITE with its master's name, and a host on
two nets carries its master's time to a slave on the second net."""

import time

import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401


def test_msite_through_a_slave_names_the_master(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, _ = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, _ = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, master="alpha")
    r = H.horologc(beta, "msite")
    assert r.returncode == 0 and r.stdout.strip() == "alpha", (r.stdout, r.stderr)
    r = H.horologc(beta, "msite", "alpha")
    assert r.returncode == 0 and r.stdout.strip() == "alpha", (r.stdout, r.stderr)


def test_submaster_carries_the_correction_to_the_second_net(lab):
    a = lab.net("a", "192.0.2.0/24")
    b = lab.net("b", "198.51.100.0/24")
    alpha, _ = H.start_master(lab, a, "alpha", "192.0.2.10", 0)
    relay = lab.host("relay", {a: "192.0.2.20", b: "198.51.100.20"}, clock_ms=0)
    H.daemon(relay, "-M")
    H.wait_log(relay, r"^submaster to alpha$", timeout=30)
    far, _ = H.start_slave(lab, {b: "198.51.100.30"}, "far", 0)
    H.wait_until(lambda: "SLAVEUP 1 0      198.51.100.30   far" in H.trace(relay), 20,
                 "the far slave announcing itself to the submaster")
    r = H.horologc(far, "msite")
    assert r.returncode == 0 and r.stdout.strip() == "relay", (r.stdout, r.stderr)

    # The far slave drifts; a round of the top master moves the submaster,
    # whose own round passes the correction on to the far slave.
    H.vclock.set_offset_ms(far, H.clock_ms(alpha) + 80)
    H.vclock.set_offset_ms(relay, H.clock_ms(alpha) - 30)
    H.force_rounds_until(alpha, lambda: abs(H.clock_ms(far) - H.clock_ms(alpha)) < 10
                         and abs(H.clock_ms(relay) - H.clock_ms(alpha)) < 10,
                         "the far slave and the submaster on the master's time")
    assert "measurements finished" in H.trace(relay)
    H.wait_log(far, r"^slave to relay$", timeout=5)
    assert not H.logged(far, r"^This machine is")


def test_a_date_request_in_a_trusted_slaves_name_from_another_address_stops_at_the_submaster(lab):
    a = lab.net("a", "192.0.2.0/24")
    b = lab.net("b", "198.51.100.0/24")
    alpha, _ = H.start_master(lab, a, "alpha", "192.0.2.10", 0)
    relay = lab.host("relay", {a: "192.0.2.20", b: "198.51.100.20"}, clock_ms=0)
    far = lab.host("far", {b: "198.51.100.30"}, clock_ms=0)
    H.daemon(relay, "-F", "alpha", "far")
    H.wait_log(relay, r"^submaster to alpha$", timeout=30)
    H.daemon(far)
    H.wait_until(lambda: "SLAVEUP 1 0      198.51.100.30   far" in H.trace(relay), 20,
                 "the far slave announcing itself to the submaster")
    impostor = lab.host("impostor", {b: "198.51.100.66"}, clock_ms=0)
    before = H.vclock.offset_ms(alpha)
    H.ask_date_as(impostor, "198.51.100.20", "far", int(time.time()) + 365 * 86400)
    H.wait_log(relay, r"^attempted date change by untrusted far to ", timeout=10)
    assert not H.logged(relay, r"^forwarding date change by far")
    assert abs(H.vclock.offset_ms(alpha) - before) < 1000
    # far itself still changes the date through the submaster.
    assert H.horologc(far, "date", "+30").returncode == 0
    H.wait_log(alpha, r"^date changed by ", timeout=20)
