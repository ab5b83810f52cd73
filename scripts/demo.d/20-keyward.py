"""keyward at work: start the agent in a lab host, load a fresh default ssh-keygen key
(Ed25519) with ssh-add, list it, log in to a local test sshd through the agent with no
extra client or server options, give a key a lifetime (ssh-add -t), ask before each use
(ssh-add -c, with an askpass that says yes), lock and unlock the agent (ssh-add -x / -X),
and stop the agent with keyward -k."""

import os
import sys
import time

import lab

sys.path.insert(0, lab.source_path("tests/keyward/integration"))
from agentlab import (BOURNE_RE, KEYWARD, Agent, base_env, keygen, read_file, ssh_login,  # noqa: E402
                      start_sshd, write_script)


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
        # The askpass program the agent runs before each use of a key added with -c;
        # a desktop would show a dialog, this one logs the question and says yes.
        askpass = write_script(h, "/tmp/askpass", 'echo "$1" > /tmp/asked\nexit 0\n')
        r = show("keyward -s", h.run([KEYWARD, "-s"], env=base_env(SSH_ASKPASS=askpass)))
        m = BOURNE_RE.match(r.stdout)
        check(r.returncode == 0 and m, "keyward -s")
        agent = Agent(h, m.group(1), int(m.group(3)), int(m.group(2)))
        env = agent.env()
        print(f"  agent pid {agent.pid}, socket {agent.sock}")

        key = keygen(h, "ed25519", "demo-key")
        pub = read_file(h, key + ".pub")
        print(f"\nA fresh key from ssh-keygen with its default type (Ed25519): {key}")
        check(show(f"ssh-add {key}", h.run(["ssh-add", key], env=env)).returncode == 0, "ssh-add")
        check(show("ssh-add -l", h.run(["ssh-add", "-l"], env=env)).returncode == 0, "ssh-add -l")
        os.remove(h.path(key))
        print("  (the private key file is deleted now: only the agent holds the key)")

        print("\nA test sshd on 127.0.0.1:2222 with default settings that accepts the key:")
        sshd = start_sshd(h, [pub])
        r = show("ssh -p 2222 root@127.0.0.1 'echo hello from $(hostname)'",
                 ssh_login(h, agent, command="echo hello from $(hostname)"))
        check(r.returncode == 0 and "hello from agent" in r.stdout, "login through the agent")
        accepted = [line for line in sshd.stderr_text().splitlines() if "Accepted publickey" in line]
        for line in accepted:
            print(f"  sshd: {line}")
        check(accepted, "sshd accepted the agent's key")

        print("\nLocking the agent: while locked it lists no keys and the login fails")
        r = show("ssh-add -x", h.run(["ssh-add", "-x"], env=env, input="demo-pass\ndemo-pass\n"))
        check(r.returncode == 0, "ssh-add -x")
        show("ssh-add -l", h.run(["ssh-add", "-l"], env=env))
        check(ssh_login(h, agent).returncode != 0, "login refused while locked")
        print("  login refused while locked")
        r = show("ssh-add -X", h.run(["ssh-add", "-X"], env=env, input="demo-pass\n"))
        check(r.returncode == 0, "ssh-add -X")
        check(show("ssh-add -l", h.run(["ssh-add", "-l"], env=env)).returncode == 0, "keys back after unlock")
        sshd.terminate()

        print("\nA key that must be confirmed before each use (the askpass says yes):")
        other = keygen(h, "ecdsa", "confirmed-key")
        check(show(f"ssh-add -c {other}", h.run(["ssh-add", "-c", other], env=env)).returncode == 0, "ssh-add -c")
        r = show(f"ssh-add -T {other}.pub", h.run(["ssh-add", "-T", other + ".pub"], env=env))
        check(r.returncode == 0, "ssh-add -T of a confirmed key")
        print(f"  askpass was asked: {read_file(h, '/tmp/asked').strip()!r}")

        print("\nA key with a lifetime of 2 seconds:")
        short = keygen(h, "ed25519", "short-lived")
        check(show(f"ssh-add -t 2 {short}", h.run(["ssh-add", "-t", "2", short], env=env)).returncode == 0,
              "ssh-add -t")
        show("ssh-add -l", h.run(["ssh-add", "-l"], env=env))
        time.sleep(2.5)
        r = show("ssh-add -l   (2.5 s later)", h.run(["ssh-add", "-l"], env=env))
        check("short-lived" not in r.stdout, "the key's lifetime ended")

        print("\nStopping the agent:")
        r = show("keyward -k", h.run([KEYWARD, "-k"], env=env))
        check(r.returncode == 0, "keyward -k")
        check(agent.wait_gone(5), "agent ended and removed its socket")
        print(f"  agent gone, {agent.dir} removed")
    print("\nkeyward demo: ok")


if __name__ == "__main__":
    main()
