"""User certificates with Debian's own tools at default settings: ssh-add of a key with
its certificate beside it adds both, lists both, logs in to a server that trusts only
the user CA with the key file gone (RSA with a SHA-2 certificate algorithm), ssh-add -d
removes both, and a lifetime applies to the certificate too."""

import time

import pytest

from agentlab import base_env, frame, keygen, read_file, recv_frame, sstring, ssh_login, start_agent, start_sshd, wait_until

CERT_KINDS = [
    ("ed25519", None, "ED25519-CERT"),
    ("ecdsa", 256, "ECDSA-CERT"),
    ("ecdsa", 384, "ECDSA-CERT"),
    ("ecdsa", 521, "ECDSA-CERT"),
    ("rsa", 2048, "RSA-CERT"),
]


def make_cert(h, key, ca, ident="alice-id", principals="root"):
    r = h.run(["ssh-keygen", "-q", "-s", ca, "-I", ident, "-n", principals, key + ".pub"], env=base_env())
    assert r.returncode == 0, r.stderr
    return key + "-cert.pub"


def ca_only_sshd(h, ca, loglevel="VERBOSE"):
    """A server with no authorized keys that trusts the user CA."""
    return start_sshd(h, [], extra=f"TrustedUserCAKeys {ca}.pub\nAuthorizedKeysFile none\n", loglevel=loglevel)


@pytest.mark.parametrize("kind,bits,label", CERT_KINDS, ids=[f"{k}{b or ''}" for k, b, _ in CERT_KINDS])
def test_certificate_login_with_the_key_file_removed(lab, kind, bits, label):
    h = lab.host("agent", {})
    agent = start_agent(h)
    env = agent.env()
    ca = keygen(h, "ed25519", "user_ca")
    name = f"{kind}{bits or ''}"
    key = keygen(h, kind, name, bits)
    cert = make_cert(h, key, ca)

    r = h.run(["ssh-add", key], env=env)
    assert r.returncode == 0, r.stderr
    assert f"Identity added: {key} ({name})" in r.stderr
    assert f"Certificate added: {cert} (alice-id)" in r.stderr
    r = h.run(["ssh-add", "-l"], env=env)
    lines = r.stdout.splitlines()
    assert len(lines) == 2, r.stdout
    assert lines[0].endswith(f"({label.replace('-CERT', '')})") and lines[1].endswith(f"({label})"), r.stdout
    # The same fingerprint: a certificate is listed under its key's.
    assert lines[0].split()[1] == lines[1].split()[1]
    r = h.run(["ssh-add", "-L"], env=env)
    assert read_file(h, cert).split()[1] in r.stdout

    sshd = ca_only_sshd(h, ca, loglevel="DEBUG1")
    h.run(["rm", "-f", key, key + ".pub", cert])
    r = ssh_login(h, agent)
    assert r.returncode == 0, r.stderr + sshd.stderr_text()
    assert r.stdout == "logged-in-as-root\n"
    log = sshd.stderr_text()
    assert f"Accepted publickey for root from 127.0.0.1" in log
    assert f"ssh2: {label} SHA256:" in log and "ID alice-id" in log
    if kind == "rsa":
        assert "rsa-sha2-512-cert-v01@openssh.com" in log or "rsa-sha2-256-cert-v01@openssh.com" in log, log
    sshd.terminate()
    agent.stop()


def test_remove_both_and_a_lifetime_for_both(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    env = agent.env()
    ca = keygen(h, "ed25519", "user_ca")
    key = keygen(h, "ed25519", "mine")
    make_cert(h, key, ca)

    assert h.run(["ssh-add", key], env=env).returncode == 0
    assert len(h.run(["ssh-add", "-l"], env=env).stdout.splitlines()) == 2
    r = h.run(["ssh-add", "-d", key], env=env)
    assert r.returncode == 0, r.stderr
    assert "Identity removed" in r.stderr
    r = h.run(["ssh-add", "-l"], env=env)
    assert r.returncode == 1 and "The agent has no identities." in r.stdout

    r = h.run(["ssh-add", "-t", "2", key], env=env)
    assert r.returncode == 0, r.stderr
    assert "Lifetime set to 2 seconds" in r.stderr
    assert len(h.run(["ssh-add", "-l"], env=env).stdout.splitlines()) == 2
    assert wait_until(lambda: h.run(["ssh-add", "-l"], env=env).returncode == 1, timeout=8)
    agent.stop()


def ed25519_private_fields(text):
    """string A, string k and A of an unencrypted OpenSSH Ed25519 private key file."""
    import base64
    import struct
    raw = base64.b64decode("".join(l for l in text.splitlines() if l and not l.startswith("-----")))
    pos = len(b"openssh-key-v1\0")

    def field(buf, at):
        (n,) = struct.unpack(">I", buf[at:at + 4])
        return buf[at + 4:at + 4 + n], at + 4 + n
    for _ in range(3):  # cipher, kdf, kdf options
        _, pos = field(raw, pos)
    pos += 4  # number of keys
    _, pos = field(raw, pos)
    priv, _ = field(raw, pos)
    at = 8  # the two check words
    _, at = field(priv, at)
    a, at = field(priv, at)
    ka, at = field(priv, at)
    return sstring(a) + sstring(ka)


def test_certificate_with_another_keys_private_half_is_refused(lab):
    import base64
    h = lab.host("agent", {})
    agent = start_agent(h)
    ca = keygen(h, "ed25519", "user_ca")
    key = keygen(h, "ed25519", "mine")
    other = keygen(h, "ed25519", "other")
    cert = base64.b64decode(read_file(h, make_cert(h, key, ca)).split()[1])
    name = b"ssh-ed25519-cert-v01@openssh.com"
    s = agent.connect()
    for private, expected in ((read_file(h, other), 5), (read_file(h, key), 6)):
        s.sendall(frame(17, sstring(name) + sstring(cert) + ed25519_private_fields(private) + sstring(b"c")))
        assert recv_frame(s) == (expected, b"")
    # Only the matching add made an identity: the certificate.
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 0 and r.stdout.count("\n") == 1 and "(ED25519-CERT)" in r.stdout, r.stdout
    s.close()
    agent.stop()
