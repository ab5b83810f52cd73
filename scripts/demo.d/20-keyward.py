"""keyward at work: start the agent in a lab host, load a fresh key with ssh-add, list
it, log in to a local test sshd through the agent, and stop the agent with keyward -k."""

import os
import sys

import lab

sys.path.insert(0, lab.source_path("tests/keyward/integration"))
from agentlab import (BOURNE_RE, KEYWARD, Agent, base_env, keygen, read_file, ssh_login,  # noqa: E402
                      start_sshd)


def show(title, result):
    print(f"$ {title}")
    for line in (result.stdout + result.stderr).rstrip("\n").splitlines():
        print(f"    {line}")
    return result


def check(ok, what):
    if not ok:
        print(f"demo: FAILED: {what}")
        sys.exit(1)


def main():
    with lab.Lab() as L:
        h = L.host("agent", {})
        print("Starting the agent as a login shell would: eval `keyward -s`")
        r = show("keyward -s", h.run([KEYWARD, "-s"], env=base_env()))
        m = BOURNE_RE.match(r.stdout)
        check(r.returncode == 0 and m, "keyward -s")
        agent = Agent(h, m.group(1), int(m.group(3)), int(m.group(2)))
        env = agent.env()
        print(f"  agent pid {agent.pid}, socket {agent.sock}")

        key = keygen(h, "rsa", "demo-key", 2048)
        pub = read_file(h, key + ".pub")
        print(f"\nA fresh RSA key from ssh-keygen: {key}")
        check(show(f"ssh-add {key}", h.run(["ssh-add", key], env=env)).returncode == 0, "ssh-add")
        check(show("ssh-add -l", h.run(["ssh-add", "-l"], env=env)).returncode == 0, "ssh-add -l")
        os.remove(h.path(key))
        print("  (the private key file is deleted now: only the agent holds the key)")

        print("\nA test sshd on 127.0.0.1:2222 that accepts the key:")
        sshd = start_sshd(h, [pub])
        r = show("ssh -p 2222 root@127.0.0.1 'echo hello from $(hostname)'",
                 ssh_login(h, agent, command="echo hello from $(hostname)"))
        check(r.returncode == 0 and "hello from agent" in r.stdout, "login through the agent")
        accepted = [line for line in sshd.stderr_text().splitlines() if "Accepted publickey" in line]
        for line in accepted:
            print(f"  sshd: {line}")
        check(accepted, "sshd accepted the agent's key")
        sshd.terminate()

        print("\nStopping the agent:")
        r = show("keyward -k", h.run([KEYWARD, "-k"], env=env))
        check(r.returncode == 0, "keyward -k")
        check(agent.wait_gone(5), "agent ended and removed its socket")
        print(f"  agent gone, {agent.dir} removed")
    print("\nkeyward demo: ok")


if __name__ == "__main__":
    main()
