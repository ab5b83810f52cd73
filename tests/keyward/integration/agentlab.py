"""Helpers of keyward's lab scenarios: start the agent as a shell would, make keys
with ssh-keygen, talk the agent protocol directly, run a test sshd."""

import os
import re
import socket
import struct
import time

import lab

KEYWARD = lab.build_path("bin/keyward")
P1CLIENT = lab.build_path("bin/keyward_p1client")

BOURNE_RE = re.compile(
    r"^SSH_AUTH_SOCK=(/tmp/ssh-[A-Za-z0-9]{8}/agent\.(\d+)); export SSH_AUTH_SOCK;\n"
    r"SSH_AGENT_PID=(\d+); export SSH_AGENT_PID;\n"
    r"echo Agent pid \3;\n$")
CSH_RE = re.compile(
    r"^setenv SSH_AUTH_SOCK (/tmp/ssh-[A-Za-z0-9]{8}/agent\.(\d+));\n"
    r"setenv SSH_AGENT_PID (\d+);\n"
    r"echo Agent pid \3;\n$")


def base_env(**extra):
    """A small environment for programs run in a lab host."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "SHELL": "/bin/sh"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Agent:
    """A running agent as the shell saw it: socket path, agent pid (inside the host)."""

    def __init__(self, host, sock, pid, startup_pid):
        self.host = host
        self.sock = sock
        self.pid = pid
        self.startup_pid = startup_pid

    @property
    def dir(self):
        return os.path.dirname(self.sock)

    def env(self, **extra):
        values = {"SSH_AUTH_SOCK": self.sock, "SSH_AGENT_PID": self.pid}
        values.update(extra)
        return base_env(**values)

    def alive(self):
        return self.pid in self.host.pids("keyward")

    def files_exist(self):
        return os.path.exists(self.host.path(self.dir))

    def wait_gone(self, timeout=15):
        """Waits until the agent process has ended and its directory is gone."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive() and not self.files_exist():
                return True
            time.sleep(0.1)
        return False

    def connect(self):
        """A raw protocol connection from the test (as root) to the agent's socket."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.host.path(self.sock))
        return s

    def stop(self):
        if self.alive():
            self.host.signal(self.pid, 15)


def start_agent(host, args=("-s",), env=None):
    """Runs `keyward -s` (or the given arguments) and evaluates its Bourne output."""
    r = host.run([KEYWARD, *args], env=env or base_env())
    assert r.returncode == 0, r.stderr
    m = BOURNE_RE.match(r.stdout)
    assert m, f"unexpected output: {r.stdout!r}"
    return Agent(host, m.group(1), int(m.group(3)), int(m.group(2)))


def keygen(host, kind, name, bits=None):
    """Makes a key pair with ssh-keygen in the host's /tmp/keys; returns its path inside the host."""
    host.run(["mkdir", "-p", "/tmp/keys"])
    path = f"/tmp/keys/{name}"
    argv = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name, "-f", path]
    if bits:
        argv += ["-b", str(bits)]
    r = host.run(argv, env=base_env())
    assert r.returncode == 0, r.stderr
    return path


def read_file(host, inside):
    with open(host.path(inside)) as f:
        return f.read()


def frame(msg_type, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_type) + payload


def sstring(data):
    return struct.pack(">I", len(data)) + data


def recv_frame(s):
    """One reply frame: (type, payload); None when the agent closed the connection."""
    head = _recv_exact(s, 4)
    if head is None:
        return None
    (n,) = struct.unpack(">I", head)
    body = _recv_exact(s, n)
    return body[0], body[1:]


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


SSHD_CONFIG = """\
Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_ed25519
PidFile none
UsePAM no
PermitRootLogin yes
StrictModes no
AuthorizedKeysFile {dir}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
LogLevel {loglevel}
{extra}"""


def start_sshd(host, authorized_pubkeys, port=2222, extra="", loglevel="VERBOSE", d="/tmp/sshd"):
    """Starts Debian's sshd in the foreground on 127.0.0.1, accepting the given public keys,
    with the server's default algorithms unless extra configuration lines say otherwise;
    its files (host key, configuration) in the directory d."""
    host.run(["mkdir", "-p", d])
    if not os.path.exists(host.path(f"{d}/host_ed25519")):
        r = host.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/host_ed25519"], env=base_env())
        assert r.returncode == 0, r.stderr
    with open(host.path(f"{d}/authorized_keys"), "w") as f:
        f.write("".join(authorized_pubkeys))
    with open(host.path(f"{d}/sshd_config"), "w") as f:
        f.write(SSHD_CONFIG.format(port=port, dir=d, extra=extra, loglevel=loglevel))
    proc = host.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"], env=base_env())
    deadline = time.monotonic() + 15
    while "Server listening on 127.0.0.1" not in proc.stderr_text():
        assert proc.poll() is None, f"sshd ended: {proc.stderr_text()}"
        assert time.monotonic() < deadline, f"sshd did not start: {proc.stderr_text()}"
        time.sleep(0.05)
    return proc


def ssh_login(host, agent, port=2222, command="echo logged-in-as-$(id -un)", options=()):
    """Logs in to the test sshd with keys from the agent only, with the client's default
    algorithms unless options (extra ssh arguments) say otherwise."""
    argv = ["ssh", "-F", "/dev/null", "-p", str(port),
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR",
            "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
            "-o", "IdentityFile=/nonexistent/key", *options,
            "root@127.0.0.1", command]
    return host.run(argv, env=agent.env(), timeout=30)


def write_script(host, inside, text):
    """Writes an executable shell script into the host."""
    with open(host.path(inside), "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(host.path(inside), 0o755)
    return inside


def wait_until(check, timeout=10, step=0.05):
    """Polls check() until it is true or the time is up; returns its last result."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(step)
