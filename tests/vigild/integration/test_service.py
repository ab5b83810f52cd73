"""The NSM service in one lab host: registration, every procedure over real
RPC, the refusals of SM_MON with their log lines, restart cycles, signals."""

import json
import os
import signal
import stat

from vigilab import (LOCAL5, PRIV, log_count, nsm, read_state, registered, sm_files, start_rpcbind, start_vigild,
                     stop_vigild, vigild_log, vigild_path, wait_new_line, wait_until)


def one_host(lab):
    net = lab.net("a", "192.0.2.0/24")
    h = lab.host("alpha", {net: "192.0.2.10"})
    start_rpcbind(h)
    return h


def test_options_version_and_usage(lab):
    h = lab.host("solo", {})
    r = h.run([vigild_path(), "-V"])
    assert (r.returncode, r.stdout) == (0, "vigild version 0.3.1\n")
    usage = ("usage: vigild [options]\n"
             "      -h, -?       Print this help screen.\n"
             "      -F           Foreground (no-daemon mode)\n"
             "      -d           Verbose logging to stderr.  Foreground mode only.\n"
             "      -V           Display version information and exit.\n"
             "      -p port      Listen for requests on this udp and tcp port.\n"
             "      -o port      Send notifications and callbacks from this port.\n")
    for opt in ("-h", "-?"):
        r = h.run([vigild_path(), opt])
        assert (r.returncode, r.stderr) == (0, usage)
    r = h.run([vigild_path(), "-x"])
    assert r.returncode == 0 and r.stderr.endswith(usage) and "invalid option" in r.stderr
    # Port values outside 1-65535, or not a plain number, are the usage text and status 1.
    for opt in ("-p", "-o"):
        for bad in ("0", "65536", "-1", "12a", "", " 80", "0x50", "99999999999"):
            r = h.run([vigild_path(), "-F", opt, bad])
            assert (r.returncode, r.stderr) == (1, usage), (opt, bad, r.stderr)
        r = h.run([vigild_path(), "-F", opt])
        assert r.returncode == 1 and r.stderr.endswith(usage)
    assert not os.path.exists(h.path("/var/lib/nfs/state"))


def test_registration_and_every_procedure(lab):
    h = one_host(lab)
    p = start_vigild(h)
    rows = registered(h)
    assert sorted((r[1], r[2]) for r in rows) == [("1", "tcp"), ("1", "udp")]
    for flag in ("-u", "-t"):
        r = h.run(["rpcinfo", flag, "127.0.0.1", "100024", "1"])
        assert "ready and waiting" in r.stdout, r.stdout + r.stderr
    assert read_state(h) == 1
    assert stat.S_IMODE(os.stat(h.path("/var/lib/nfs/state")).st_mode) == 0o600

    # Start-up lines in the system log: LOCAL5, identity and pid.
    rec = h.syslog.wait_for(r"^Version 0\.3\.1 Starting$")
    assert (rec.facility, rec.ident, rec.pid) == (LOCAL5, "vigild", p.ns_pid)
    assert h.syslog.wait_for(r"^Flags: No-Daemon $").facility == LOCAL5

    for tcp in (False, True):
        assert nsm(h, "null", tcp=tcp) == {"reply": "accepted", "accept": "SUCCESS", "left": 0}
        r = nsm(h, "stat", "alpha", tcp=tcp)
        assert (r["res_stat"], r["state"]) == (0, 1)
    r = nsm(h, "stat", "no-such-host.invalid")
    assert (r["res_stat"], r["state"]) == (1, 1)
    h.syslog.wait_for(r"^gethostbyname error for no-such-host\.invalid$")
    # Answers are kept, but an edit of /etc/hosts is seen by the next call.
    assert nsm(h, "stat", "gamma")["res_stat"] == 1
    assert nsm(h, "stat", "gamma")["res_stat"] == 1
    with open(h.path("/etc/hosts"), "a") as f:
        f.write("192.0.2.77\tgamma\n")
    assert nsm(h, "stat", "gamma")["res_stat"] == 0
    with open(h.path("/etc/hosts")) as f:
        hosts = f.read()
    with open(h.path("/etc/hosts"), "w") as f:
        f.write(hosts.replace("192.0.2.77\tgamma\n", ""))
    assert nsm(h, "stat", "gamma")["res_stat"] == 1
    assert nsm(h, "stat", "192.0.2.77")["res_stat"] == 0

    # SM_MON: success, duplicate, file with mode 0600 and nothing in it.
    r = nsm(h, "mon", "10.0.0.5", "lockd", 100021, 1, 16, PRIV)
    assert (r["res_stat"], r["state"]) == (0, 1)
    path = h.path("/var/lib/nfs/sm/10.0.0.5")
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_size == 0
    assert stat.S_IMODE(os.stat(h.path("/var/lib/nfs/sm")).st_mode) == 0o700
    r = nsm(h, "mon", "10.0.0.5", "lockd", 100021, 1, 16, PRIV, tcp=True)
    assert (r["res_stat"], r["state"]) == (0, 1)
    assert sm_files(h) == ["10.0.0.5"]

    # Refusals and their log lines.
    refusals = [
        (("10.0.0.6", "x", 100021, 1, 17), "Attempt to register callback to 100021/17"),
        (("10.0.0.6", "x", 100003, 1, 16), "Attempt to register callback to 100003/16"),
        (("server1", "x", 100021, 1, 16), "Attempt to register host server1 (not a dotted quad)"),
        (("10.0.0.6 x", "x", 100021, 1, 24), "Attempt to register host 10.0.0.6 x (not a dotted quad)"),
        (("../state", "x", 100021, 1, 24), "Attempt to register host ../state (not a dotted quad)"),
    ]
    # Two refusals name the same host: each must add its own lines.
    for args, line in refusals:
        fail_line = f"STAT_FAIL to 127.0.0.1 for SM_MON of {args[0]}"
        before = (log_count(h, line), log_count(h, fail_line))
        r = nsm(h, "mon", *args, PRIV)
        assert (r["res_stat"], r["state"]) == (1, -1), args
        wait_new_line(h, line, before[0])
        wait_new_line(h, fail_line, before[1])
    # From another address of this host: not the loopback address.
    r = nsm(h, "mon", "10.0.0.6", "lockd", 100021, 1, 16, PRIV, host="192.0.2.10")
    assert (r["res_stat"], r["state"]) == (1, -1)
    wait_new_line(h, "Call to vigild from non-local host 192.0.2.10", 0)
    wait_new_line(h, "STAT_FAIL to lockd for SM_MON of 10.0.0.6", 0)
    assert sm_files(h) == ["10.0.0.5"]

    # String bounds: 1024 bytes decode, 1025 are garbage.
    r = nsm(h, "mon", "1" * 1024, "x", 100021, 1, 16, PRIV)
    assert r["res_stat"] == 1
    r = nsm(h, "mon", "1" * 1025, "x", 100021, 1, 16, PRIV)
    assert r == {"reply": "accepted", "accept": "GARBAGE_ARGS"}
    assert nsm(h, "raw", 7) == {"reply": "accepted", "accept": "PROC_UNAVAIL"}
    assert nsm(h, "raw", 2, "00000001")["accept"] == "GARBAGE_ARGS"

    # SM_UNMON: wrong requester, then the right one; the file goes with the last record.
    r = nsm(h, "mon", "10.0.0.5", "lockd", 100021, 1, 24, PRIV)
    assert r["res_stat"] == 0
    r = nsm(h, "unmon", "10.0.0.5", "192.0.2.99", 100021, 1, 16)
    assert r["state"] == 1
    h.syslog.wait_for(r"^Received erroneous SM_UNMON request from 192\.0\.2\.99 for 10\.0\.0\.5$")
    nsm(h, "unmon", "10.0.0.5", "127.0.0.1", 100021, 1, 16)
    assert sm_files(h) == ["10.0.0.5"]
    nsm(h, "unmon", "10.0.0.5", "localhost", 100021, 1, 24, tcp=True)
    assert sm_files(h) == []
    r = nsm(h, "unmon", "10.0.0.5", "127.0.0.1", 100021, 1, 24)
    assert r["state"] == 1
    h.syslog.wait_for(r"^Received SM_UNMON request from 127\.0\.0\.1 for 10\.0\.0\.5 while not monitoring any hosts\.$")

    # SM_UNMON_ALL removes the requester's records only.
    for host, proc in (("10.0.0.7", 16), ("10.0.0.8", 16), ("10.0.0.8", 24)):
        assert nsm(h, "mon", host, "lockd", 100021, 1, proc, PRIV)["res_stat"] == 0
    assert nsm(h, "unmon_all", "127.0.0.1", 100021, 1, 16)["state"] == 1
    assert sm_files(h) == ["10.0.0.8"]
    nsm(h, "unmon_all", "127.0.0.1", 100021, 1, 24)
    assert sm_files(h) == []
    nsm(h, "unmon_all", "127.0.0.1", 100021, 1, 24)
    h.syslog.wait_for(r"^Received SM_UNMON_ALL request from 127\.0\.0\.1 while not monitoring any hosts$")

    # SM_UNMON naming the host differently: the file removed is the record's own.
    assert nsm(h, "mon", "127.0.0.1", "lockd", 100021, 1, 16, PRIV)["res_stat"] == 0
    assert sm_files(h) == ["127.0.0.1"]
    nsm(h, "unmon", "localhost", "127.0.0.1", 100021, 1, 16)
    assert sm_files(h) == []

    # SM_NOTIFY with nothing monitored.
    assert nsm(h, "notify", "beta", 7) == {"reply": "accepted", "accept": "SUCCESS", "left": 0}
    h.syslog.wait_for(r"^SM_NOTIFY from beta while not monitoring any hosts\.$")

    # Every line of the daemon carries its identity, pid and LOCAL5.
    for rec in vigild_log(h):
        assert (rec.facility, rec.pid) == (LOCAL5, p.ns_pid), rec.raw
    stop_vigild(p)


def test_simulated_crash_starts_a_new_cycle(lab):
    h = one_host(lab)
    os.makedirs(h.path("/var/lib/nfs/sm.bak"))
    os.makedirs(h.path("/var/lib/nfs/sm"))
    for name in ("localhost", "alpha", "192.0.2.10", ".hidden", "10.0.0.9", "sm/.hidden", "sm/127.0.0.1",
                 "sm/10.0.0.9"):
        open(h.path(f"/var/lib/nfs/sm.bak/{name}" if "/" not in name else f"/var/lib/nfs/{name}"), "w").close()
    p = start_vigild(h)
    # Files naming this host are dropped at start (127.0.0.1 after its move
    # from sm); dot files are neither moved nor notified.
    # A file in both directories ends up once, in sm.bak.
    wait_until(lambda: sm_files(h, "sm.bak") == [".hidden", "10.0.0.9"], what="own names dropped")
    assert sm_files(h) == [".hidden"]
    assert nsm(h, "mon", "10.0.0.5", "lockd", 100021, 1, 16, PRIV)["res_stat"] == 0
    assert nsm(h, "crash") == {"reply": "accepted", "accept": "SUCCESS", "left": 0}
    h.syslog.wait_for(r"^\*\*\* SIMULATING CRASH! \*\*\*$")
    wait_until(lambda: read_state(h) == 3, what="state 3")
    wait_until(lambda: len(registered(h)) == 2, what="registered again")
    r = nsm(h, "stat", "alpha", tcp=True)
    assert (r["res_stat"], r["state"]) == (0, 3)
    assert sm_files(h) == [".hidden"] and "10.0.0.5" in sm_files(h, "sm.bak")
    # The watch list was emptied: the record is gone, the next SM_UNMON finds nothing.
    nsm(h, "unmon", "10.0.0.5", "127.0.0.1", 100021, 1, 16)
    h.syslog.wait_for(r"^Received SM_UNMON request from 127\.0\.0\.1 for 10\.0\.0\.5 while not monitoring")
    stop_vigild(p)


def test_state_file_and_restart(lab):
    h = one_host(lab)
    with open(h.path("/var/lib/nfs/state"), "wb") as f:
        f.write((4).to_bytes(4, "little") + b"xy")
    p = start_vigild(h)
    with open(h.path("/var/lib/nfs/state"), "rb") as f:
        assert f.read() == (5).to_bytes(4, "little") + b"xy"
    p.terminate()
    assert p.wait(10) == 0
    h.syslog.wait_for(r"^Caught signal 15, un-registering and exiting\.$")
    assert registered(h) == []

    with open(h.path("/var/lib/nfs/state"), "wb") as f:
        f.write(b"\x07\x00")
    h.syslog.clear()
    p = start_vigild(h)
    h.syslog.wait_for(r"^Error in status file format\.\.\.correcting\.$")
    with open(h.path("/var/lib/nfs/state"), "rb") as f:
        assert f.read() == (9).to_bytes(4, "little")
    p.signal(signal.SIGINT)
    assert p.wait(10) == 0
    assert registered(h) == []


def test_debug_mode_writes_to_stderr_only(lab):
    h = one_host(lab)
    p = start_vigild(h, debug=True)
    assert nsm(h, "mon", "10.0.0.5", "lockd", 100021, 1, 16, PRIV)["res_stat"] == 0
    wait_until(lambda: "MONITORING 10.0.0.5 for 127.0.0.1" in p.stderr_text(), what="debug line")
    p.terminate()
    assert p.wait(10) == 0
    err = p.stderr_text()
    import re
    pid = p.ns_pid or r"\d+"
    assert re.search(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d vigild\[\d+\]: Version 0\.3\.1 Starting$", err, re.M), err
    assert re.search(r"vigild\[\d+\]: Flags: No-Daemon Log-STDERR $", err, re.M), err
    assert re.search(r"vigild\[\d+\]: New state: 1$", err, re.M), err
    assert "Waiting for client connections." in err
    assert vigild_log(h) == [], pid


def test_detaches_without_f(lab):
    h = one_host(lab)
    r = h.run([vigild_path(), "-d"])
    assert r.returncode == 0 and r.stderr == ""
    wait_until(lambda: len(registered(h)) == 2, what="daemon registered")
    pids = h.pids("vigild")
    assert len(pids) == 1
    with open(f"/proc/{os.getpid()}/status"):
        pass
    # -d without -F: everything in the system log.
    h.syslog.wait_for(r"^Version 0\.3\.1 Starting$")
    assert nsm(h, "stat", "alpha")["res_stat"] == 0
    h.signal(pids[0], signal.SIGHUP)
    h.syslog.wait_for(r"^Caught signal 1, un-registering and exiting\.$")
    # The log delivers in order: with the last line in, a flags line
    # written at start would be in too. There is none.
    assert not any(t.startswith("Flags:") for t in h.syslog.texts())
    wait_until(lambda: h.pids("vigild") == [], what="daemon gone")
    assert registered(h) == []


def test_start_up_failures_are_fatal(lab):
    h = lab.host("solo", {})
    # No port mapper: registration fails.
    p = h.spawn([vigild_path(), "-F"])
    assert p.wait(20) == 2
    h.syslog.wait_for(r"^unable to register \(SM_PROG, SM_VERS, udp\)\.$")
    # A plain file where the monitor directory belongs.
    start_rpcbind(h)
    os.rmdir(h.path("/var/lib/nfs/sm"))
    open(h.path("/var/lib/nfs/sm"), "w").close()
    p = h.spawn([vigild_path(), "-F"])
    assert p.wait(20) == 2
    h.syslog.wait_for(r"^mkdir \(/var/lib/nfs/sm\): File exists$")
    assert registered(h) == []


def test_garbage_requests_change_nothing(lab):
    h = one_host(lab)
    p = start_vigild(h)
    port = int([r for r in registered(h) if r[2] == "udp"][0][3])
    seed = int(os.environ.get("VIGILD_TEST_SEED", "0")) or int.from_bytes(os.urandom(4), "big")
    print("garbage seed", seed)
    script = f"""
import random, socket, struct
rnd = random.Random({seed})
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
head = struct.pack(">10I", 1, 0, 2, 100024, 1, 2, 0, 0, 0, 0)
for i in range(300):
    body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(64)))
    s.sendto((head[:rnd.randrange(41)] if i % 3 == 0 else head) + body, ("127.0.0.1", {port}))
"""
    assert h.run(["python3", "-c", script]).returncode == 0
    assert nsm(h, "null")["accept"] == "SUCCESS"
    assert sm_files(h) == []
    stop_vigild(p)


def test_tcp_callers_hanging_up_early(lab):
    """Calls pipelined on TCP by a caller that closes at once: writing the
    later replies fails, and the daemon carries on serving."""
    h = one_host(lab)
    p = start_vigild(h)
    port = int([r for r in registered(h) if r[2] == "tcp"][0][3])
    script = f"""
import socket, struct
head = struct.pack(">11I", 0x80000028, 0, 0, 2, 100024, 1, 0, 0, 0, 0, 0)
for c in range(5):
    s = socket.create_connection(("127.0.0.1", {port}))
    s.sendall(b"".join(head[:4] + struct.pack(">I", 1000 * c + k) + head[8:] for k in range(50)))
    s.close()
"""
    assert h.run(["python3", "-c", script]).returncode == 0
    for tcp in (True, False):
        assert nsm(h, "null", tcp=tcp)["accept"] == "SUCCESS"
    assert p.poll() is None
    stop_vigild(p)


def test_a_half_sent_tcp_request_stalls_nobody(lab):
    """A TCP caller stops in the middle of its request: other callers are
    served meanwhile, and the request is answered once its rest arrives."""
    h = one_host(lab)
    p = start_vigild(h)
    port = int([r for r in registered(h) if r[2] == "tcp"][0][3])
    script = f"""
import json, socket, struct, subprocess, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import nsmrpc as R
msg = R.call_header(77, 100024, 1, 1) + R.Packer().string("alpha").bytes()
rec = struct.pack(">I", 0x80000000 | len(msg)) + msg
s = socket.create_connection(("127.0.0.1", {port}), timeout=20)
s.sendall(rec[:10])
others = []
for tcp in (False, True):
    r = R.rpc_call("127.0.0.1", R.getport("127.0.0.1", 100024, 1, 6 if tcp else 17), 100024, 1, 0, tcp=tcp)
    others.append(r["accept"])
s.sendall(rec[10:])
data = b""
while len(data) < 4 or len(data) < 4 + (struct.unpack(">I", data[:4])[0] & 0x7fffffff):
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
xid, r = R.parse_reply(data[4:])
print(json.dumps({{"others": others, "xid": xid, "accept": r["accept"], "res_stat": r["body"].int(),
                  "state": r["body"].int()}}))
"""
    r = h.run(["python3", "-c", script], timeout=60)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"others": ["SUCCESS", "SUCCESS"], "xid": 77, "accept": "SUCCESS", "res_stat": 0,
                                    "state": 1}
    assert p.poll() is None
    stop_vigild(p)
