"""Scenarios: after start-up the daemon runs as two processes, an
unprivileged network process that holds the TSP and ICMP sockets and a clock
process that holds CAP_SYS_TIME alone and no network socket; either ends
with the other; a clock process killed mid-slew leaves its tick, which the
next daemon resets; a failed clock step is reported, not logged as done."""

import os
import re
import signal
import time

import lab as lablib
import vclock

import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401

CAP_SYS_TIME = 25
UTMP_SIZE = 384


def status(host, pid):
    """The fields of /proc/PID/status of a host's process, as a dict of texts."""
    r = host.run(["cat", f"/proc/{pid}/status"], raw=True)
    assert r.returncode == 0, r.stderr
    return dict(line.split(":\t", 1) for line in r.stdout.splitlines() if ":\t" in line)


def inet_socket_inodes(host):
    """Inodes of the host's UDP and raw IPv4 sockets."""
    inodes = set()
    for table in ("udp", "raw"):
        r = host.run(["cat", f"/proc/net/{table}"], raw=True)
        for line in r.stdout.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9:
                inodes.add(fields[9])
    return inodes


def socket_inodes(host, pid):
    """Inodes of the sockets process pid holds."""
    r = host.run(["sh", "-c", f"for f in /proc/{pid}/fd/*; do readlink $f; done"], raw=True)
    return {m.group(1) for m in re.finditer(r"socket:\[(\d+)\]", r.stdout)}


def halves(host, timeout=20):
    """(network pid, clock pid) of the host's horologd, inside the host, once both run:
    the clock process keeps the name horologd, the network process is horologd-net."""
    def two():
        net, clk = host.pids("horologd-net"), host.pids("horologd")
        if len(net) != 1 or len(clk) != 1:
            return None
        if int(status(host, net[0])["PPid"]) != clk[0]:
            return None
        return net[0], clk[0]
    return H.wait_until(two, timeout, f"the two processes of horologd on {host.name}")


def spawn_with_sys_time(host, *args):
    """Starts horologd on host keeping CAP_SYS_TIME, behind the filter that fails
    every real clock-setting call with EPERM (the virtual clock still moves)."""
    host._prepare_clock()
    argv, env = vclock.wrap(host, [lablib.build_path("bin/horologd"), *args], os.environ)
    argv = argv[len(vclock.NO_SYS_TIME):]
    p = host.spawn([lablib.build_path("bin/horologd-noclockset")] + argv, env=env, raw=True)
    H._daemons.append(p)
    return p


def check_halves(host):
    net, clk = halves(host)
    ns, cs = status(host, net), status(host, clk)
    assert all(u != "0" for u in ns["Uid"].split()), ns["Uid"]
    assert all(g != "0" for g in ns["Gid"].split()), ns["Gid"]
    for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(ns[field], 16) == 0, (field, ns[field])
    assert ns["NoNewPrivs"].strip() == "1"
    assert ns["Seccomp"].strip() == "2"
    inet = inet_socket_inodes(host)
    held = socket_inodes(host, net) & inet
    assert len(held) == 2, held          # the TSP socket and the raw ICMP socket
    assert not socket_inodes(host, clk) & inet
    return net, clk, cs


def test_foreground_daemon_runs_as_two_processes(lab):
    net_ = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net_: "192.0.2.10"}, clock_ms=0)
    spawn_with_sys_time(alpha, "-d", "-t", "-M")
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    _, _, cs = check_halves(alpha)
    for field in ("CapPrm", "CapEff", "CapBnd"):
        assert int(cs[field], 16) == 1 << CAP_SYS_TIME, (field, cs[field])
    assert int(cs["CapInh"], 16) == 0 and int(cs["CapAmb"], 16) == 0
    # The clock process still moves the host's clock on the network's orders.
    before = vclock.offset_ms(alpha)
    assert H.horologc(alpha, "date", "+30").returncode == 0
    H.wait_log(alpha, r"^date changed by alpha from ", timeout=10)
    assert 29900 < vclock.offset_ms(alpha) - before < 30100


def test_detached_daemon_runs_as_two_processes(lab):
    net_ = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net_: "192.0.2.10"}, clock_ms=0)
    p = spawn_with_sys_time(alpha, "-M")
    p.wait(20)
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    check_halves(alpha)
    # Without CAP_SYS_TIME (as every other scenario runs) the clock process
    # holds no capability at all.
    beta = lab.host("beta", {net_: "192.0.2.11"}, clock_ms=0)
    H.daemon(beta)
    H.wait_log(beta, r"^slave to alpha$", timeout=20)
    _, _, cs = check_halves(beta)
    for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(cs[field], 16) == 0, (field, cs[field])


def gone(host, pid):
    return lambda: pid not in host.pids("horologd") + host.pids("horologd-net")


def test_either_process_ends_with_the_other(lab):
    net_ = lab.net("a", "192.0.2.0/24")
    for name, addr, victim in (("alpha", "192.0.2.10", 0), ("beta", "192.0.2.11", 1)):
        h = lab.host(name, {net_: addr}, clock_ms=0)
        H.daemon(h, "-M")
        H.wait_log(h, r"^(This machine is master|slave to alpha)$", timeout=20)
        pids = halves(h)
        other = pids[1 - victim]
        start = time.monotonic()
        assert h.signal(pids[victim], signal.SIGKILL)
        H.wait_until(gone(h, other), 2, f"the other process of {name} to end", step=0.05)
        assert time.monotonic() - start < 2.5
    # A terminating signal to the first process still ends the whole daemon.
    gamma = lab.host("gamma", {net_: "192.0.2.12"}, clock_ms=0)
    p = H.daemon(gamma, "-M")
    H.wait_log(gamma, r"^This machine is master$", timeout=20)
    net, clk = halves(gamma)
    p.terminate()
    assert p.wait(5) != 0
    H.wait_until(lambda: not gamma.pids("horologd") + gamma.pids("horologd-net"), 2,
                 "both processes of gamma to end", step=0.05)


def test_a_tick_left_by_a_killed_slew_is_reset_at_the_next_start(lab):
    net_ = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net_: "192.0.2.10"}, clock_ms=0)
    H.daemon(alpha, "-M")
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    beta = lab.host("beta", {net_: "192.0.2.11"}, clock_ms=0)
    H.daemon(beta)
    H.wait_log(beta, r"^slave to alpha$", timeout=20)
    # Beta 400 ms ahead: the master's next round slews it back at the top
    # rate; SIGKILL to its clock process mid-slew leaves the tick so.
    vclock.set_offset_ms(beta, 400)
    assert H.horologc(alpha, "test").returncode == 0
    H.wait_until(lambda: vclock.rate_ppm(beta) == -83300, 20, "beta slewed back", step=0.05)
    _, clk = halves(beta)
    assert beta.signal(clk, signal.SIGKILL)
    H.wait_until(lambda: not beta.pids("horologd") + beta.pids("horologd-net"), 5,
                 "both processes of beta to end", step=0.05)
    assert vclock.rate_ppm(beta) == -83300
    # The next daemon puts the tick back and says so; whatever it slews
    # later ends at the nominal rate, the frequency untouched.
    H.daemon(beta)
    H.wait_log(beta, r"^tick 9167 left by an unfinished slew, reset to 10000$", timeout=20)
    H.wait_log(beta, r"^slave to alpha$", timeout=20)
    assert H.horologc(alpha, "test").returncode == 0
    for _ in range(2):
        time.sleep(1)
        H.wait_until(lambda: vclock.frequency_slew(beta) is None, 30, "beta's slews to end")
    assert vclock.rate_ppm(beta) == 0
    assert vclock._read(beta)["freq"] == 0
    assert not H.logged(beta, r"^adjtime")


def wtmp_records(host):
    try:
        with open(host.path("/var/log/wtmp"), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [data[i + 8:i + 40].split(b"\0")[0].decode() for i in range(0, len(data) - UTMP_SIZE + 1, UTMP_SIZE)]


def test_a_failed_clock_step_is_reported(lab):
    net_ = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net_: "192.0.2.10"}, clock_ms=0)
    open(alpha.path("/var/log/wtmp"), "wb").close()
    p = alpha.spawn([lablib.build_path("bin/horologd"), "-d", "-t", "-M"],
                    env=dict(os.environ, VCLOCK_STEP_FAILS="1"))
    H._daemons.append(p)
    H.wait_log(alpha, r"^This machine is master$", timeout=20)
    before = vclock.offset_ms(alpha)
    r = H.horologc(alpha, "date", "+60")
    assert r.returncode == 0, r.stderr
    H.wait_log(alpha, r"^settimeofday: Operation not permitted$", timeout=10)
    time.sleep(0.5)
    assert not H.logged(alpha, r"^date changed by")
    assert wtmp_records(alpha) == []
    assert abs(vclock.offset_ms(alpha) - before) < 100
