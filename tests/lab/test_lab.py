"""The lab itself: isolation of hosts, private files, the log receiver, teardown."""

import os
import signal
import socket
import subprocess
import syslog
import time

import lab as lablib


def test_hosts_have_own_names_files_and_network(lab):
    net = lab.net("a", "192.0.2.0/24")
    a = lab.host("alpha", {net: "192.0.2.1"})
    b = lab.host("beta", {net: "192.0.2.2"})
    assert a.run(["hostname"]).stdout.strip() == "alpha"
    assert b.run(["hostname"]).stdout.strip() == "beta"
    assert subprocess.run(["hostname"], capture_output=True, text=True).stdout.strip() not in ("alpha", "beta")

    r = a.run(["ping", "-c", "1", "-W", "2", "beta"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "horologd\t525/udp" in open(a.path("/etc/services")).read()
    assert "192.0.2.2\tbeta" in open(a.path("/etc/hosts")).read()

    with open(a.path("/etc/hosts.allow"), "w") as f:
        f.write("vigild: 192.0.2.2\n")
    assert a.run(["cat", "/etc/hosts.allow"]).stdout == "vigild: 192.0.2.2\n"
    assert b.run(["cat", "/etc/hosts.allow"]).stdout == ""

    a.run(["sh", "-c", "mkdir -p /var/lib/nfs/sm && echo 7 > /var/lib/nfs/state && echo x > /run/f"])
    assert open(a.path("/var/lib/nfs/state")).read() == "7\n"
    assert open(a.path("/run/f")).read() == "x\n"
    assert not os.path.exists(b.path("/var/lib/nfs/state"))
    assert not os.path.exists("/var/lib/nfs/state")


def test_two_nets_and_loopback_only_host(lab):
    n1 = lab.net("a", "192.0.2.0/24")
    n2 = lab.net("b", "198.51.100.0/24")
    relay = lab.host("relay", {n1: "192.0.2.1", n2: "198.51.100.1"})
    far = lab.host("far", {n2: "198.51.100.2"})
    solo = lab.host("solo", {})
    out = relay.run(["ip", "-4", "-o", "addr"]).stdout
    assert "eth0" in out and "192.0.2.1/24" in out and "eth1" in out and "198.51.100.1/24" in out
    assert far.run(["ping", "-c", "1", "-W", "2", "198.51.100.1"]).returncode == 0
    # No route leaves a lab net.
    assert far.run(["ping", "-c", "1", "-W", "1", "192.0.2.1"]).returncode != 0
    assert solo.run(["ip", "-4", "-o", "addr"]).stdout.count("inet ") == 1


def test_syslog_receiver_sees_exact_lines(lab):
    h = lab.host("logger", {})
    prog = ("import syslog; syslog.openlog('probe', syslog.LOG_PID, syslog.LOG_DAEMON); "
            "syslog.syslog(syslog.LOG_NOTICE, 'hello %s' % 'world')")
    p = h.spawn(["/usr/bin/python3", "-c", prog])
    p.wait(10)
    rec = h.syslog.wait_for(r"^hello world$", timeout=5)
    assert rec.ident == "probe"
    assert rec.facility == syslog.LOG_DAEMON >> 3
    assert rec.severity == syslog.LOG_NOTICE
    assert rec.pid is not None and rec.pid > 1


def test_detached_processes_end_with_the_host():
    with lablib.Lab() as L:
        h = L.host("gone", {})
        h.run(["sh", "-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 &"])
        time.sleep(0.3)
        inner = h.pids("sleep")
        assert inner
        r = subprocess.run(["sh", "-c", "ps -eo pid,args | grep '[s]leep 1000'"], capture_output=True, text=True)
        outside = [int(l.split()[0]) for l in r.stdout.splitlines()]
        assert outside
        d = L.dir
    time.sleep(0.3)
    for pid in outside:
        assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"
    assert not os.path.exists(d)


def test_spawned_program_pid_output_and_signals(lab):
    h = lab.host("runner", {})
    p = h.spawn(["sh", "-c", "echo out; echo err >&2; trap 'echo term; exit 3' TERM; while :; do sleep 0.1; done"])
    deadline = time.time() + 5
    while "out" not in p.stdout_text() and time.time() < deadline:
        time.sleep(0.05)
    assert p.ns_pid is not None and p.ns_pid != p.pid
    assert h.signal(p.ns_pid, signal.SIGTERM)
    assert p.wait(5) == 3
    assert p.stdout_text() == "out\nterm\n"
    assert p.stderr_text() == "err\n"


def test_overlay_root_host_keeps_every_change_to_itself(lab):
    net = lab.net("a", "192.0.2.0/24")
    h = lab.host("pkg", {net: "192.0.2.1"}, root_overlay=True)
    assert h.run(["hostname"]).stdout.strip() == "pkg"
    # Programs start in the host's own root directory, never in the machine's.
    r = h.run(["sh", "-c", "pwd; stat -c %d:%i / ."])
    assert r.returncode == 0 and not r.stderr, r.stderr
    lines = r.stdout.split()
    assert lines[0] == "/" and lines[1] == lines[2], r.stdout
    assert "horologd\t525/udp" in open(h.path("/etc/services")).read()
    assert "192.0.2.1\tpkg" in h.run(["cat", "/etc/hosts"]).stdout
    # Files anywhere may be made, replaced by rename and removed; none reaches the machine.
    r = h.run(["sh", "-c", "echo new > /etc/services.tmp && mv /etc/services.tmp /etc/services && "
                     "mkdir -p /var/lib/nfs/sm /usr/share/lab-probe && echo x > /usr/share/lab-probe/f && "
                     "echo y > /var/log/lab-probe && rm /etc/networks"])
    assert r.returncode == 0, r.stderr
    assert open(h.path("/etc/services")).read() == "new\n"
    assert open(h.path("/usr/share/lab-probe/f")).read() == "x\n"
    assert os.path.exists("/etc/networks")
    for p in ("/usr/share/lab-probe", "/var/log/lab-probe", "/var/lib/nfs"):
        assert not os.path.exists(p)
    # /run, /tmp and /dev/log stay the lab's own, as in every host.
    h.run(["sh", "-c", "echo z > /run/f; logger -t probe overlay"])
    assert open(h.path("/run/f")).read() == "z\n"
    h.syslog.wait_for(r"overlay$", timeout=5)
    assert h.run(["ping", "-c", "1", "-W", "2", "192.0.2.1"]).returncode == 0
