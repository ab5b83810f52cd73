"""Callbacks to the local lock manager and restart notifications between
hosts: what is sent, retried, given up, and which files stay."""

import os
import sys
import time

from vigilab import (PRIV, SILENT, events, log_count, nsm, read_state, registered, sm_files, start_lockmgr,
                     start_rpcbind, start_vigild, stop_vigild, wait_until)


def test_lock_manager_gets_exactly_the_callbacks(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    lab.host("beta", {net: "192.0.2.20"})
    start_rpcbind(alpha)
    pa = start_vigild(alpha)
    lm1 = start_lockmgr(alpha, "--monitor", "192.0.2.20", "--proc", 16, "--priv", PRIV)
    priv2 = "ffeeddccbbaa99887766554433221100"
    lm2 = start_lockmgr(alpha, "--vers", 2, "--monitor", "192.0.2.20", "--proc", 24, "--priv", priv2)
    for lm in (lm1, lm2):
        wait_until(lambda: events(lm, "monitor"), what="SM_MON answer")
        assert events(lm, "monitor")[0]["res_stat"] == 0 and events(lm, "monitor")[0]["state"] == 1
    assert sm_files(alpha) == ["192.0.2.20"]

    # State 0 is what the records hold after SM_MON: nothing to report.
    nsm(alpha, "notify", "192.0.2.20", 0)
    # A new state: one callback per record, with its own private bytes.
    nsm(alpha, "notify", "beta", 7)
    wait_until(lambda: events(lm1, "callback") and events(lm2, "callback"), what="callbacks")
    for lm, vers, proc, priv in ((lm1, 1, 16, PRIV), (lm2, 2, 24, priv2)):
        cb = events(lm, "callback")
        assert len(cb) == 1
        c = cb[0]
        assert (c["from"], c["prog"], c["vers"], c["proc"]) == ("127.0.0.1", 100021, vers, proc)
        assert (c["mon_name"], c["state"], c["priv"], c["left"]) == ("192.0.2.20", 7, priv, 0)
    # The same state again: no callback; the next one: one more each.
    nsm(alpha, "notify", "192.0.2.20", 7)
    nsm(alpha, "notify", "192.0.2.20", 9)
    wait_until(lambda: len(events(lm1, "callback")) == 2 and len(events(lm2, "callback")) == 2, what="second round")
    assert [c["state"] for c in events(lm1, "callback")] == [7, 9]
    assert [c["state"] for c in events(lm2, "callback")] == [7, 9]

    # Lock managers gone from the port mapper: the callbacks are dropped.
    for lm in (lm1, lm2):
        lm.terminate()
        lm.wait(10)
    nsm(alpha, "notify", "192.0.2.20", 11)
    wait_until(lambda: sum("service 100021 not registered" in t for t in alpha.syslog.texts()) == 2,
               what="two unregistered callbacks")
    assert alpha.syslog.wait_for(r"^recv_rply: \[127\.0\.0\.1\] service 100021 not registered$")
    stop_vigild(pa)


def test_restart_of_a_peer_reaches_the_lock_manager(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    beta = lab.host("beta", {net: "192.0.2.20"})
    for h in (alpha, beta):
        start_rpcbind(h)
    pa = start_vigild(alpha)
    pb = start_vigild(beta)
    lm = start_lockmgr(alpha, "--monitor", "192.0.2.20", "--priv", PRIV)
    wait_until(lambda: events(lm, "monitor"), what="SM_MON on alpha")
    # beta's own lock manager holds a lock for alpha, so beta watches alpha.
    assert nsm(beta, "mon", "192.0.2.10", "beta", 100021, 1, 16, PRIV)["res_stat"] == 0

    assert nsm(beta, "crash")["accept"] == "SUCCESS"
    wait_until(lambda: events(lm, "callback"), timeout=15, what="callback after beta's crash")
    c = events(lm, "callback")[0]
    assert (c["mon_name"], c["state"], c["priv"], c["proc"]) == ("192.0.2.20", 3, PRIV, 16)
    # beta got alpha's answer and dropped the file; alpha's own record stays.
    wait_until(lambda: sm_files(beta, "sm.bak") == [], what="beta's sm.bak emptied")
    assert read_state(beta) == 3 and sm_files(alpha) == ["192.0.2.20"]

    # Stop and start again: state 5 travels the same way.
    assert nsm(beta, "mon", "192.0.2.10", "beta", 100021, 1, 16, PRIV)["res_stat"] == 0
    pb.terminate()
    assert pb.wait(10) == 0
    pb = start_vigild(beta)
    wait_until(lambda: len(events(lm, "callback")) == 2, timeout=15, what="callback after beta's restart")
    assert events(lm, "callback")[1]["state"] == 5
    wait_until(lambda: sm_files(beta, "sm.bak") == [], what="beta's sm.bak emptied again")
    assert len(events(lm, "callback")) == 2
    stop_vigild(pa)
    stop_vigild(pb)


def test_retries_give_up_and_files(lab):
    """One daemon, four unlucky destinations at once, so the 5-second timers run side by side."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    silent = lab.host("silent", {net: "192.0.2.30"})
    bare = lab.host("bare", {net: "192.0.2.40"})
    deaf = lab.host("deaf", {net: "192.0.2.50"})
    start_rpcbind(alpha)
    start_rpcbind(bare)
    start_rpcbind(deaf)
    sniffer = silent.spawn([SILENT[0], SILENT[1]])
    wait_until(lambda: "listening" in sniffer.stdout_text(), what="silent peer")
    # deaf answers the port query with a status monitor that never replies.
    status = start_lockmgr(deaf, "--prog", 100024, "--silent")
    os.makedirs(alpha.path("/var/lib/nfs/sm.bak"))
    for name in ("192.0.2.30", "192.0.2.40", "192.0.2.50", "peer-a"):
        open(alpha.path(f"/var/lib/nfs/sm.bak/{name}"), "w").close()
    pa = start_vigild(alpha)
    lm = start_lockmgr(alpha, "--silent", "--monitor", "192.0.2.20")
    wait_until(lambda: events(lm, "monitor"), what="SM_MON")
    nsm(alpha, "notify", "192.0.2.20", 3)

    # A name that is not a whole dotted quad is reported and left alone.
    alpha.syslog.wait_for(r"^peer-a is not an dotted-quad address$")
    # A port mapper without a status monitor: one query, the file stays.
    alpha.syslog.wait_for(r"^recv_rply: \[192\.0\.2\.40\] service 100024 not registered$")
    alpha.syslog.wait_for(r"^Can't notify 192\.0\.2\.30, giving up\.$", timeout=40)
    alpha.syslog.wait_for(r"^Can't notify 192\.0\.2\.50, giving up\.$", timeout=10)
    alpha.syslog.wait_for(r"^Can't callback 127\.0\.0\.1 \(100021,1\), giving up\.$", timeout=10)
    assert sm_files(alpha, "sm.bak") == ["192.0.2.40", "peer-a"]
    assert not any("Can't notify peer-a" in t for t in alpha.syslog.texts())

    # The silent peer saw five port queries for 100024/1/UDP, about 5 s apart.
    # Due times are whole seconds, so a gap is 4 to 6 s plus the daemon's
    # wake-up delay; the times are the kernel's arrival stamps.
    calls = events(sniffer, "call")
    assert len(calls) == 5
    assert all((c["prog"], c["vers"], c["proc"], c["args"]) == (100000, 2, 3, [100024, 1, 17, 0]) for c in calls)
    assert all(c["sport"] < 1024 for c in calls)
    xids = [c["xid"] for c in calls]
    assert len(set(xids)) == 5
    gaps = [b["time"] - a["time"] for a, b in zip(calls, calls[1:])]
    assert all(3.8 <= g <= 8.0 for g in gaps), gaps
    # The deaf status monitor got four SM_NOTIFY calls after the one port query.
    notes = events(status, "callback")
    assert len(notes) == 4
    assert all((n["prog"], n["vers"], n["proc"], n["mon_name"], n["state"]) == (100024, 1, 6, "alpha", 1)
               for n in notes)
    # The silent lock manager: one port query and four callbacks.
    assert len(events(lm, "callback")) == 4
    assert os.path.exists(alpha.path("/var/lib/nfs/sm/192.0.2.20"))
    stop_vigild(pa)


def test_reply_from_another_address_is_ignored(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    peer = lab.host("peer", {net: "192.0.2.30"})
    assert peer.run(["ip", "addr", "add", "192.0.2.31/24", "dev", "eth0"]).returncode == 0
    sniffer = peer.spawn([SILENT[0], SILENT[1], "--answer-from", "192.0.2.31"])
    wait_until(lambda: "listening" in sniffer.stdout_text(), what="peer")
    start_rpcbind(alpha)
    os.makedirs(alpha.path("/var/lib/nfs/sm.bak"))
    open(alpha.path("/var/lib/nfs/sm.bak/192.0.2.30"), "w").close()
    t0 = int(time.time())
    p = start_vigild(alpha, debug=True)
    wait_until(lambda: "address mismatch: expected 192.0.2.30, got 192.0.2.31" in p.stderr_text(),
               what="mismatch line")
    # The answer was not taken: the port query is sent again at its due time.
    wait_until(lambda: len(events(sniffer, "call")) == 2, timeout=15, what="second port query")
    calls = events(sniffer, "call")
    assert [c["args"] for c in calls] == [[100024, 1, 17, 0]] * 2
    # XIDs: process id plus the time of the first call, plus one; then counting up.
    first = calls[0]["xid"] - p.ns_pid - 1
    assert t0 <= first <= int(time.time())
    assert calls[1]["xid"] == calls[0]["xid"] + 1
    assert sm_files(alpha, "sm.bak") == ["192.0.2.30"]
    # The debug line of every wake-up names the seconds left.
    assert "Waiting for reply... (timeo 5)" in p.stderr_text()

    # Malformed and refused replies on the notification socket change nothing.
    sport = calls[0]["sport"]
    xid = calls[1]["xid"]
    seed = int(os.environ.get("VIGILD_TEST_SEED", time.time()))
    print("garbage seed", seed)
    script = f"""
import random, socket, struct
rnd = random.Random({seed})
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.30", 0))
msgs = [b"", b"\\x00" * 3, struct.pack(">3I", {xid}, 1, 1) + struct.pack(">2I", 1, 5),
        struct.pack(">5I", {xid}, 1, 0, 1, 400) + b"v" * 400 + struct.pack(">I", 5),
        struct.pack(">6I", {xid}, 1, 0, 0, 0, 0) + b"\\x00\\x01", struct.pack(">3I", {xid}, 0, 2)]
msgs += [struct.pack(">I", {xid}) + bytes(rnd.randrange(256) for _ in range(rnd.randrange(40))) for _ in range(200)]
for m in msgs:
    s.sendto(m, ("192.0.2.10", {sport}))
"""
    assert peer.run(["python3", "-c", script]).returncode == 0
    wait_until(lambda: "recv_rply: can't decode RPC message!" in p.stderr_text() or p.poll() is not None,
               what="decode failure line")
    assert p.poll() is None, p.stderr_text()[-4000:]
    wait_until(lambda: "recv_rply: [192.0.2.30] RPC status 1" in p.stderr_text(), what="denied reply line")
    wait_until(lambda: "recv_rply: [192.0.2.30] RPC status 5" in p.stderr_text(), what="error reply line")
    wait_until(lambda: "recv_rply: [192.0.2.30] can't decode reply body!" in p.stderr_text(), what="short body line")
    assert p.poll() is None
    assert nsm(alpha, "null")["accept"] == "SUCCESS"
    assert sm_files(alpha, "sm.bak") == ["192.0.2.30"]
    stop_vigild(p)


def test_repeated_crashes_keep_one_notification_per_peer(lab):
    """Every SM_SIMU_CRASH reloads sm.bak; a peer already pending keeps its
    one entry, and files not named by a whole dotted quad stay untouched."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    silent = lab.host("silent", {net: "192.0.2.30"})
    start_rpcbind(alpha)
    sniffer = silent.spawn([SILENT[0], SILENT[1]])
    wait_until(lambda: "listening" in sniffer.stdout_text(), what="silent peer")
    os.makedirs(alpha.path("/var/lib/nfs/sm.bak"))
    names = ("192.0.2.30", "192.0.2.30 junk", "peer-b", "010.0.0.5")
    for name in names:
        open(alpha.path(f"/var/lib/nfs/sm.bak/{name}"), "w").close()
    pa = start_vigild(alpha)
    wait_until(lambda: events(sniffer, "call"), what="first port query")
    first = events(sniffer, "call")[0]["time"]
    for n in range(5):
        state = read_state(alpha)
        assert nsm(alpha, "crash")["accept"] == "SUCCESS"
        wait_until(lambda: read_state(alpha) > state and len(registered(alpha)) == 2, what=f"cycle {n + 2}")
    assert read_state(alpha) == 11
    # Six cycles, one entry: one port query now and one per 5 s retry; a
    # duplicate entry per cycle would have sent six at once.
    time.sleep(max(0.0, first + 6.5 - time.time()))
    calls = events(sniffer, "call")
    assert 1 <= len(calls) <= 2, calls
    assert len({c["xid"] for c in calls}) == len(calls)
    assert all(c["time"] - first > 3.8 for c in calls[1:]), calls
    for name in ("192.0.2.30 junk", "peer-b", "010.0.0.5"):
        assert log_count(alpha, f"{name} is not an dotted-quad address") == 1, name
    assert sm_files(alpha, "sm.bak") == sorted(names)
    assert not any("giving up" in t for t in alpha.syslog.texts())
    stop_vigild(pa)


NOTIFY_FLOOD = """
import socket, sys, time
import nsmrpc as R
host, port, name, rate, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
sent = 0
while sent < rate * seconds:
    if time.monotonic() < start + sent / rate:
        time.sleep(0.001)
        continue
    sent += 1
    args = R.Packer().string(name).int(sent).bytes()
    s.sendto(R.call_header(0x30000 + sent, R.SM_PROG, R.SM_VERS, R.SM_NOTIFY) + args, (host, port))
print(sent, flush=True)
"""


def test_a_flood_of_notifies_delays_no_genuine_one(lab):
    """beta sends SM_NOTIFY for itself thousands of times a second, each with
    a new state, to a host whose lock manager never answers: beta has one
    callback pending, retried every 5 s with the latest state, and gamma's one
    genuine notify is called back within one retry interval."""
    net = lab.net("a", "192.0.2.0/24")
    alpha = lab.host("alpha", {net: "192.0.2.10"})
    beta = lab.host("beta", {net: "192.0.2.20"})
    gamma = lab.host("gamma", {net: "192.0.2.30"})
    start_rpcbind(alpha)
    pa = start_vigild(alpha)
    port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
    lm = start_lockmgr(alpha, "--silent", "--monitor", "192.0.2.20", "--priv", PRIV)
    wait_until(lambda: events(lm, "monitor"), what="SM_MON of beta")
    assert nsm(alpha, "mon", "192.0.2.30", "127.0.0.1", 100021, 1, 16, PRIV)["res_stat"] == 0

    flood = beta.spawn([sys.executable, "-c", NOTIFY_FLOOD, "192.0.2.10", port, "192.0.2.20", 3000, 6],
                       env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__))))
    time.sleep(2)
    sent_at = time.monotonic()
    assert nsm(gamma, "notify", "192.0.2.30", 3, host="192.0.2.10")["accept"] == "SUCCESS"
    wait_until(lambda: [c for c in events(lm, "callback") if c["mon_name"] == "192.0.2.30"], timeout=10,
               what="callback for gamma")
    genuine = next(c for c in events(lm, "callback") if c["mon_name"] == "192.0.2.30")
    assert genuine["time"] - sent_at < 5, genuine["time"] - sent_at
    assert genuine["state"] == 3

    assert flood.wait(30) == 0, flood.stderr_text()
    total = int(flood.stdout_text().split()[0])
    # Coalesced: one callback for beta, its retransmissions 5 s apart, the
    # one after the flood carrying the last state sent.
    wait_until(lambda: any(c["mon_name"] == "192.0.2.20" and c["state"] == total for c in events(lm, "callback")),
               timeout=15, what="callback with beta's latest state")
    for_beta = [c for c in events(lm, "callback") if c["mon_name"] == "192.0.2.20"]
    assert len(for_beta) <= 5, [c["state"] for c in for_beta]
    gaps = [b["time"] - a["time"] for a, b in zip(for_beta, for_beta[1:])]
    assert all(g > 4 for g in gaps), gaps
    stop_vigild(pa)
