"""A real login with DSA, which both sides must enable: Debian's sshd on 127.0.0.1, ssh
authenticating with the agent's keys only. (Today's key types log in with default
settings: test_clients.)"""

import pytest

from agentlab import keygen, read_file, ssh_login, start_agent, start_sshd


DSA_ALGORITHMS = "PubkeyAcceptedAlgorithms +ssh-dss\n"


@pytest.mark.parametrize("kind,label", [("dsa", "DSA")])
def test_login_through_the_agent(lab, kind, label):
    h = lab.host("agent", {})
    agent = start_agent(h)
    key = keygen(h, kind, f"{kind}key", 2048 if kind == "rsa" else None)
    pub = read_file(h, key + ".pub")
    sshd = start_sshd(h, [pub], extra=DSA_ALGORITHMS)
    r = h.run(["ssh-add", key], env=agent.env())
    assert r.returncode == 0, r.stderr
    # No key files on the client side: only the agent can answer.
    h.run(["rm", "-f", key, key + ".pub"])

    r = ssh_login(h, agent, options=("-o", "PubkeyAcceptedAlgorithms=+ssh-dss"))
    assert r.returncode == 0, r.stderr + sshd.stderr_text()
    assert r.stdout == "logged-in-as-root\n"
    assert f"Accepted publickey for root from 127.0.0.1" in sshd.stderr_text()
    assert f"ssh2: {label} SHA256:" in sshd.stderr_text()

    # Without the key the same login is refused.
    assert h.run(["ssh-add", "-D"], env=agent.env()).returncode == 0
    r = ssh_login(h, agent, options=("-o", "PubkeyAcceptedAlgorithms=+ssh-dss"))
    assert r.returncode != 0
    sshd.terminate()
    agent.stop()
