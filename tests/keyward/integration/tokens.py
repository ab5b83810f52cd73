"""Helpers of the token scenarios: a private SoftHSM2 token directory in a lab host,
keys made on it with pkcs11-tool, an agent in the foreground whose log lines the test
reads, the PIN given to ssh-add through SSH_ASKPASS, and the processes of the host."""

import os
import re
import shutil

from agentlab import KEYWARD, Agent, base_env, wait_until, write_script

PROVIDER = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "1234"
HELPER = "keyward-pkcs11"


class Token:
    """A token directory and the configuration that names it (paths inside the host)."""

    def __init__(self, host, name="token"):
        self.host = host
        self.dir = f"/tmp/{name}"
        self.conf = f"/tmp/{name}.conf"
        os.makedirs(host.path(self.dir))
        with open(host.path(self.conf), "w") as f:
            f.write(f"directories.tokendir = {self.dir}\nobjectstore.backend = file\nlog.level = ERROR\n"
                    "slots.removable = false\n")

    def env(self, **extra):
        return base_env(SOFTHSM2_CONF=self.conf, **extra)

    def init(self, label="test"):
        r = self.host.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", PIN,
                           "--so-pin", "5678"], env=self.env())
        assert r.returncode == 0, r.stderr
        return self

    def keypair(self, key_type, key_id, label):
        """A key pair made on the token by pkcs11-tool, e.g. rsa:2048 or EC:prime256v1."""
        r = self.host.run(["pkcs11-tool", "--module", PROVIDER, "--login", "--pin", PIN, "--keypairgen",
                           "--key-type", key_type, "--id", key_id, "--label", label], env=self.env())
        assert r.returncode == 0, r.stderr
        return self

    def public_keys(self):
        """The token's public keys as ssh-keygen -D reads them: (type, base64) in its order."""
        r = self.host.run(["ssh-keygen", "-D", PROVIDER], env=self.env())
        assert r.returncode == 0, r.stderr
        return [tuple(line.split()[:2]) for line in r.stdout.splitlines()]


def standard_token(host):
    """A token with PIN 1234 holding an RSA-2048 and an EC P-256 key."""
    return Token(host).init().keypair("rsa:2048", "01", "rsakey").keypair("EC:prime256v1", "02", "eckey")


class ForegroundAgent(Agent):
    """An agent run in the foreground (-D), so that its log lines are the test's to read."""

    def __init__(self, host, proc, sock):
        super().__init__(host, sock, proc.ns_pid, proc.ns_pid)
        self.proc = proc

    def log(self):
        return self.proc.stderr_text().replace("\r\n", "\n")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def start_foreground_agent(host, env, args=()):
    host.run(["mkdir", "-p", "/run/kw"])
    sock = "/run/kw/agent.sock"
    p = host.spawn([KEYWARD, "-D", "-a", sock, *args], env=env)
    assert wait_until(lambda: p.stdout_text().count("\n") == 3), p.stderr_text()
    return ForegroundAgent(host, p, sock)


def pin_env(host, agent, pin=PIN):
    """The environment of an ssh-add that reads its PIN from SSH_ASKPASS."""
    script = write_script(host, f"/tmp/pin-{pin}", f"echo {pin}\n")
    return agent.env(SSH_ASKPASS=script, SSH_ASKPASS_REQUIRE="force")


def add_card(host, agent, provider=PROVIDER, pin=PIN, options=()):
    return host.run(["ssh-add", *options, "-s", provider], env=pin_env(host, agent, pin))


def listed_keys(host, agent):
    """The agent's keys as ssh-add -L shows them: (type, base64, comment)."""
    r = host.run(["ssh-add", "-L"], env=agent.env())
    if r.returncode != 0:
        return []
    return [tuple(line.split(None, 2)) for line in r.stdout.splitlines()]


def processes(host):
    """(pid, command name, state, parent pid) of every process of the host."""
    r = host.run(["sh", "-c", "for p in /proc/[0-9]*; do cat $p/stat 2>/dev/null; echo; done"], raw=True)
    found = []
    for line in r.stdout.splitlines():
        m = re.match(r"^(\d+) \((.*)\) (\S) (\d+)", line)
        if m:
            found.append((int(m.group(1)), m.group(2), m.group(3), int(m.group(4))))
    return found


def helpers(host):
    """Pids of the live token helpers of the host."""
    return [pid for pid, name, state, _ in processes(host) if name == HELPER and state != "Z"]


def zombies(host):
    return [(pid, name) for pid, name, state, _ in processes(host) if state == "Z"]


def mapping(host, path):
    """Pids of the host's processes that map the file at path."""
    r = host.run(["sh", "-c", f"grep -l -F '{path}' /proc/[0-9]*/maps 2>/dev/null; true"], raw=True)
    return sorted(int(line.split("/")[2]) for line in r.stdout.splitlines())


def wait_no_helpers(host, timeout=10):
    return wait_until(lambda: not helpers(host) and not zombies(host), timeout=timeout)


def copy_provider(host, inside):
    """A copy of the software token's library at a path of the host's own."""
    real = os.path.realpath(PROVIDER)
    os.makedirs(os.path.dirname(host.path(inside)), exist_ok=True)
    shutil.copyfile(real, host.path(inside))
    return inside
