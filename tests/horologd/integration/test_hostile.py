"""Scenarios: hostile datagrams. A trusted name claimed from another
address gives no orders, trace switches from other hosts are ignored, and
packets without a name never reach the host table."""

import re
import struct
import time

import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401


def test_a_trusted_name_from_another_address_cannot_change_the_date(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"}, clock_ms=0)
    H.daemon(alpha, "-F", "alpha")
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    impostor = lab.host("impostor", {net: "192.0.2.66"}, clock_ms=0)
    before = H.vclock.offset_ms(alpha)
    seen = H.run_peer(impostor, {"name": "impostor", "listen": 2,
                                 "send": [{"type": "SETDATE", "to": "192.0.2.10", "name": "alpha",
                                           "sec": 2000000000}]})
    H.wait_log(alpha, r"^attempted date change by alpha to ", timeout=10)
    assert not [m for m in seen if m["type"] == "DATEACK"], seen
    assert abs(H.vclock.offset_ms(alpha) - before) < 50


def test_a_slave_takes_no_time_from_a_host_that_uses_its_name(lab):
    net = lab.net("a", "192.0.2.0/24")
    H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, pb = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, "-F", "alpha", "beta", master="alpha")
    impostor = lab.host("impostor", {net: "192.0.2.66"}, clock_ms=0)
    before = H.vclock.offset_ms(beta)
    a_year_on = int(time.time()) + 365 * 86400
    H.run_peer(impostor, {"name": "impostor", "listen": 1,
                          "send": [{"type": "SETTIME", "to": "192.0.2.11", "name": "BETA", "seq": 4242,
                                    "sec": a_year_on}]})
    H.wait_log(beta, r"^attempted time setting by untrusted BETA to ", timeout=10)
    assert abs(H.vclock.offset_ms(beta) - before) < 1000
    assert not H.logged(beta, r"^date changed by")
    assert pb.poll() is None


def test_trace_switches_from_another_host_are_ignored(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, _ = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    H.wait_until(lambda: "Tracing started" in H.trace(alpha), 10, "the trace of alpha")
    reports = H.trace(alpha).count("Net status:")
    other = lab.host("other", {net: "192.0.2.40"}, clock_ms=0)
    sends = [{"type": "TRACEON", "to": "192.0.2.10", "seq": 100 + i} for i in range(200)]
    sends.append({"type": "TRACEOFF", "to": "192.0.2.10", "seq": 99})
    seen = H.run_peer(other, {"name": "other", "listen": 2, "send": sends})
    assert not [m for m in seen if m["type"] == "ACK"], seen
    text = H.trace(alpha)
    assert "Tracing ended" not in text
    assert text.count("Net status:") <= reports + 2
    # The control program on the host itself still switches it.
    assert H.horologc(alpha, "trace", "off").returncode == 0
    H.wait_until(lambda: "Tracing ended at " in H.trace(alpha), 10, "the trace ending")


def test_packets_without_a_name_never_reach_the_host_table(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    noise = lab.host("noise", {net: "192.0.2.50"}, clock_ms=0)
    empty = struct.pack("!BBH", 7, 1, 1) + bytes(8) + bytes(64)
    abs_ = struct.pack("!BBH", 7, 1, 2) + bytes(8) + b"abs".ljust(64, b"\0")
    H.run_peer(noise, {"name": "noise", "listen": 1, "port": 5250,
                       "send": [{"raw": empty.hex(), "to": "192.0.2.10"}, {"raw": abs_.hex(), "to": "192.0.2.10"}]})
    H.wait_until(lambda: re.search(r"SLAVEUP 1 2 .* abs\n", H.trace(alpha)), 10, "the SLAVEUP of abs")
    assert not re.search(r"SLAVEUP 1 1 ", H.trace(alpha))
    # A forced round measures abs; the master goes on answering.
    rounds = H.trace(alpha).count("measurements finished")
    assert H.horologc(alpha, "test").returncode == 0
    H.wait_until(lambda: H.trace(alpha).count("measurements finished") > rounds, 30, "the round ending")
    r = H.horologc(alpha, "msite")
    assert r.returncode == 0 and r.stdout.strip() == "alpha", r.stdout + r.stderr
    assert pa.poll() is None


FLOOD = r'''
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
packet = struct.pack("!BBH", 14, 1, 1) + bytes(8) + b"noise".ljust(64, b"\0")
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    for _ in range(1000):
        try:
            s.sendto(packet, (sys.argv[2], 525))
        except OSError:
            pass
'''


def test_a_stream_of_datagrams_from_outside_every_net_does_not_stop_the_rounds(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, master="alpha")
    noise = lab.host("noise", {net: "192.0.2.50"}, clock_ms=0)
    # The stream comes from an address on no net alpha serves, so every
    # datagram is dropped on arrival and none of them ends a wait.
    assert noise.run(["ip", "addr", "add", "198.51.100.5/32", "dev", "eth0"]).returncode == 0
    flood = noise.spawn(["python3", "-c", FLOOD, "198.51.100.5", "192.0.2.10", "25"])
    try:
        H.wait_until(lambda: "readmsg: discard null net DATE" in H.trace(alpha), 10, "the stream reaching alpha")
        rounds = H.trace(alpha).count("measurements starting")

        def forced_round():
            # A forced round is due at once: the wait for it is a poll,
            # which a stream must not hold up.
            H.horologc(alpha, "test")
            return H.trace(alpha).count("measurements starting") > rounds
        H.wait_until(forced_round, 15, "a forced round during the stream", step=1)
    finally:
        flood.kill()
        flood.wait(10)
    assert pa.poll() is None


def test_a_date_request_in_a_trusted_slaves_name_from_another_address_is_refused(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"}, clock_ms=0)
    beta = lab.host("beta", {net: "192.0.2.11"}, clock_ms=0)
    H.daemon(alpha, "-F", "alpha", "beta")
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    H.daemon(beta)
    H.wait_until(lambda: re.search(r"SLAVEUP 1 \d+ .* beta\n", H.trace(alpha)), 20, "the SLAVEUP of beta")
    impostor = lab.host("impostor", {net: "192.0.2.66"}, clock_ms=0)
    before = H.vclock.offset_ms(alpha)
    H.ask_date_as(impostor, "192.0.2.10", "beta", int(time.time()) + 365 * 86400)
    H.wait_log(alpha, r"^attempted SET DATEREQ by untrusted beta to ", timeout=10)
    assert abs(H.vclock.offset_ms(alpha) - before) < 1000
    assert not H.logged(alpha, r"^date changed by")
    # beta itself still changes the date through its master.
    assert H.horologc(beta, "date", "+30").returncode == 0
    H.wait_log(alpha, r"^date changed by beta from ", timeout=20)
