"""Fixed ports for firewalls: -p for the service over UDP and TCP, -o for
the source port of notifications and callbacks; ports in use end the start."""

import json
import os
import re
import sys

from vigilab import (HERE, PRIV, events, nsm, registered, start_lockmgr, start_rpcbind, start_vigild, stop_vigild,
                     vigild_path, wait_until)

PEERS = os.path.join(HERE, "peers.py")


def calls(listener):
    return [e for e in map(json.loads, listener.stdout_text().splitlines()) if "to" in e]


def test_service_and_source_ports_are_fixed(lab):
    net = lab.net("a", "192.0.2.0/24")
    h = lab.host("alpha", {net: "192.0.2.10"})
    peer = lab.host("beta", {net: "192.0.2.20"})
    listener = peer.spawn([sys.executable, PEERS, "192.0.2.20"])
    wait_until(lambda: "ready" in listener.stdout_text(), what="peer")
    start_rpcbind(h)
    d = start_vigild(h, "-p", "3333", "-o", "3334")
    want = [["100024", "1", "tcp", "3333", "status"], ["100024", "1", "udp", "3333", "status"]]
    assert sorted(registered(h)) == want
    for flag in ("-u", "-t"):
        r = h.run(["rpcinfo", flag, "127.0.0.1", "100024", "1"])
        assert "ready and waiting" in r.stdout, r.stdout + r.stderr
    assert nsm(h, "null", tcp=True)["accept"] == "SUCCESS"

    # A callback to the lock manager leaves from the -o port.
    lm = start_lockmgr(h, "--monitor", "192.0.2.20", "--priv", PRIV)
    wait_until(lambda: events(lm, "monitor"), what="SM_MON")
    nsm(h, "notify", "192.0.2.20", 7)
    wait_until(lambda: events(lm, "callback"), what="callback")
    assert events(lm, "callback")[0]["sport"] == 3334

    # After a simulated crash: the same ports again, and the restart
    # notification to the peer leaves from the -o port too.
    nsm(h, "crash")
    wait_until(lambda: any(c["asked"] == 100024 for c in calls(listener)), what="notification")
    assert {c["sport"] for c in calls(listener)} == {3334}
    wait_until(lambda: sorted(registered(h)) == want, what="registration of the new cycle")
    assert nsm(h, "null")["accept"] == "SUCCESS"
    stop_vigild(d)


def test_a_port_in_use_ends_the_start(lab):
    h = lab.host("solo", {})
    start_rpcbind(h)
    hold = ("import socket, sys, time\n"
            "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', 3333))\n"
            "t = socket.socket(); t.bind(('0.0.0.0', 3335)); t.listen()\n"
            "print('bound', flush=True); time.sleep(120)\n")
    blocker = h.spawn([sys.executable, "-c", hold])
    wait_until(lambda: "bound" in blocker.stdout_text(), what="ports held")
    for args, text in ((["-p", "3333"], "udp port 3333"), (["-o", "3333"], "udp port 3333"),
                       (["-p", "3335"], "tcp port 3335")):
        r = h.run([vigild_path(), "-F"] + args)
        assert r.returncode == 2 and text in r.stderr, (args, r.returncode, r.stderr)
        # Also without -F the error reaches the terminal before detaching.
        r = h.run([vigild_path()] + args)
        assert r.returncode == 2 and text in r.stderr, (args, r.returncode, r.stderr)
    assert registered(h) == []
    blocker.kill()


def test_the_detached_daemon_keeps_its_fixed_ports(lab):
    h = lab.host("solo", {})
    start_rpcbind(h)
    r = h.run([vigild_path(), "-p", "3333", "-o", "3334"])
    assert r.returncode == 0, r.stderr
    want = [["100024", "1", "tcp", "3333", "status"], ["100024", "1", "udp", "3333", "status"]]
    wait_until(lambda: sorted(registered(h)) == want, what="registration of the detached daemon")
    out = h.run(["ss", "-Hlunp", "sport", "=", ":3333"]).stdout
    m = re.search(r'"vigild",pid=(\d+)', out)
    assert m, out
    daemon = m.group(1)
    try:
        for flag in ("-u", "-t"):
            r = h.run(["rpcinfo", flag, "127.0.0.1", "100024", "1"])
            assert "ready and waiting" in r.stdout, r.stdout + r.stderr
        lm = start_lockmgr(h, "--monitor", "192.0.2.20", "--priv", PRIV)
        wait_until(lambda: events(lm, "monitor"), what="SM_MON")
        nsm(h, "notify", "192.0.2.20", 7)
        wait_until(lambda: events(lm, "callback"), what="callback")
        assert events(lm, "callback")[0]["sport"] == 3334
    finally:
        h.run(["kill", daemon])
    wait_until(lambda: registered(h) == [], what="the daemon's exit")
