"""The packages on a booted Debian system, driven as its administrator and a user
would: installed and running at once, the agent in a user's login session, restarts
after a crash, a clean stop, and a purge that leaves the system as it was."""

import os
import re
import time

import pytest

import container as ct
from conftest import PACKAGES


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.2)


@pytest.fixture
def box(debs):
    try:
        rootfs = ct.base_tree()
    except ct.CannotBoot as e:
        pytest.skip(f"no container here: {e}")
    c = ct.Container(rootfs, [debs[p] for p in PACKAGES])
    try:
        try:
            state = c.boot()
        except ct.CannotBoot as e:
            pytest.skip(f"the container cannot boot here: {e}")
        if state != "running":
            print(c.run(["systemctl", "--failed", "--no-pager"], check=False).stdout)
        yield c
    finally:
        c.close()


def group_id(c, name):
    with open(c.path("/etc/group")) as f:
        return next(int(l.split(":")[2]) for l in f if l.split(":")[0] == name)


def registrations(c):
    """The transports program 100024 is registered on with the container's port mapper."""
    out = c.run(["rpcinfo", "-p"], check=False).stdout
    return {l.split()[2] for l in out.splitlines() if l.split()[:1] == ["100024"]}


def main_pid(c, unit, user=None):
    props = c.show(unit, "MainPID", "ActiveState", user=user)
    return int(props["MainPID"]) if props["ActiveState"] == "active" else 0


def restarted_after_kill(c, unit, user=None):
    """kill -9 of the unit's main process: the manager starts a new one."""
    old = main_pid(c, unit, user)
    assert old, f"{unit} is not running"
    c.run(["sh", "-c", f"kill -9 {old}"])
    return old


def processes_named(c, name):
    r = c.run(["sh", "-c", 'for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = "$0" ] && '
                           'echo ${p#/proc/}; done; true', name])
    return r.stdout.split()


LOGIN = r"""
set -e
echo "SSH_AUTH_SOCK=$SSH_AUTH_SOCK"
stat -c 'mode=%a' "$SSH_AUTH_SOCK"
ssh-keygen -q -t ed25519 -N '' -C live -f ~/id_live
ssh-add ~/id_live
ssh-add -l
echo "pid=$(systemctl --user show -p MainPID --value keyward.service)"
"""


def test_booted_system(box):
    c = box
    uid = c.uid(ct.USER)
    # horologd needs a broadcast network: a veth pair of the container's own.
    c.run(["ip", "link", "add", "hv0", "type", "veth", "peer", "name", "hv1"])
    c.run(["ip", "addr", "add", "192.0.2.1/24", "broadcast", "192.0.2.255", "dev", "hv0"])
    c.run(["ip", "link", "set", "hv0", "up"])
    c.run(["ip", "link", "set", "hv1", "up"])
    with open(c.path("/etc/services"), "rb") as f:
        services = f.read()
    before = ct.snapshot(c)

    # Installed, the daemons run at once; vigild registers over UDP and TCP.
    debs = sorted(f"/root/debs/{n}" for n in os.listdir(c.path("/root/debs")))
    c.run(["dpkg", "-i"] + debs, timeout=120)
    for unit in ("horologd.service", "vigild.service"):
        assert c.show(unit, "ActiveState")["ActiveState"] == "active", unit
    wait_until(lambda: registrations(c) == {"udp", "tcp"}, 15, "vigild's registration")
    st = os.stat(c.path("/var/log/horologd.log"))
    assert (st.st_mode & 0o777, st.st_uid, st.st_gid) == (0o640, 0, group_id(c, "adm"))

    # A user logs in: the session finds the agent with no variable set by hand,
    # the first client starts it, a new Ed25519 key goes in.
    r = c.run(["systemd-run", "--quiet", "--wait", "--pipe", "su", "-l", ct.USER, "-c", LOGIN], timeout=60)
    assert f"SSH_AUTH_SOCK=/run/user/{uid}/keyward/socket\n" in r.stdout, r.stdout + r.stderr
    assert "mode=600\n" in r.stdout and re.search(r"^256 SHA256:\S+ live \(ED25519\)$", r.stdout, re.M), r.stdout
    # A user manager that stays (lingering): the agent there crashes and comes back.
    c.run(["loginctl", "enable-linger", ct.USER])
    sock = f"/run/user/{uid}/keyward/socket"
    wait_until(lambda: os.path.exists(c.path(sock)), 20, "the lingering user's agent socket")
    c.run(["env", f"SSH_AUTH_SOCK={sock}", "ssh-add", f"/home/{ct.USER}/id_live"], user=ct.USER)
    old = restarted_after_kill(c, "keyward.service", user=ct.USER)
    wait_until(lambda: main_pid(c, "keyward.service", ct.USER) not in (0, old), 15, "the agent's restart")
    r = c.run(["env", f"SSH_AUTH_SOCK={sock}", "ssh-add", "-l"], user=ct.USER, check=False)
    assert r.returncode == 1 and "The agent has no identities." in r.stdout, r.stdout + r.stderr

    # horologd made master-capable by its options file becomes master and answers.
    text = open(c.path("/etc/default/horologd")).read()
    with open(c.path("/etc/default/horologd"), "w") as f:
        f.write(text.replace('HOROLOGD_OPTS=""', 'HOROLOGD_OPTS="-M"'))

    def msite():
        r = c.run(["horologc", "-w", "2", "msite"], check=False)
        return r.returncode == 0 and r.stdout == f"{ct.HOSTNAME}\n"

    # Under its unit's own filter with the error number emptied, a call the unit does
    # not allow kills the daemon. The container's filter still fails every clock
    # setting call (EPERM): the date change reaches the daemon's clock calls, which
    # move nothing.
    dropin = "/run/systemd/system/horologd.service.d"
    c.run(["mkdir", "-p", dropin])
    with open(c.path(dropin + "/kill-on-forbidden-call.conf"), "w") as f:
        f.write("[Service]\nSystemCallErrorNumber=\n")
    c.run(["systemctl", "daemon-reload"])
    c.run(["systemctl", "restart", "horologd.service"])
    wait_until(msite, 60, "horologd as master")
    pid = main_pid(c, "horologd.service")
    c.run(["horologc", "-w", "5", "date", "+0"], check=False)
    c.run(["horologc", "trace", "on"], check=False)
    c.run(["horologc", "trace", "off"], check=False)
    time.sleep(2)
    props = c.show("horologd.service", "MainPID", "ActiveState", "NRestarts")
    journal = c.run(["journalctl", "-u", "horologd.service", "-o", "cat", "--no-pager"]).stdout
    assert (props["ActiveState"], int(props["MainPID"])) == ("active", pid), journal
    assert "status=31/SYS" not in journal, journal
    c.run(["rm", "-r", dropin])
    c.run(["systemctl", "daemon-reload"])

    # kill -9 of each daemon's main process: both come back; vigild registers again.
    old = {u: restarted_after_kill(c, u) for u in ("horologd.service", "vigild.service")}
    for unit, pid in old.items():
        wait_until(lambda: main_pid(c, unit) not in (0, pid), 20, f"{unit}'s restart")
    wait_until(lambda: registrations(c) == {"udp", "tcp"}, 15, "vigild's registration")
    wait_until(msite, 60, "horologd as master again")

    # A cold restart of the port mapper forgets every registration: vigild restarts with it.
    pid = main_pid(c, "vigild.service")
    c.run(["systemctl", "restart", "rpcbind.service"])
    wait_until(lambda: main_pid(c, "vigild.service") not in (0, pid), 20, "vigild's restart with rpcbind")
    wait_until(lambda: registrations(c) == {"udp", "tcp"}, 15, "vigild's registration after rpcbind's restart")

    # A stop is clean: no failure, and vigild's registration is gone.
    c.run(["systemctl", "stop", "horologd.service", "vigild.service"])
    for unit in ("horologd.service", "vigild.service"):
        props = c.show(unit, "ActiveState", "Result")
        assert (props["ActiveState"], props["Result"]) == ("inactive", "success"), (unit, props)
    assert registrations(c) == set()

    # vigild's unit makes its state directories when they are missing.
    c.run(["rm", "-r", "/var/lib/nfs"])
    c.run(["systemctl", "start", "vigild.service"])
    wait_until(lambda: registrations(c) == {"udp", "tcp"}, 15, "vigild's registration without /var/lib/nfs")
    for path, mode in (("/var/lib/nfs", 0o755), ("/var/lib/nfs/sm", 0o700), ("/var/lib/nfs/sm.bak", 0o700)):
        st = os.stat(c.path(path))
        assert (st.st_mode & 0o7777, st.st_uid) == (mode, 0), path
    c.run(["systemctl", "stop", "vigild.service"])

    # Without a usable network horologd exits at once: its unit gives up after 5 starts.
    c.run(["ip", "link", "del", "hv0"])
    cursor = re.search(r"^-- cursor: (.*)$", c.run(["journalctl", "-u", "horologd.service", "-n", "0",
                                                    "--show-cursor"]).stdout, re.M).group(1)
    c.run(["systemctl", "start", "horologd.service"], check=False)
    wait_until(lambda: c.show("horologd.service", "ActiveState")["ActiveState"] == "failed", 60,
               "horologd's start limit")
    journal = c.run(["journalctl", "-u", "horologd.service", "--after-cursor", cursor, "-o", "cat"]).stdout
    # Starts earlier in the minute count too.
    assert 1 <= journal.count("horologd: no network usable\n") <= 5, journal
    assert "Start request repeated too quickly." in journal, journal
    c.run(["systemctl", "reset-failed", "horologd.service"])

    # Purge: the running agent goes with its package, and the system is as it was.
    assert processes_named(c, "keyward")
    c.run(["dpkg", "--purge"] + list(PACKAGES), timeout=120)
    assert not processes_named(c, "keyward")
    c.run(["loginctl", "disable-linger", ct.USER])
    with open(c.path("/etc/services"), "rb") as f:
        assert f.read() == services
    after = ct.snapshot(c)
    changed = sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))
    assert not changed, [(p, before.get(p), after.get(p)) for p in changed]

    # A policy-rc.d that forbids starts is honoured: enabled, not started.
    with open(c.path("/usr/sbin/policy-rc.d"), "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(c.path("/usr/sbin/policy-rc.d"), 0o755)
    c.run(["dpkg", "-i"] + [d for d in debs if "/horologd_" in d or "/vigild_" in d], timeout=120)
    for unit in ("horologd.service", "vigild.service"):
        props = c.show(unit, "ActiveState", "UnitFileState")
        assert (props["ActiveState"], props["UnitFileState"]) == ("inactive", "enabled"), (unit, props)
    c.run(["dpkg", "--purge", "horologd", "vigild"], timeout=120)
