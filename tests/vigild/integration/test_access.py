"""Callers from other hosts: refused by the rule files with AUTH_FAILED and a
connection line, allowed by address or by a forward-confirmed name."""

import os

from vigilab import LOCAL5, PRIV, nsm, start_rpcbind, start_vigild, stop_vigild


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
    assert rec.pid != p.ns_pid  # written by a short-lived child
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
