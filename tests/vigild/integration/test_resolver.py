"""Name lookups never hold the daemon: with a name server that never
answers, SM_STAT calls for new names wait for their lookups while every other
caller is served as usual, and each is answered as an unknown name once the
lookup gives up."""

import json
import sys
import time

from vigilab import (CLIENT, FLOOD, PRIV, PROBER, log_count, nsm, registered, sm_files, start_rpcbind, start_vigild,
                     stop_vigild, wait_until)

SILENT_DNS = ("import socket, time\n"
              "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', 53))\n"
              "t = socket.socket(); t.bind(('0.0.0.0', 53)); t.listen()\n"
              "print('ready', flush=True)\n"
              "while True:\n"
              "    u.recv(4096)\n")


def test_a_name_server_that_never_answers_holds_nobody_up(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    dns = lab.host("dns", {net: "192.0.2.53"})
    server = dns.spawn([sys.executable, "-c", SILENT_DNS])
    wait_until(lambda: "ready" in server.stdout_text(), what="name server")
    with open(alpha.path("/etc/resolv.conf"), "w") as f:
        f.write("nameserver 192.0.2.53\n")
    start_rpcbind(alpha)
    p = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
    quiet = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.0]).stdout)["times"]

    names = [f"host{i}.unknown.example" for i in range(6)]
    stats = [alpha.spawn([sys.executable, CLIENT, "stat", n]) for n in names]
    # SM_NOTIFY by host name (with a host monitored, so the name must be
    # looked up) is answered at once, its lookup left running.
    assert nsm(alpha, "mon", "192.0.2.20", "127.0.0.1", 100021, 1, 16, PRIV)["res_stat"] == 0
    for i in range(3):
        assert nsm(alpha, "notify", f"peer{i}.unknown.example", 7)["accept"] == "SUCCESS"
    # A name of /etc/hosts is answered at once, lookups in progress or not.
    known = alpha.spawn([sys.executable, CLIENT, "stat", "alpha"])
    busy = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 3.0], timeout=30).stdout)["times"]
    assert all(t is not None for t in busy), busy
    assert max(busy) < max(0.5, 10 * max(quiet)), (quiet, busy)
    assert known.wait(10) == 0 and json.loads(known.stdout_text())["res_stat"] == 0

    for s, n in zip(stats, names):
        assert s.wait(15) == 0, s.stderr_text()
        r = json.loads(s.stdout_text())
        assert (r["res_stat"], r["state"]) == (1, 1), (n, r)
        wait_until(lambda: log_count(alpha, f"gethostbyname error for {n}") >= 1, what=f"log line for {n}")
    stop_vigild(p)


def test_remote_callers_names_are_looked_up_without_holding_the_loop(lab):
    """Callers not allowed by address need their names; with the name server
    silent, their first calls go unanswered while the lookups run, local
    callers are served as usual, and the retries get AUTH_FAILED."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    dns = lab.host("dns", {net: "192.0.2.53"})
    beta = lab.host("beta", {net: "192.0.2.20"})
    sources = [f"192.0.2.{i}" for i in range(100, 120)]
    r = beta.run(["ip", "-batch", "-"], input="".join(f"addr add {a}/24 dev eth0\n" for a in sources), raw=True)
    assert r.returncode == 0, r.stderr
    server = dns.spawn([sys.executable, "-c", SILENT_DNS])
    wait_until(lambda: "ready" in server.stdout_text(), what="name server")
    with open(alpha.path("/etc/resolv.conf"), "w") as f:
        f.write("nameserver 192.0.2.53\n")
    with open(alpha.path("/etc/hosts.deny"), "w") as f:
        f.write("vigild: ALL\n")
    start_rpcbind(alpha)
    p = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
    quiet = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.0]).stdout)["times"]
    # 20 new sources, 10 calls a second each, for 4 s.
    flooder = beta.spawn([sys.executable, FLOOD, "192.0.2.10", port, 200, 4, ",".join(sources)])
    busy = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 4.0], timeout=30).stdout)["times"]
    assert all(t is not None for t in busy), busy
    assert max(busy) < max(0.5, 10 * max(quiet)), (quiet, busy)
    assert flooder.wait(30) == 0
    flood = json.loads(flooder.stdout_text())
    # Unanswered while the lookups ran (some 3 s), refused after.
    assert 0 < flood["denied"] < flood["sent"], flood
    assert flood["replies"] == flood["denied"], flood
    stop_vigild(p)


def test_unmon_by_names_only_the_silent_server_knows_holds_nobody_up(lab):
    """SM_UNMON and SM_UNMON_ALL naming the requester by a host name: the
    calls go unanswered while the names are looked up, local callers are
    served as usual, and once the lookups have given up the names count as
    unknown, so the record stays."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    dns = lab.host("dns", {net: "192.0.2.53"})
    server = dns.spawn([sys.executable, "-c", SILENT_DNS])
    wait_until(lambda: "ready" in server.stdout_text(), what="name server")
    with open(alpha.path("/etc/resolv.conf"), "w") as f:
        f.write("nameserver 192.0.2.53\n")
    start_rpcbind(alpha)
    p = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
    quiet = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.0]).stdout)["times"]
    assert nsm(alpha, "mon", "192.0.2.20", "127.0.0.1", 100021, 1, 16, PRIV)["res_stat"] == 0

    callers = [alpha.spawn([sys.executable, CLIENT, "unmon", "192.0.2.20", f"lockd{i}.unknown.example",
                            100021, 1, 16]) for i in range(3)]
    callers.append(alpha.spawn([sys.executable, CLIENT, "unmon_all", "lockd9.unknown.example", 100021, 1, 16]))
    busy = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 3.0], timeout=30).stdout)["times"]
    assert all(t is not None for t in busy), busy
    assert max(busy) < max(0.5, 10 * max(quiet)), (quiet, busy)
    for c in callers:
        c.wait(15)
    # The lookups have given up: the answer is kept, the next call is served at once.
    r = nsm(alpha, "unmon", "192.0.2.20", "lockd0.unknown.example", 100021, 1, 16)
    assert r["state"] == 1, r
    wait_until(lambda: log_count(alpha, "Received erroneous SM_UNMON request from lockd0.unknown.example "
                                        "for 192.0.2.20") >= 1, what="the erroneous SM_UNMON line")
    assert nsm(alpha, "unmon_all", "lockd9.unknown.example", 100021, 1, 16)["state"] == 1
    assert sm_files(alpha) == ["192.0.2.20"]
    stop_vigild(p)


def test_stream_calls_waiting_for_lookups_hold_nobody_up(lab):
    """Over TCP, SM_STAT of names only the silent server could know, SM_UNMON
    naming the requester by such a name and a call from a caller not allowed
    by address wait for their lookups on their own connections, while local
    datagram callers are served as usual; each is then answered as for an
    unknown name: STAT_FAIL, an erroneous SM_UNMON, AUTH_FAILED."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    dns = lab.host("dns", {net: "192.0.2.53"})
    beta = lab.host("beta", {net: "192.0.2.30"})
    server = dns.spawn([sys.executable, "-c", SILENT_DNS])
    wait_until(lambda: "ready" in server.stdout_text(), what="name server")
    with open(alpha.path("/etc/resolv.conf"), "w") as f:
        f.write("nameserver 192.0.2.53\n")
    with open(alpha.path("/etc/hosts.deny"), "w") as f:
        f.write("vigild: ALL\n")
    # beta's name is for the silent server to give.
    with open(alpha.path("/etc/hosts")) as f:
        hosts = [line for line in f if "192.0.2.30" not in line.split("#")[0]]
    with open(alpha.path("/etc/hosts"), "w") as f:
        f.writelines(hosts)
    start_rpcbind(alpha)
    p = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
    quiet = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.0]).stdout)["times"]
    assert nsm(alpha, "mon", "192.0.2.20", "127.0.0.1", 100021, 1, 16, PRIV)["res_stat"] == 0

    tcp = [sys.executable, CLIENT, "--tcp", "--timeout", "30"]
    start = time.monotonic()
    names = [f"host{i}.unknown.example" for i in range(3)]
    stats = [alpha.spawn(tcp + ["stat", n]) for n in names]
    unmon = alpha.spawn(tcp + ["unmon", "192.0.2.20", "lockd0.unknown.example", 100021, 1, 16])
    remote = beta.spawn(tcp[:2] + ["--host", "192.0.2.10"] + tcp[2:] + ["null"])
    # The resolver gives up on the silent server after some 3 s.
    busy = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.5], timeout=30).stdout)["times"]
    assert all(t is not None for t in busy), busy
    assert max(busy) < max(0.5, 10 * max(quiet)), (quiet, busy)
    # Still waiting for their lookups after the datagram callers were served.
    done = [(c.poll(), c.stdout_text(), c.stderr_text()) for c in stats + [unmon, remote] if c.poll() is not None]
    assert not done, done

    for s, n in zip(stats, names):
        assert s.wait(20) == 0, s.stderr_text()
        r = json.loads(s.stdout_text())
        assert (r["res_stat"], r["state"]) == (1, 1), (n, r)
    assert time.monotonic() - start >= 2.5
    assert unmon.wait(20) == 0, unmon.stderr_text()
    assert json.loads(unmon.stdout_text())["state"] == 1
    wait_until(lambda: log_count(alpha, "Received erroneous SM_UNMON request from lockd0.unknown.example "
                                        "for 192.0.2.20") >= 1, what="the erroneous SM_UNMON line")
    assert sm_files(alpha) == ["192.0.2.20"]
    assert remote.wait(30) == 0, remote.stderr_text()
    r = json.loads(remote.stdout_text())
    assert (r["reply"], r.get("auth_stat")) == ("denied", 7), r
    # The connections went back to the library: the next TCP call is served.
    assert json.loads(alpha.run(tcp + ["stat", "alpha"]).stdout)["res_stat"] == 0
    stop_vigild(p)
