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
    # On hosta, the forwarded agent lists only keys with a path from there.
    r = t.login(PORT_A, "ssh-add -l", forward=True)
    assert r.returncode == 0, r.stderr
    assert " hop (ED25519)" in r.stdout and " restricted (ED25519)" in r.stdout, r.stdout
    assert "farkey" not in r.stdout, r.stdout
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
