"""Power cuts: the host's /var/lib/nfs is a file system that forgets every
change not yet made durable (forgetfs.py). vigild is killed and the power cut
at chosen points; it then starts again on what survived. Every answered
SM_MON must still be recorded and be notified, every answered SM_UNMON must
stay removed, the state number must never fall below one already sent, and
the state file must never be half written."""

import json
import os
import subprocess
import sys

import pytest

from vigilab import (HERE, PRIV, nsm, registered, start_rpcbind, start_vigild, stop_vigild, vigild_path,
                     wait_until)

FORGETFS = os.path.join(HERE, "forgetfs.py")
BURST = os.path.join(HERE, "burst.py")
PEERS = os.path.join(HERE, "peers.py")
FIFO = "/tmp/forgetfs.ctl"
PEER_ADDRS = [f"192.0.2.{i}" for i in range(21, 37)]


class Disk:
    """The forgetting file system mounted over /var/lib/nfs of a host."""

    def __init__(self, h):
        self.h = h
        self.p = h.spawn(["/usr/bin/python3", FORGETFS, "/var/lib/nfs", FIFO])
        wait_until(lambda: "ready" in self.lines() or self.p.poll() is not None, what="forgetfs mounted")
        assert self.p.poll() is None, self.p.stderr_text()

    def lines(self):
        return self.p.stdout_text().splitlines()

    def command(self, text, answer):
        before = sum(1 for line in self.lines() if line.startswith(answer))
        with open(self.h.path(FIFO), "w") as f:
            f.write(text + "\n")
        wait_until(lambda: sum(1 for line in self.lines() if line.startswith(answer)) > before
                   or self.p.poll() is not None, what=f"forgetfs: {text}")
        assert self.p.poll() is None, self.p.stderr_text()
        return [line for line in self.lines() if line.startswith(answer)][-1]

    def power_cut(self, daemon):
        """The daemon stops where it is, and whatever is not durable is gone."""
        # A call held by a frozen file system ends only when the cut answers
        # it (with an error); the killed daemon makes no further call.
        daemon.kill()
        try:
            daemon.wait(3)
        except subprocess.TimeoutExpired:
            pass
        self.command("cut", "cut")
        daemon.wait(10)
        # The port mapper forgets the dead daemon too, as after a reboot.
        self.h.run(["rpcinfo", "-d", "100024", "1"])
        assert registered(self.h) == []

    def stats(self):
        return json.loads(self.command("stats", "stats ")[len("stats "):])


def lab_hosts(lab, installed=False):
    """The daemon's host with the forgetting file system, and the peers.
    installed: /var/lib/nfs already holds both directories and state 5, all
    durable, as after an earlier boot."""
    net = lab.net("a", "192.0.2.0/24")
    h = lab.host("alpha", {net: "192.0.2.10"})
    if installed:
        for d in ("sm", "sm.bak"):
            os.mkdir(h.path(f"/var/lib/nfs/{d}"), 0o700)
        with open(h.path("/var/lib/nfs/state"), "wb") as f:
            f.write((5).to_bytes(4, "little"))
    peer = lab.host("peers", {net: "192.0.2.20"})
    for a in PEER_ADDRS:
        r = peer.run(["ip", "addr", "add", f"{a}/24", "dev", "eth0"], raw=True)
        assert r.returncode == 0, r.stderr
    listener = peer.spawn([sys.executable, PEERS] + PEER_ADDRS)
    wait_until(lambda: "ready" in listener.stdout_text(), what="peers")
    start_rpcbind(h)
    return h, Disk(h), listener


def notified(listener, since=0):
    """The peer addresses that got a restart notification's port query
    (in the listener's lines from number since on)."""
    out = set()
    for line in listener.stdout_text().splitlines()[since:]:
        e = json.loads(line)
        if e.get("asked") == 100024:
            out.add(e["to"])
    return out


def seen(h, path):
    """A path as the host's programs see it: through the file system mounted there."""
    return f"/proc/{h.init_pid}/root{path}"


def files(h, d="sm"):
    return sorted(os.listdir(seen(h, f"/var/lib/nfs/{d}")))


def state_file(h):
    with open(seen(h, "/var/lib/nfs/state"), "rb") as f:
        data = f.read()
    assert len(data) == 4, f"state file of {len(data)} bytes"
    return int.from_bytes(data, "little")


def mon(h, host):
    r = nsm(h, "mon", host, "127.0.0.1", 100021, 1, 16, PRIV)
    assert r["res_stat"] == 0, r
    return r["state"]


def unmon(h, host):
    return nsm(h, "unmon", host, "127.0.0.1", 100021, 1, 16)["state"]


def restart_and_check(h, disk, listener, recorded, removed, sent_state):
    """Starts vigild on what survived: the state moves past every number sent,
    every recorded host is told and no removed one is."""
    assert state_file(h) >= sent_state
    since = len(listener.stdout_text().splitlines())
    d = start_vigild(h)
    assert state_file(h) > sent_state
    wait_until(lambda: set(recorded) <= notified(listener, since), timeout=20,
               what=f"notifications of {sorted(set(recorded) - notified(listener, since))}")
    assert not (notified(listener, since) & set(removed)), sorted(notified(listener, since) & set(removed))
    stop_vigild(d)


@pytest.mark.parametrize("installed", [False, True], ids=["first-start", "installed"])
def test_answered_requests_survive_a_cut_right_after_the_reply(lab, installed):
    h, disk, listener = lab_hosts(lab, installed)
    d = start_vigild(h)
    a, b, c = PEER_ADDRS[:3]
    sent = mon(h, a)
    sent = max(sent, mon(h, b), mon(h, c))
    sent = max(sent, unmon(h, b))
    disk.power_cut(d)
    assert files(h) == sorted([a, c])
    restart_and_check(h, disk, listener, [a, c], [b], sent)


def test_a_burst_of_sixteen_clients_cut_in_the_middle(lab):
    h, disk, listener = lab_hosts(lab)
    d = start_vigild(h)
    sent = max(mon(h, PEER_ADDRS[0]), unmon(h, PEER_ADDRS[0]))
    burst = h.spawn([sys.executable, BURST, "30"] + PEER_ADDRS)

    def answers():
        return [e for e in map(json.loads, burst.stdout_text().splitlines()) if e["event"] == "answered"]

    wait_until(lambda: len(answers()) >= 64, timeout=60, what="answers in the burst")
    disk.power_cut(d)
    burst.wait(30)
    events = list(map(json.loads, burst.stdout_text().splitlines()))
    # A host whose SM_MON was answered and whose SM_UNMON was never sent must
    # be on disk; one whose SM_UNMON was answered must not. A call sent and
    # never answered may or may not have landed.
    answered = {(e["op"], e["host"]) for e in events if e["event"] == "answered"}
    sent_ops = {(e["op"], e["host"]) for e in events if e["event"] == "sent"}
    must_have = {h_ for op, h_ in answered if op == "mon" and ("unmon", h_) not in sent_ops}
    must_not = {h_ for op, h_ in answered if op == "unmon"}
    assert set(PEER_ADDRS) <= must_have and len(must_not) >= 16
    on_disk = set(files(h))
    assert must_have <= on_disk, sorted(must_have - on_disk)
    assert not (must_not & on_disk), sorted(must_not & on_disk)
    restart_and_check(h, disk, listener, PEER_ADDRS, [], sent)
    assert must_have <= set(files(h, "sm.bak")) | set(files(h)) | set(PEER_ADDRS)


def test_cut_during_the_start_up_moves(lab):
    h, disk, listener = lab_hosts(lab)
    d = start_vigild(h)
    hosts = PEER_ADDRS[:5]
    for a in hosts:
        sent = mon(h, a)
    stop_vigild(d)
    # The next start moves the five files aside; the power fails after the
    # third move, before anything of the moves was synced.
    disk.command("freeze rename 3", "armed")
    d = h.spawn([vigild_path(), "-F"])
    wait_until(lambda: "frozen" in disk.lines(), what="the third move")
    disk.power_cut(d)
    on_disk = set(files(h)) | set(files(h, "sm.bak"))
    assert set(hosts) <= on_disk, sorted(set(hosts) - on_disk)
    assert not notified(listener), "notified before the moves were durable"
    # The state of the interrupted start may have been announced to no one,
    # but it is never lower than what was sent before.
    restart_and_check(h, disk, listener, hosts, [], sent)


def test_cut_after_a_simulated_crash(lab):
    h, disk, listener = lab_hosts(lab)
    d = start_vigild(h)
    a, b = PEER_ADDRS[:2]
    mon(h, a)
    mon(h, b)
    assert nsm(h, "crash")["accept"] == "SUCCESS"
    # The new cycle announced state 3 to both peers.
    wait_until(lambda: {a, b} <= notified(listener), what="notifications after the crash")
    wait_until(lambda: len(registered(h)) == 2, what="registration of the new cycle")
    sent = nsm(h, "stat", "127.0.0.1")["state"]
    assert sent == 3
    c = PEER_ADDRS[2]
    mon(h, c)
    disk.power_cut(d)
    assert state_file(h) >= 3
    assert {a, b} <= set(files(h, "sm.bak")) and c in files(h)
    restart_and_check(h, disk, listener, [a, b, c], [], sent)
