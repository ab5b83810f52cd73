"""Today's SSH tools with their default settings against the agent: every key type that
ssh-keygen makes is added, listed, tested, used for a login to a test sshd with default
server settings and for ssh-keygen signatures; lifetimes, confirmation through askpass,
lock and unlock, agent forwarding, and a plain user's agent closed to its own user."""

import os
import re
import time

import pytest

from agentlab import (KEYWARD, base_env, keygen, read_file, ssh_login, start_agent, start_sshd, wait_until,
                      write_script)

KEY_KINDS = [
    ("rsa", 2048, "RSA"),
    ("rsa", 4096, "RSA"),
    ("ecdsa", 256, "ECDSA"),
    ("ecdsa", 384, "ECDSA"),
    ("ecdsa", 521, "ECDSA"),
    ("ed25519", None, "ED25519"),
]


def listed(h, agent):
    r = h.run(["ssh-add", "-l"], env=agent.env())
    return r.stdout if r.returncode == 0 else ""


@pytest.mark.parametrize("kind,bits,label", KEY_KINDS, ids=[f"{k}{b or ''}" for k, b, _ in KEY_KINDS])
def test_key_type_with_default_settings(lab, kind, bits, label):
    h = lab.host("agent", {})
    agent = start_agent(h)
    name = f"{kind}{bits or ''}"
    key = keygen(h, kind, name, bits)
    pub = read_file(h, key + ".pub")
    env = agent.env()

    r = h.run(["ssh-add", key], env=env)
    assert r.returncode == 0, r.stderr
    assert f"Identity added: {key} ({name})" in r.stderr
    r = h.run(["ssh-add", "-l"], env=env)
    assert r.returncode == 0
    fp = h.run(["ssh-keygen", "-l", "-f", key + ".pub"], env=base_env()).stdout
    assert r.stdout == fp
    assert r.stdout.startswith(f"{bits or 256} SHA256:") and r.stdout.endswith(f" {name} ({label})\n")
    r = h.run(["ssh-add", "-L"], env=env)
    assert r.returncode == 0 and r.stdout == pub
    r = h.run(["ssh-add", "-T", key + ".pub"], env=env)
    assert r.returncode == 0, r.stderr

    # ssh-keygen signs through the agent (it is given only the public key) and verifies.
    with open(h.path("/tmp/message"), "w") as f:
        f.write("signed through the agent\n")
    with open(h.path("/tmp/allowed_signers"), "w") as f:
        f.write("tester " + pub)
    r = h.run(["ssh-keygen", "-Y", "sign", "-f", key + ".pub", "-n", "file", "/tmp/message"], env=env)
    assert r.returncode == 0, r.stderr
    r = h.run(["sh", "-c", "ssh-keygen -Y verify -f /tmp/allowed_signers -I tester -n file "
               "-s /tmp/message.sig < /tmp/message"], env=env)
    assert r.returncode == 0, r.stderr
    assert "Good \"file\" signature for tester" in r.stdout

    # A login with default settings on both sides, where only the agent holds the key.
    sshd = start_sshd(h, [pub])
    h.run(["rm", "-f", key])
    r = ssh_login(h, agent)
    assert r.returncode == 0, r.stderr + sshd.stderr_text()
    assert r.stdout == "logged-in-as-root\n"
    assert f"Accepted publickey for root from 127.0.0.1" in sshd.stderr_text()
    assert f"ssh2: {label} SHA256:" in sshd.stderr_text()
    if kind == "rsa":
        # The server takes no ssh-rsa (SHA-1) signature: the login above was made with a
        # SHA-2 one, which the client asked for and got.
        r = h.run(["/usr/sbin/sshd", "-T", "-f", "/tmp/sshd/sshd_config"], env=base_env())
        accepted = [line.split()[1].split(",") for line in r.stdout.splitlines()
                    if line.startswith("pubkeyacceptedalgorithms ")]
        assert accepted and "rsa-sha2-512" in accepted[0] and "ssh-rsa" not in accepted[0], r.stdout + r.stderr
    sshd.terminate()
    agent.stop()


def test_lifetime_ends_without_any_request(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    key = keygen(h, "ed25519", "short")
    r = h.run(["ssh-add", "-t", "2", key], env=agent.env())
    assert r.returncode == 0, r.stderr
    assert "Lifetime set to 2 seconds" in r.stderr
    assert "short (ED25519)" in listed(h, agent)
    added = time.monotonic()
    # No request reaches the agent until the key should be gone.
    time.sleep(2.6)
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    assert time.monotonic() - added < 10
    agent.stop()


def test_foreground_agent_at_a_given_path_with_default_lifetime(lab):
    h = lab.host("agent", {})
    h.run(["mkdir", "-p", "/run/user/kw"])
    sock = "/run/user/kw/socket"
    p = h.spawn([KEYWARD, "-D", "-a", sock, "-t", "2"], env=base_env())
    assert wait_until(lambda: p.stdout_text().count("\n") == 3), p.stderr_text()
    m = re.match(r"^SSH_AUTH_SOCK=(\S+); export SSH_AUTH_SOCK;\nSSH_AGENT_PID=(\d+); export SSH_AGENT_PID;\n"
                 r"echo Agent pid \2;\n$", p.stdout_text())
    assert m and m.group(1) == sock, p.stdout_text()
    # In the foreground the agent is the process that was started.
    assert int(m.group(2)) == p.ns_pid
    assert oct(os.stat(h.path(sock)).st_mode & 0o777) == "0o600"
    env = base_env(SSH_AUTH_SOCK=sock)
    a = keygen(h, "ed25519", "first")
    b = keygen(h, "ecdsa", "second")
    assert h.run(["ssh-add", a], env=env).returncode == 0
    assert h.run(["ssh-add", "-t", "60", b], env=env).returncode == 0
    out = h.run(["ssh-add", "-l"], env=env).stdout
    assert "first (ED25519)" in out and "second (ECDSA)" in out
    # Only the key added without a lifetime took the default one.
    assert wait_until(lambda: "first" not in h.run(["ssh-add", "-l"], env=env).stdout, timeout=8)
    assert "second (ECDSA)" in h.run(["ssh-add", "-l"], env=env).stdout
    p.terminate()
    p.wait(10)
    assert p.returncode == 2
    # Only the socket goes; its directory belongs to whoever made it.
    assert not os.path.exists(h.path(sock))
    assert os.path.isdir(h.path("/run/user/kw"))


def test_bind_path_that_exists_or_has_no_directory(lab):
    h = lab.host("agent", {})
    h.run(["mkdir", "-p", "/run/kw"])
    h.run(["touch", "/run/kw/taken"])
    r = h.run([KEYWARD, "-D", "-a", "/run/kw/taken"], env=base_env())
    assert r.returncode == 1
    assert r.stderr == "bind /run/kw/taken: Address already in use\n"
    assert os.path.exists(h.path("/run/kw/taken"))
    r = h.run([KEYWARD, "-a", "/run/kw/missing/socket"], env=base_env())
    assert r.returncode == 1
    assert r.stderr == "bind /run/kw/missing/socket: No such file or directory\n"
    assert h.pids("keyward") == []
    # Forked as usual, the agent lives at the path and removes only its socket.
    r = h.run([KEYWARD, "-s", "-a", "/run/kw/socket"], env=base_env())
    assert r.returncode == 0, r.stderr
    m = re.match(r"^SSH_AUTH_SOCK=/run/kw/socket; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=(\d+);", r.stdout)
    assert m, r.stdout
    pid = int(m.group(1))
    assert h.run(["ssh-add", "-l"], env=base_env(SSH_AUTH_SOCK="/run/kw/socket")).returncode == 1
    h.signal(pid, 15)
    assert wait_until(lambda: not os.path.exists(h.path("/run/kw/socket")))
    assert os.path.exists(h.path("/run/kw/taken"))


ASKPASS_LOG = "/tmp/askpass.log"


def askpass_agent(h, behaviour):
    """An agent whose SSH_ASKPASS program logs its question and then answers as told."""
    script = write_script(h, "/tmp/askpass",
                          f'echo "prompt=$SSH_ASKPASS_PROMPT question=$1" >> {ASKPASS_LOG}\n{behaviour}\n')
    return start_agent(h, env=base_env(SSH_ASKPASS=script))


def test_confirm_yes_and_no(lab):
    h = lab.host("agent", {})
    yes = askpass_agent(h, "exit 0")
    key = keygen(h, "ed25519", "asked")
    r = h.run(["ssh-add", "-c", key], env=yes.env())
    assert r.returncode == 0, r.stderr
    assert "The user must confirm each use of the key" in r.stderr
    r = h.run(["ssh-add", "-T", key + ".pub"], env=yes.env())
    assert r.returncode == 0, r.stderr
    fp = h.run(["ssh-keygen", "-l", "-f", key + ".pub"], env=base_env()).stdout.split()[1]
    log = read_file(h, ASKPASS_LOG)
    assert log.startswith("prompt=confirm question=")
    assert "asked" in log and fp in log and fp.startswith("SHA256:")
    # Each use asks again.
    assert h.run(["ssh-add", "-T", key + ".pub"], env=yes.env()).returncode == 0
    assert read_file(h, ASKPASS_LOG).count("prompt=confirm") == 2
    yes.stop()

    no = askpass_agent(h, "exit 1")
    assert h.run(["ssh-add", "-c", key], env=no.env()).returncode == 0
    r = h.run(["ssh-add", "-T", key + ".pub"], env=no.env())
    assert r.returncode != 0
    # Listing needs no confirmation.
    assert "asked (ED25519)" in listed(h, no)
    no.stop()


def test_confirm_that_waits_holds_only_its_own_request(lab):
    h = lab.host("agent", {})
    agent = askpass_agent(h, "while [ ! -e /tmp/answer ]; do sleep 0.05; done\nexit 0")
    key = keygen(h, "ed25519", "waited")
    assert h.run(["ssh-add", "-c", key], env=agent.env()).returncode == 0
    p = h.spawn(["ssh-add", "-T", key + ".pub"], env=agent.env())
    assert wait_until(lambda: os.path.exists(h.path(ASKPASS_LOG)))
    # While the question is open another client lists keys without delay.
    started = time.monotonic()
    assert "waited (ED25519)" in listed(h, agent)
    assert time.monotonic() - started < 2
    assert p.poll() is None
    open(h.path("/tmp/answer"), "w").close()
    assert p.wait(15) == 0, p.stderr_text()
    agent.stop()


def test_many_confirms_run_at_most_eight_askpass_programs_all_ended_with_the_agent(lab):
    h = lab.host("agent", {})
    agent = askpass_agent(h, "sleep 60")
    key = keygen(h, "ed25519", "busy")
    assert h.run(["ssh-add", "-c", key], env=agent.env()).returncode == 0
    clients = [h.spawn(["ssh-add", "-T", key + ".pub"], env=agent.env()) for _ in range(12)]
    assert wait_until(lambda: len(h.pids("askpass")) == 8), h.pids("askpass")
    time.sleep(0.5)
    assert len(h.pids("askpass")) == 8
    # The question gives the fingerprint first and names the program asking.
    first = read_file(h, ASKPASS_LOG).splitlines()[0]
    assert first.startswith("prompt=confirm question=Key fingerprint SHA256:"), first
    assert 'by /usr/bin/ssh-add (pid ' in read_file(h, ASKPASS_LOG)
    agent.stop()
    assert agent.wait_gone(5)
    assert wait_until(lambda: h.pids("askpass") == [] and h.pids("sleep") == []), h.pids("askpass")
    for c in clients:
        assert c.wait(10) != 0


def agent_key_and_sshd(h, name):
    """An agent holding a fresh Ed25519 key (whose file is then deleted) and a test sshd
    that accepts it."""
    agent = start_agent(h)
    key = keygen(h, "ed25519", name)
    pub = read_file(h, key + ".pub")
    assert h.run(["ssh-add", key], env=agent.env()).returncode == 0
    h.run(["rm", "-f", key])
    return agent, start_sshd(h, [pub])


def test_lock_and_unlock(lab):
    h = lab.host("agent", {})
    agent, sshd = agent_key_and_sshd(h, "locked")
    assert ssh_login(h, agent).returncode == 0

    r = h.run(["ssh-add", "-x"], env=agent.env(), input="secret\nsecret\n")
    assert r.returncode == 0 and "Agent locked." in r.stderr, r.stderr
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    assert ssh_login(h, agent).returncode != 0
    r = h.run(["ssh-add", "-X"], env=agent.env(), input="wrong\n")
    assert r.returncode != 0 and "Failed to unlock agent" in r.stderr
    # The next attempt waits out its delay (while other clients are served), then the
    # right passphrase restores the keys.
    p = h.spawn(["sh", "-c", "echo secret | ssh-add -X"], env=agent.env())
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    assert p.wait(15) == 0 and "Agent unlocked." in p.stderr_text(), p.stderr_text()
    assert "locked (ED25519)" in listed(h, agent)
    assert ssh_login(h, agent).returncode == 0
    sshd.terminate()
    agent.stop()


def test_forwarded_agent_on_the_far_side(lab):
    h = lab.host("agent", {})
    agent, sshd = agent_key_and_sshd(h, "forwarded")
    r = ssh_login(h, agent, command="echo far=$SSH_AUTH_SOCK; ssh-add -l", options=("-A",))
    assert r.returncode == 0, r.stderr + sshd.stderr_text()
    far = r.stdout.splitlines()
    assert far[0].startswith("far=/tmp/ssh-") and far[0] != f"far={agent.sock}"
    assert far[1].endswith(" forwarded (ED25519)")
    sshd.terminate()
    agent.stop()


def test_plain_users_agent_is_closed_to_its_own_user(lab):
    h = lab.host("agent", {})
    r = h.run([KEYWARD, "-s"], env=base_env(SECRET_MARK="in-the-environment"), user=1000)
    assert r.returncode == 0, r.stderr
    pid = int(re.search(r"SSH_AGENT_PID=(\d+);", r.stdout).group(1))
    sock = re.search(r"SSH_AUTH_SOCK=(\S+);", r.stdout).group(1)
    env = base_env(SSH_AUTH_SOCK=sock)
    key = keygen(h, "ed25519", "userkey")
    h.run(["chown", "1000:1000", key, key + ".pub"])
    assert h.run(["ssh-add", key], env=env, user=1000).returncode == 0
    for f in ("mem", "environ"):
        r = h.run(["sh", "-c", f"head -c 16 /proc/{pid}/{f} | od -c | head -1"], env=env, user=1000)
        assert "Permission denied" in r.stderr, (f, r.stdout, r.stderr)
    r = h.run(["cat", f"/proc/{pid}/environ"], env=env, user=1000)
    assert r.returncode != 0 and "in-the-environment" not in r.stdout
    # The user's own tools still use the agent.
    assert "userkey (ED25519)" in h.run(["ssh-add", "-l"], env=env, user=1000).stdout
    h.signal(pid, 15)


def test_command_mode_with_a_path_and_a_default_lifetime(lab):
    h = lab.host("agent", {})
    h.run(["mkdir", "-p", "/run/kw"])
    key = keygen(h, "ed25519", "commandkey")
    script = (f'echo "$SSH_AUTH_SOCK"; ssh-add {key} 2>/dev/null; ssh-add -l; sleep 2.6; ssh-add -l; '
              'echo "status $?"')
    r = h.run([KEYWARD, "-a", "/run/kw/socket", "-t", "2", "sh", "-c", script], env=base_env(), timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "/run/kw/socket"
    assert lines[1].endswith(" commandkey (ED25519)")
    assert lines[2:] == ["The agent has no identities.", "status 1"]
    # The agent follows the command and removes its socket.
    assert wait_until(lambda: not os.path.exists(h.path("/run/kw/socket")) and h.pids("keyward") == [], timeout=20)
