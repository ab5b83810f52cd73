"""Scenarios: masters told to quit, false masters suppressed, two masters on
one net, loops of masters, a second daemon, and datagrams that must not stop
the daemon."""

import struct


import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401


def test_quit_from_a_trusted_host_makes_the_master_a_slave(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    beta, _ = H.start_slave(lab, {net: "192.0.2.11"}, "beta", 0, "-M", master="alpha")
    boss = lab.host("boss", {net: "192.0.2.30"}, clock_ms=0)
    seen = H.run_peer(boss, {"name": "boss", "listen": 1,
                             "send": [{"type": "QUIT", "to": "192.0.2.10", "seq": 77}]})
    assert any(m["type"] == "ACK" and m["seq"] == 77 and m["name"] == "alpha" for m in seen), seen
    # No master is left: the next election makes beta master, and alpha,
    # a slave now, votes for it and follows it.
    assert H.horologc(beta, "test").returncode == 0
    H.wait_log(beta, r"^This machine is master$", timeout=20)
    H.wait_log(alpha, r"^slave to beta$", timeout=20)
    assert pa.poll() is None


def test_untrusted_master_is_suppressed(lab):
    net = lab.net("a", "192.0.2.0/24")
    mallory, _ = H.start_master(lab, net, "mallory", "192.0.2.66", 0)
    beta = lab.host("beta", {net: "192.0.2.11"}, clock_ms=0)
    H.daemon(beta, "-F", "beta", "alpha")
    H.wait_log(beta, r"^suppressing false master mallory$", timeout=20)
    H.wait_log(beta, r"^This machine is master$", timeout=20)
    # mallory trusts everyone: it obeyed the QUIT and follows beta now.
    H.wait_log(mallory, r"^slave to beta$", timeout=20)


def test_two_masters_on_one_net_are_resolved(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, _ = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    rogue = lab.host("rogue", {net: "192.0.2.66"}, clock_ms=0)
    # A second master that answers MASTERREQ a little after alpha does.
    peer = H.spawn_peer(rogue, {"name": "rogue", "listen": 60, "delay": 0.05,
                                "answer": {"MASTERREQ": "MASTERACK", "RESOLVE": "MASTERACK",
                                           "QUIT": "ACK", "CONFLICT": "ACK"}})
    # gamma may only start probing once the rogue listens on the TSP port.
    H.wait_until(lambda: ":525 " in rogue.run(["ss", "-Huln"]).stdout, 20, "the rogue peer listening")
    gamma = lab.host("gamma", {net: "192.0.2.12"}, clock_ms=0)
    H.daemon(gamma)
    H.wait_until(lambda: "CONFLICT" in H.trace(gamma), 20, "gamma reporting the conflict")
    # alpha resolves it: RESOLVE to its net, then QUIT to the rogue that
    # answered (the rogue must still be there to answer).
    H.wait_until(lambda: "acksend: to broadcast: RESOLVE" in H.trace(alpha)
                 and "acksend: to rogue: QUIT" in H.trace(alpha), 20, "alpha resolving the conflict")
    peer.kill()
    peer.wait(10)


def test_loop_of_masters_is_broken(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, _ = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    other = lab.host("other", {net: "192.0.2.40"}, clock_ms=0)
    # A LOOP probe started by another master reaches the net alpha masters.
    seen = H.run_peer(other, {"name": "other", "listen": 3, "answer": {"QUIT": "ACK"},
                              "send": [{"type": "LOOP", "to": "192.0.2.255", "hops": 9, "seq": 5}]})
    assert any(m["type"] == "QUIT" and m["name"] == "alpha" for m in seen), seen


def test_second_daemon_on_a_host_stops(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    second = H.daemon(alpha, "-M")
    assert second.wait(10) == 1
    assert second.stderr_text() == "horologd: time daemon already running\n"
    assert pa.poll() is None


def test_bad_datagrams_do_not_stop_the_daemon(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha, pa = H.start_master(lab, net, "alpha", "192.0.2.10", 0)
    noise = lab.host("noise", {net: "192.0.2.50"}, clock_ms=0)
    name = b"noise".ljust(64, b"\0")
    garbage = bytes(range(256))[:76]
    short = struct.pack("!BBH", 3, 1, 9)
    version2 = struct.pack("!BBH", 3, 2, 10) + bytes(8) + name
    unknown = struct.pack("!BBH", 30, 1, 11) + bytes(8) + name
    noname = struct.pack("!BBH", 19, 1, 12) + bytes(8) + b"x" * 64
    sends = [{"raw": p.hex(), "to": "192.0.2.10"} for p in (garbage, short, version2, unknown, noname)]
    seen = H.run_peer(noise, {"name": "noise", "listen": 2, "send": sends, "port": 5250})
    # The version 2 packet is dropped and the unknown type goes unanswered;
    # the MSITE with an unterminated name is answered; the daemon keeps
    # serving.
    assert not [m for m in seen if m["seq"] in (10, 11)], seen
    assert any(m["seq"] == 12 and m["type"] == "ACK" for m in seen), seen
    assert pa.poll() is None
    r = H.horologc(alpha, "msite")
    assert r.returncode == 0 and r.stdout.strip() == "alpha"
