"""Forwarded agents with Debian's ssh, ssh-add and two test sshds of different host keys:
ssh-add -H known_hosts -h restricts a key to the listed hosts and hops, ssh -A carries
it one permitted hop further, the far side's list leaves out keys it has no path for,
and the key-use log of a login names /usr/bin/ssh, its pid and the destination."""

import re
import time

from agentlab import KEYWARD, base_env, keygen, read_file, start_sshd, wait_until

PORT_A, PORT_B = 2222, 2223


def ssh_argv(port, command, forward=False):
    return ["ssh", "-F", "/dev/null", "-p", str(port), *(["-A"] if forward else []),
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
            "-o", "IdentityFile=/nonexistent/key", "root@127.0.0.1", command]


class Lab2:
    """One lab host with an agent in the foreground (its log on standard error) and two sshds."""

    def __init__(self, lab):
        self.h = lab.host("agent", {})
        self.h.run(["mkdir", "-p", "/run/kw"])
        self.sock = "/run/kw/agent.sock"
        self.agent = self.h.spawn([KEYWARD, "-D", "-a", self.sock], env=base_env())
        assert wait_until(lambda: self.agent.stdout_text().count("\n") == 3), self.agent.stderr_text()
        self.env = base_env(SSH_AUTH_SOCK=self.sock)
        self.keys = {}
        for name in ("restricted", "hop", "farkey", "free"):
            self.keys[name] = keygen(self.h, "ed25519", name)
        pubs = [read_file(self.h, k + ".pub") for k in self.keys.values()]
        self.sshd_a = start_sshd(self.h, pubs, port=PORT_A, d="/tmp/sshd_a")
        self.sshd_b = start_sshd(self.h, pubs, port=PORT_B, d="/tmp/sshd_b")
        ha = read_file(self.h, "/tmp/sshd_a/host_ed25519.pub").split()
        hb = read_file(self.h, "/tmp/sshd_b/host_ed25519.pub").split()
        with open(self.h.path("/tmp/kh"), "w") as f:
            f.write(f"hosta {ha[0]} {ha[1]}\nhostb {hb[0]} {hb[1]}\n")

    def add(self, name, *hops):
        argv = ["ssh-add", "-H", "/tmp/kh"]
        for hop in hops:
            argv += ["-h", hop]
        r = self.h.run(argv + [self.keys[name]], env=self.env)
        assert r.returncode == 0, r.stderr

    def h_connect(self):
        """A raw protocol connection to the agent's socket."""
        import socket
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(5)
        c.connect(self.h.path(self.sock))
        return c

    def login(self, port, command="echo logged-in", forward=False):
        return self.h.run(ssh_argv(port, command, forward), env=self.env, timeout=40)

    def close(self):
        for p in (self.sshd_a, self.sshd_b):
            p.terminate()
        self.agent.terminate()


def test_a_key_restricted_to_host_a(lab):
    t = Lab2(lab)
    t.add("restricted", "hosta")
    r = t.login(PORT_A)
    assert r.returncode == 0 and r.stdout == "logged-in\n", r.stderr + t.agent.stderr_text()
    # To hostb the key is unusable, while an unrestricted key proves hostb works.
    # (ssh binds first, so the list it gets leaves the key out and it is never offered.)
    r = t.login(PORT_B)
    assert r.returncode != 0
    assert "Accepted publickey" not in t.sshd_b.stderr_text()
    t.add("free")
    r = t.login(PORT_B)
    assert r.returncode == 0, r.stderr
    assert "Accepted publickey" in t.sshd_b.stderr_text()
    t.close()


def test_forwarding_one_permitted_hop(lab):
    t = Lab2(lab)
    t.add("hop", "hosta", "hosta>hostb")
    t.add("restricted", "hosta")
    t.add("farkey", "hostb")
    inner = " ".join(ssh_argv(PORT_B, "echo inner-ok"))
    # On hosta, the forwarded agent lists only keys with a path on from there: not the
    # key that may only reach hosta itself.
    r = t.login(PORT_A, "ssh-add -l", forward=True)
    assert r.returncode == 0, r.stderr
    assert " hop (ED25519)" in r.stdout, r.stdout
    assert " restricted (ED25519)" not in r.stdout and "farkey" not in r.stdout, r.stdout
    # The permitted hop works; without it the key is refused.
    r = t.login(PORT_A, inner, forward=True)
    assert r.returncode == 0 and r.stdout == "inner-ok\n", r.stderr + t.agent.stderr_text()
    assert t.h.run(["ssh-add", "-d", t.keys["hop"]], env=t.env).returncode == 0
    r = t.login(PORT_A, inner, forward=True)
    assert r.returncode != 0, r.stdout
    t.close()


def test_key_use_log_names_the_program_its_pid_and_the_destination(lab):
    t = Lab2(lab)
    t.add("restricted", "hosta")
    ha = t.h.run(["ssh-keygen", "-l", "-f", "/tmp/sshd_a/host_ed25519.pub"], env=base_env()).stdout.split()[1]
    kfp = t.h.run(["ssh-keygen", "-l", "-f", t.keys["restricted"] + ".pub"], env=base_env()).stdout.split()[1]
    # The shell prints its pid and becomes ssh, which keeps it.
    argv = ssh_argv(PORT_A, "echo logged-in")
    r = t.h.run(["sh", "-c", 'echo $$; exec "$@"', "sh", *argv], env=t.env, timeout=40)
    assert r.returncode == 0, r.stderr
    pid = int(r.stdout.splitlines()[0])
    line = [l for l in t.agent.stderr_text().splitlines() if "key used:" in l][0]
    m = re.search(r'key used: (\S+) "restricted" by pid (\d+) \((\S+)\) for host key (\S+) \(hosta\)', line)
    assert m, line
    assert m.group(1) == kfp and m.group(3) == "/usr/bin/ssh" and m.group(4) == ha
    assert int(m.group(2)) == pid
    t.close()


def test_session_bind_refusals_on_the_real_agent(lab):
    """Bindings a client could fake: the host key's signatures come from the agent itself,
    which holds the "host" key for the test."""
    import base64
    import struct
    from agentlab import frame, recv_frame, sstring
    t = Lab2(lab)
    host_key = keygen(t.h, "ed25519", "testhost")
    assert t.h.run(["ssh-add", host_key], env=t.env).returncode == 0
    t.add("restricted", "hosta")
    hblob = base64.b64decode(read_file(t.h, host_key + ".pub").split()[1])
    s = t.h_connect()

    def signed(data):
        s.sendall(frame(13, sstring(hblob) + sstring(data) + struct.pack(">I", 0)))
        kind, body = recv_frame(s)
        assert kind == 14
        return body[4:]

    def bind(conn, sid, sig, fwd):
        conn.sendall(frame(27, sstring(b"session-bind@openssh.com") + sstring(hblob) + sstring(sid) + sstring(sig) +
                           bytes([fwd])))
        return recv_frame(conn)[0]

    def listed(conn):
        conn.sendall(frame(11))
        kind, body = recv_frame(conn)
        return struct.unpack(">I", body[:4])[0]

    sid = b"S" * 32
    cases = [
        ("bad signature", [(sid, signed(b"other"), 1, 5)]),
        ("id of 129 bytes", [(b"L" * 129, signed(b"L" * 129), 1, 5)]),
        ("repeated id", [(sid, signed(sid), 1, 6), (sid, signed(sid), 1, 5)]),
        ("after one for authentication", [(sid, signed(sid), 0, 6), (b"T" * 32, signed(b"T" * 32), 0, 5)]),
    ]
    for what, binds in cases:
        c = t.h_connect()
        for b_sid, b_sig, fwd, expected in binds:
            assert bind(c, b_sid, b_sig, fwd) == expected, what
        c.close()
    log = t.agent.stderr_text()
    for reason in ("bad signature", "session id too long", "session id already bound",
                   "binding after one for authentication"):
        assert f"session-bind@openssh.com refused: {reason}" in log, log
    # After a failed binding the restricted key is not listed; unbound, it is.
    c = t.h_connect()
    assert bind(c, sid, signed(b"wrong"), 1) == 5
    assert listed(c) == 1 and listed(s) == 2
    # query names what the agent understands.
    c.sendall(frame(27, sstring(b"query")))
    assert recv_frame(c) == (29, sstring(b"query") + sstring(b"query") + sstring(b"session-bind@openssh.com"))
    c.close()
    s.close()
    t.close()


def test_a_host_ca_permits_the_hosts_it_certified(lab):
    """ssh-add -H with an @cert-authority line: the key may go to a server whose host
    certificate that CA signed for the host name, and nowhere else."""
    t = Lab2(lab)
    hostca = keygen(t.h, "ed25519", "hostca")
    r = t.h.run(["ssh-keygen", "-q", "-s", hostca, "-h", "-I", "hosta", "-n", "hosta.example",
                 "/tmp/sshd_a/host_ed25519.pub"], env=base_env())
    assert r.returncode == 0, r.stderr
    t.sshd_a.terminate()
    t.sshd_a = start_sshd(t.h, [read_file(t.h, t.keys["restricted"] + ".pub")], port=PORT_A, d="/tmp/sshd_a",
                          extra="HostCertificate /tmp/sshd_a/host_ed25519-cert.pub\n")
    ca = read_file(t.h, hostca + ".pub").split()
    with open(t.h.path("/tmp/kh_ca"), "w") as f:
        f.write(f"@cert-authority *.example {ca[0]} {ca[1]}\n")
    with open(t.h.path("/tmp/known_ca"), "w") as f:
        f.write(f"@cert-authority [127.0.0.1]:{PORT_A} {ca[0]} {ca[1]}\n")
    r = t.h.run(["ssh-add", "-H", "/tmp/kh_ca", "-h", "hosta.example", t.keys["restricted"]], env=t.env)
    assert r.returncode == 0, r.stderr
    argv = ssh_argv(PORT_A, "echo via-ca")
    # The client checks the host certificate against the CA, so the server shows it.
    argv[argv.index("UserKnownHostsFile=/dev/null")] = "UserKnownHostsFile=/tmp/known_ca"
    r = t.h.run(argv, env=t.env, timeout=40)
    assert r.returncode == 0 and r.stdout == "via-ca\n", r.stderr + t.agent.stderr_text()
    assert "(hosta.example)" in t.agent.stderr_text()
    # hostb shows a plain host key the CA did not sign: refused.
    r = t.login(PORT_B)
    assert r.returncode != 0
    t.close()


def test_bindings_verify_each_host_key_type_ssh_signs_with(lab):
    """ssh binds with the signature its server made over the session id: RSA (SHA-2) and
    ECDSA host keys must verify as Ed25519 ones do, or a restricted key is refused."""
    h = lab.host("agent", {})
    h.run(["mkdir", "-p", "/run/kw", "/tmp/sshd_k"])
    sock = "/run/kw/agent.sock"
    agent = h.spawn([KEYWARD, "-D", "-a", sock], env=base_env())
    assert wait_until(lambda: agent.stdout_text().count("\n") == 3), agent.stderr_text()
    env = base_env(SSH_AUTH_SOCK=sock)
    hostkeys = {"rsa": ("rsa", "3072"), "ecdsa256": ("ecdsa", "256"), "ecdsa384": ("ecdsa", "384"),
                "ecdsa521": ("ecdsa", "521")}
    extra = ""
    known = ""
    for name, (kind, bits) in hostkeys.items():
        path = f"/tmp/sshd_k/host_{name}"
        r = h.run(["ssh-keygen", "-q", "-t", kind, "-b", bits, "-N", "", "-f", path], env=base_env())
        assert r.returncode == 0, r.stderr
        extra += f"HostKey {path}\n"
        pub = read_file(h, path + ".pub").split()
        known += f"hostk {pub[0]} {pub[1]}\n"
    with open(h.path("/tmp/kh"), "w") as f:
        f.write(known)
    key = keygen(h, "ed25519", "restricted")
    sshd = start_sshd(h, [read_file(h, key + ".pub")], port=PORT_A, extra=extra, d="/tmp/sshd_k")
    r = h.run(["ssh-add", "-H", "/tmp/kh", "-h", "hostk", key], env=env)
    assert r.returncode == 0, r.stderr
    for alg in ("rsa-sha2-512", "rsa-sha2-256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"):
        argv = ssh_argv(PORT_A, "echo logged-in")
        argv[argv.index("root@127.0.0.1"):argv.index("root@127.0.0.1")] = ["-o", f"HostKeyAlgorithms={alg}"]
        r = h.run(argv, env=env, timeout=40)
        assert r.returncode == 0 and r.stdout == "logged-in\n", alg + ": " + r.stderr + agent.stderr_text()
    assert "refused" not in agent.stderr_text(), agent.stderr_text()
    sshd.terminate()
    agent.terminate()
