"""Callers from other hosts: refused by the rule files with AUTH_FAILED and a
connection line, allowed by address or by a forward-confirmed name."""

import json
import os
import sys

from vigilab import (FLOOD, LOCAL5, PRIV, PROBER, nsm, registered, start_rpcbind, start_vigild, stop_vigild,
                     vigild_log, wait_until)


def write(h, path, text):
    with open(h.path(path), "w") as f:
        f.write(text)


def test_remote_callers_follow_the_rule_files(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    beta = lab.host("beta", {net: "192.0.2.20"})
    gamma = lab.host("gamma", {net: "192.0.2.30"})
    start_rpcbind(alpha)
    p = start_vigild(alpha)

    # Local callers pass whatever the rules say, also on an interface address.
    write(alpha, "/etc/hosts.deny", "vigild: ALL\n")
    assert nsm(alpha, "null")["accept"] == "SUCCESS"
    assert nsm(alpha, "null", host="192.0.2.10")["accept"] == "SUCCESS"

    for tcp in (False, True):
        r = nsm(beta, "null", host="192.0.2.10", tcp=tcp)
        assert r == {"reply": "denied", "reject_stat": 1, "auth_stat": 7}, r
    rec = alpha.syslog.wait_for(r"^connect from 192\.0\.2\.20 to proc \(0\) in status: request from unauthorized host$")
    assert (rec.facility, rec.severity, rec.ident) == (LOCAL5, 4, "vigild")
    assert rec.pid == p.ns_pid  # written by the daemon itself
    r = nsm(beta, "stat", "alpha", host="192.0.2.10")
    assert r["reply"] == "denied"
    # Within a few seconds of the first line, refusals from the same address
    # are only counted; the count follows when the interval is over.
    rec = alpha.syslog.wait_for(r"^2 more refused calls from 192\.0\.2\.20$")
    assert (rec.facility, rec.severity, rec.ident) == (LOCAL5, 4, "vigild")
    assert not any("to proc (1)" in t for t in alpha.syslog.texts())
    assert not os.path.exists(alpha.path("/var/lib/nfs/sm/10.0.0.5"))

    # Allowed by address.
    write(alpha, "/etc/hosts.allow", "vigild: 192.0.2.20\n")
    r = nsm(beta, "stat", "alpha", host="192.0.2.10")
    assert (r["accept"], r["res_stat"], r["state"]) == ("SUCCESS", 0, 1)
    # Allowed through the access check, SM_MON still wants the loopback address.
    r = nsm(beta, "mon", "10.0.0.5", "beta", 100021, 1, 16, PRIV, host="192.0.2.10", tcp=True)
    assert (r["accept"], r["res_stat"], r["state"]) == ("SUCCESS", 1, -1)
    alpha.syslog.wait_for(r"^Call to vigild from non-local host 192\.0\.2\.20$")
    alpha.syslog.wait_for(r"^STAT_FAIL to beta for SM_MON of 10\.0\.0\.5$")

    # Allowed by its name, confirmed by a forward lookup (the lab's /etc/hosts).
    write(alpha, "/etc/hosts.allow", "vigild: beta\n")
    assert nsm(beta, "null", host="192.0.2.10")["accept"] == "SUCCESS"
    # A caller without a reverse name is judged by its address only.
    with open(alpha.path("/etc/hosts")) as f:
        hosts = f.read()
    write(alpha, "/etc/hosts", hosts.replace("192.0.2.30\tgamma\n", ""))
    write(alpha, "/etc/hosts.allow", "vigild: gamma\n")
    assert nsm(gamma, "null", host="192.0.2.10")["reply"] == "denied"
    alpha.syslog.wait_for(r"^connect from 192\.0\.2\.30 to proc \(0\) in status: request from unauthorized host$")
    # Its address itself allowed: no name needed.
    write(alpha, "/etc/hosts.allow", "vigild: gamma 192.0.2.30\n")
    assert nsm(gamma, "null", host="192.0.2.10")["accept"] == "SUCCESS"
    stop_vigild(p)


def test_a_flood_of_refused_calls_costs_a_bounded_amount(lab):
    """beta floods with refused calls; alpha's own callers are answered in
    their usual time, and the refusals are logged by a few children only."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    beta = lab.host("beta", {net: "192.0.2.20"})
    start_rpcbind(alpha)
    write(alpha, "/etc/hosts.deny", "vigild: ALL\n")
    p = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")

    quiet = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.0]).stdout)["times"]
    assert all(t is not None for t in quiet), quiet
    # 1000 refused calls a second for 3 seconds, local calls every 50 ms meanwhile.
    flooder = beta.spawn([sys.executable, FLOOD, "192.0.2.10", port, 1000, 3])
    probe = alpha.run([sys.executable, PROBER, port, 0.05, 3.0], timeout=60)
    wait_until(lambda: flooder.stdout_text().strip() or flooder.poll() is not None, timeout=30, what="flood end")
    busy = json.loads(probe.stdout)["times"]
    flood = json.loads(flooder.stdout_text())
    print("quiet", max(quiet), "busy", max(t for t in busy if t is not None), "flood", flood)
    assert flood["sent"] == 3000 and flood["denied"] >= 2700, flood
    # Every local call answered on its first try, none held up for long.
    assert all(t is not None for t in busy), busy
    assert max(busy) < max(0.5, 10 * max(quiet)), (quiet, busy)

    # One full line, then counts: every refused call is accounted for.
    def counted():
        full = [r for r in vigild_log(alpha) if r.text.startswith("connect from 192.0.2.20 ")]
        counts = [r for r in vigild_log(alpha) if r.text.endswith(" more refused calls from 192.0.2.20")]
        total = len(full) + sum(int(r.text.split()[0]) for r in counts)
        return (full, counts) if total >= flood["denied"] else None
    full, counts = wait_until(counted, timeout=15, what="every refusal counted")
    assert 1 <= len(full) <= 2 and 1 <= len(counts) <= 3, [r.text for r in full + counts]
    assert all((r.facility, r.severity) == (LOCAL5, 4) for r in full + counts)
    # Written by the daemon itself, so they are filed under its unit.
    assert {r.pid for r in full + counts} == {p.ns_pid}
    assert nsm(alpha, "null")["accept"] == "SUCCESS"
    stop_vigild(p)


def test_a_flood_from_200_sources_is_logged_within_a_budget(lab):
    """200 refused addresses for 10 s: a bounded number of lines, every call
    counted, and local callers answered in their usual time."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    beta = lab.host("beta", {net: "192.0.2.20"})
    sources = [f"192.0.2.{i}" for i in range(30, 230)]
    r = beta.run(["ip", "-batch", "-"], input="".join(f"addr add {a}/24 dev eth0\n" for a in sources), raw=True)
    assert r.returncode == 0, r.stderr
    start_rpcbind(alpha)
    write(alpha, "/etc/hosts.deny", "vigild: ALL\n")
    p = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
    quiet = json.loads(alpha.run([sys.executable, PROBER, port, 0.05, 1.0]).stdout)["times"]
    flooder = beta.spawn([sys.executable, FLOOD, "192.0.2.10", port, 2000, 10, ",".join(sources)])
    probe = alpha.run([sys.executable, PROBER, port, 0.05, 10.0], timeout=60)
    wait_until(lambda: flooder.stdout_text().strip() or flooder.poll() is not None, timeout=30, what="flood end")
    busy = json.loads(probe.stdout)["times"]
    flood = json.loads(flooder.stdout_text())
    print("quiet", max(quiet), "busy", max(t for t in busy if t is not None), "flood", flood)
    assert flood["sent"] == 20000 and flood["denied"] >= 18000, flood
    assert all(t is not None for t in busy), busy
    assert max(busy) < max(0.5, 10 * max(quiet)), (quiet, busy)

    def lines():
        return [r for r in vigild_log(alpha) if r.text.startswith("connect from 192.0.2.")
                or " more refused calls from " in r.text]

    def counted():
        got = lines()
        total = sum(1 if r.text.startswith("connect from") else int(r.text.split()[0]) for r in got)
        return got if total >= flood["denied"] else None
    got = wait_until(counted, timeout=20, what="every refusal counted")
    # 16 lines and the one for other addresses per 5 s interval, over some 10 s
    # of flood and the counts after it.
    assert len(got) <= 17 * 6, len(got)
    assert any(r.text.endswith(" more refused calls from other addresses") for r in got)
    assert {r.pid for r in got} == {p.ns_pid}
    stop_vigild(p)
