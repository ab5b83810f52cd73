"""Keys through the real key-loading tool, and the protocol's edges through raw frames."""

import os
import struct

from agentlab import (P1CLIENT, frame, keygen, read_file, recv_frame, sstring, start_agent)

SSH2_REQUEST_IDENTITIES = 11
SSH2_SIGN_REQUEST = 13
SSH_AGENT_FAILURE = 5


def fingerprint_lines(out):
    return sorted(line.split(" ", 2)[2] for line in out.strip().splitlines())


def test_ssh_add_list_remove(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    rsa = keygen(h, "rsa", "rsakey", 2048)
    dsa = keygen(h, "dsa", "dsakey")
    env = agent.env()

    r = h.run(["ssh-add", rsa, dsa], env=env)
    assert r.returncode == 0, r.stderr
    assert "Identity added: /tmp/keys/rsakey (rsakey)" in r.stderr
    assert "Identity added: /tmp/keys/dsakey (dsakey)" in r.stderr

    r = h.run(["ssh-add", "-l"], env=env)
    assert r.returncode == 0
    assert fingerprint_lines(r.stdout) == ["dsakey (DSA)", "rsakey (RSA)"]
    lines = r.stdout.strip().splitlines()
    assert lines[0].startswith("2048 ") and lines[1].startswith("1024 ")

    # The listed public keys are exactly the ones ssh-keygen wrote.
    r = h.run(["ssh-add", "-L"], env=env)
    assert r.returncode == 0
    assert r.stdout == read_file(h, rsa + ".pub") + read_file(h, dsa + ".pub")

    r = h.run(["ssh-add", "-d", rsa], env=env)
    assert r.returncode == 0, r.stderr
    r = h.run(["ssh-add", "-L"], env=env)
    assert r.stdout == read_file(h, dsa + ".pub")

    r = h.run(["ssh-add", "-D"], env=env)
    assert r.returncode == 0 and "All identities removed." in r.stderr
    r = h.run(["ssh-add", "-l"], env=env)
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    agent.stop()


def test_every_key_type_is_taken_and_a_forged_one_refused(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    rsa = keygen(h, "rsa", "rsakey", 2048)
    ed = keygen(h, "ed25519", "edkey")
    ec = keygen(h, "ecdsa", "eckey", 384)
    env = agent.env()
    r = h.run(["ssh-add", rsa, ed, ec], env=env)
    assert r.returncode == 0, r.stderr
    # An Ed25519 key whose seed does not give its public half is refused, nothing stored.
    s = agent.connect()
    public = os.urandom(32)
    s.sendall(frame(17, sstring(b"ssh-ed25519") + sstring(public) + sstring(os.urandom(32) + public)
                    + sstring(b"forged")))
    assert recv_frame(s) == (SSH_AGENT_FAILURE, b"")
    # The connection goes on serving.
    s.sendall(frame(SSH2_REQUEST_IDENTITIES))
    kind, body = recv_frame(s)
    assert kind == 12 and body[:4] == struct.pack(">I", 3)
    s.close()
    assert agent.alive()
    r = h.run(["ssh-add", "-L"], env=env)
    assert r.returncode == 0
    assert r.stdout == read_file(h, rsa + ".pub") + read_file(h, ed + ".pub") + read_file(h, ec + ".pub")
    agent.stop()


def test_malformed_and_pipelined_requests(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    rsa = keygen(h, "rsa", "rsakey", 2048)
    assert h.run(["ssh-add", rsa], env=agent.env()).returncode == 0

    s = agent.connect()
    # A sign request whose blob string runs past its frame: failure, nothing else.
    s.sendall(frame(SSH2_SIGN_REQUEST, struct.pack(">I", 1000) + b"ssh-rsa"))
    assert recv_frame(s) == (SSH_AGENT_FAILURE, b"")
    # Zero-length frame and an unknown type each get their own failure.
    s.sendall(struct.pack(">I", 0) + frame(200, b"junk"))
    assert recv_frame(s) == (SSH_AGENT_FAILURE, b"")
    assert recv_frame(s) == (SSH_AGENT_FAILURE, b"")
    # Two requests in one write are both answered without sending anything more.
    s.sendall(frame(SSH2_REQUEST_IDENTITIES) + frame(SSH2_REQUEST_IDENTITIES))
    first = recv_frame(s)
    second = recv_frame(s)
    assert first == second and first[0] == 12 and first[1][:4] == struct.pack(">I", 1)
    # An over-long frame closes the connection without a reply.
    s.sendall(struct.pack(">I", 262145))
    assert recv_frame(s) is None
    s.close()

    # The agent and its key are still there.
    assert agent.alive()
    r = h.run(["ssh-add", "-L"], env=agent.env())
    assert r.returncode == 0 and r.stdout == read_file(h, rsa + ".pub")
    agent.stop()


def test_second_uid_is_refused(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    # Open the directory and socket so that another uid gets as far as connecting.
    os.chmod(h.path(agent.dir), 0o755)
    os.chmod(h.path(agent.sock), 0o777)
    # With SIGPIPE ignored the client reports the closed connection instead of dying silently.
    r = h.run(["sh", "-c", "trap '' PIPE; exec ssh-add -l"], env=agent.env(), user=65534)
    assert r.returncode != 0
    assert "error fetching identities" in r.stderr, r.stderr
    assert "no identities" not in r.stdout
    # The owner (root here) is still served.
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    agent.stop()


def test_protocol1_client(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    r = h.run([P1CLIENT, agent.sock], env=agent.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        "ok add", "ok list", "ok challenge", "ok challenge without session id refused",
        "ok remove with wrong bit count", "ok list empty", "ok add again", "ok remove all",
        "ok list empty again"]
    assert agent.alive()
    agent.stop()
