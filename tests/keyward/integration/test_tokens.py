"""Keys on a software token (SoftHSM2) through the agent: ssh-add -s and -e with the PIN
from SSH_ASKPASS, logins to a test sshd where only the token holds the key, the
provider allow-list, the helper process that alone maps the provider, a helper that
dies or hangs, wrong PINs, confirmation and lifetimes, the lock, and the providers
that cannot be used."""

import os
import signal
import time

import pytest
from lab import build_path as lab_build_path

from agentlab import base_env, keygen, read_file, ssh_login, start_sshd, wait_until, write_script
from tokens import (PIN, PROVIDER, Token, add_card, copy_provider, helpers, listed_keys, mapping, pin_env,
                    processes, standard_token, start_foreground_agent, wait_no_helpers, zombies)


@pytest.fixture
def token_agent(lab):
    """A host with the standard token and a foreground agent that sees its configuration."""
    h = lab.host("agent", {})
    token = standard_token(h)
    agent = start_foreground_agent(h, token.env())
    yield h, token, agent
    agent.stop()


def test_card_added_listed_as_the_token_shows_it_and_removed(token_agent):
    h, token, agent = token_agent
    r = add_card(h, agent)
    assert r.returncode == 0, r.stderr + agent.log()
    assert f"Card added: {PROVIDER}" in r.stderr
    keys = listed_keys(h, agent)
    # The same keys as ssh-keygen -D reads from the token (the token's order of
    # enumeration is its own).
    assert sorted((t, b) for t, b, _ in keys) == sorted(token.public_keys())
    assert sorted(t for t, _, _ in keys) == ["ecdsa-sha2-nistp256", "ssh-rsa"]
    # Each key carries the provider's path as its comment.
    assert all(c == PROVIDER for _, _, c in keys)
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert sorted(line.split()[0] + " " + line.split()[-1] for line in r.stdout.splitlines()) == \
        ["2048 (RSA)", "256 (ECDSA)"]
    # A second add of the loaded provider fails and changes nothing.
    r = add_card(h, agent)
    assert r.returncode != 0 and "Could not add card" in r.stderr
    assert "provider already loaded" in agent.log()
    assert len(listed_keys(h, agent)) == 2
    assert len(helpers(h)) == 1

    r = h.run(["ssh-add", "-e", PROVIDER], env=agent.env())
    assert r.returncode == 0, r.stderr
    assert f"Card removed: {PROVIDER}" in r.stderr
    assert listed_keys(h, agent) == []
    assert wait_no_helpers(h), processes(h)
    # Removing what is not loaded fails.
    r = h.run(["ssh-add", "-e", PROVIDER], env=agent.env())
    assert r.returncode != 0
    # It can be added again.
    assert add_card(h, agent).returncode == 0
    assert len(listed_keys(h, agent)) == 2
    # The helper lives as long as the provider has keys: removing one keeps it,
    # removing the last ends it; so does removing all keys.
    first, second = [f"{t} {b}\n" for t, b, _ in listed_keys(h, agent)]
    for i, pub in enumerate((first, second)):
        with open(h.path(f"/tmp/one{i}.pub"), "w") as f:
            f.write(pub)
    assert h.run(["ssh-add", "-d", "/tmp/one0.pub"], env=agent.env()).returncode == 0
    assert len(listed_keys(h, agent)) == 1 and len(helpers(h)) == 1
    assert h.run(["ssh-add", "-d", "/tmp/one1.pub"], env=agent.env()).returncode == 0
    assert wait_no_helpers(h), processes(h)
    assert add_card(h, agent).returncode == 0
    assert h.run(["ssh-add", "-D"], env=agent.env()).returncode == 0
    assert listed_keys(h, agent) == [] and wait_no_helpers(h), processes(h)


LOGINS = [
    ("ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ECDSA"),
    ("ssh-rsa", "rsa-sha2-512", "RSA"),
    ("ssh-rsa", "rsa-sha2-256", "RSA"),
    ("ssh-rsa", "ssh-rsa", "RSA"),
]


@pytest.mark.parametrize("key_type,algorithm,label", LOGINS, ids=[a for _, a, _ in LOGINS])
def test_login_with_a_key_only_the_token_holds(token_agent, key_type, algorithm, label):
    h, token, agent = token_agent
    assert add_card(h, agent).returncode == 0, agent.log()
    pub = [f"{t} {b} token\n" for t, b in token.public_keys() if t == key_type]
    # The server takes exactly this signature algorithm, so the agent must make it
    # (flags 0, 2 and 4 of the sign request for RSA).
    sshd = start_sshd(h, pub, extra=f"PubkeyAcceptedAlgorithms {algorithm}\n")
    r = ssh_login(h, agent, options=("-o", f"PubkeyAcceptedAlgorithms={algorithm}"))
    assert r.returncode == 0, r.stderr + sshd.stderr_text() + agent.log()
    assert r.stdout == "logged-in-as-root\n"
    assert f"ssh2: {label} SHA256:" in sshd.stderr_text()
    # With the card removed the same login fails.
    assert h.run(["ssh-add", "-e", PROVIDER], env=agent.env()).returncode == 0
    r = ssh_login(h, agent, options=("-o", f"PubkeyAcceptedAlgorithms={algorithm}"))
    assert r.returncode != 0
    sshd.terminate()


def test_signatures_verify_for_both_keys(token_agent):
    h, token, agent = token_agent
    assert add_card(h, agent).returncode == 0
    with open(h.path("/tmp/message"), "w") as f:
        f.write("signed by the token\n")
    for key_type, blob in token.public_keys():
        pub = f"{key_type} {blob}\n"
        with open(h.path("/tmp/token.pub"), "w") as f:
            f.write(pub)
        with open(h.path("/tmp/allowed_signers"), "w") as f:
            f.write("tester " + pub)
        r = h.run(["ssh-add", "-T", "/tmp/token.pub"], env=agent.env())
        assert r.returncode == 0, r.stderr + agent.log()
        h.run(["rm", "-f", "/tmp/message.sig"])
        r = h.run(["ssh-keygen", "-Y", "sign", "-f", "/tmp/token.pub", "-n", "file", "/tmp/message"],
                  env=agent.env())
        assert r.returncode == 0, r.stderr
        r = h.run(["sh", "-c", "ssh-keygen -Y verify -f /tmp/allowed_signers -I tester -n file "
                   "-s /tmp/message.sig < /tmp/message"], env=agent.env())
        assert r.returncode == 0 and "Good \"file\" signature" in r.stdout, r.stdout + r.stderr


def test_wrong_pin_is_refused_cleanly_and_a_right_one_works_after(token_agent):
    h, token, agent = token_agent
    for attempt in range(3):
        r = add_card(h, agent, pin="9999")
        assert r.returncode != 0 and "Could not add card" in r.stderr
        assert listed_keys(h, agent) == []
        assert wait_no_helpers(h), processes(h)
    assert agent.log().count("login failed") == 3, agent.log()
    # Each refused add logged in once: the token counts three failures, not more, and
    # is not locked.
    r = h.run(["pkcs11-tool", "--module", PROVIDER, "-L"], env=token.env())
    assert "locked" not in r.stdout, r.stdout
    r = add_card(h, agent)
    assert r.returncode == 0, r.stderr + agent.log()
    assert len(listed_keys(h, agent)) == 2


def test_only_the_helper_maps_the_provider_and_its_death_drops_the_keys(token_agent):
    h, token, agent = token_agent
    real = os.path.realpath(PROVIDER)
    assert add_card(h, agent).returncode == 0
    [helper] = helpers(h)
    procs = {pid: (name, state, ppid) for pid, name, state, ppid in processes(h)}
    assert procs[helper][2] == agent.pid
    assert mapping(h, real) == [helper]
    # A clean start: the agent's environment (the token's configuration), the socket as
    # its only descriptor beside the standard three.
    environ = open(f"/proc/{_outer_pid(h, helper)}/environ", "rb").read().split(b"\0")
    assert f"SOFTHSM2_CONF={token.conf}".encode() in environ
    fds = sorted(int(fd) for fd in os.listdir(f"/proc/{_outer_pid(h, helper)}/fd"))
    assert fds == [0, 1, 2, 3]

    h.signal(helper, signal.SIGKILL)
    assert wait_until(lambda: listed_keys(h, agent) == [] and not zombies(h) and not helpers(h)), processes(h)
    assert "helper ended; its keys are dropped" in agent.log()
    # The agent goes on serving, and the provider can be added again.
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "no identities" in r.stdout
    assert add_card(h, agent).returncode == 0
    assert len(listed_keys(h, agent)) == 2


def _outer_pid(h, ns_pid):
    """The pid outside the host of a process given by its pid inside it."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        ids = line.split()[1:]
                        if len(ids) > 1 and int(ids[-1]) == ns_pid and _in_host(h, int(pid)):
                            return int(pid)
        except OSError:
            continue
    raise AssertionError(f"no process {ns_pid} in {h.name}")


def _in_host(h, pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid") == os.readlink(f"/proc/{h.init_pid}/ns/pid")
    except OSError:
        return False


def test_hung_helper_is_ended_after_the_time_out(token_agent):
    h, token, agent = token_agent
    assert add_card(h, agent).returncode == 0
    [helper] = helpers(h)
    key_type, blob = token.public_keys()[0]
    with open(h.path("/tmp/token.pub"), "w") as f:
        f.write(f"{key_type} {blob}\n")
    h.signal(helper, signal.SIGSTOP)
    started = time.monotonic()
    pending = h.spawn(["ssh-add", "-T", "/tmp/token.pub"], env=agent.env())
    # While the token's answer is awaited the agent serves every other client.
    time.sleep(1)
    r = h.run(["ssh-add", "-l"], env=agent.env(), timeout=5)
    assert r.returncode == 0 and r.stdout.count("\n") == 2, r.stdout + r.stderr
    assert pending.poll() is None
    assert pending.wait(60) != 0
    assert 29 < time.monotonic() - started < 45
    assert "did not answer in time; its keys are dropped" in agent.log()
    assert wait_until(lambda: not helpers(h) and not zombies(h)), processes(h)
    assert listed_keys(h, agent) == []
    assert h.run(["ssh-add", "-l"], env=agent.env()).returncode == 1


def test_provider_outside_the_allow_list_is_never_loaded(lab):
    h = lab.host("agent", {})
    token = standard_token(h)
    copy = copy_provider(h, "/tmp/lib/libsofthsm2.so")
    agent = start_foreground_agent(h, token.env())
    r = add_card(h, agent, provider=copy)
    assert r.returncode != 0 and "Could not add card" in r.stderr
    assert f'refusing PKCS#11 add of "{copy}": {copy} is not an allowed provider' in agent.log()
    assert mapping(h, copy) == [] and helpers(h) == []
    # A link to the copy from anywhere is judged by where it leads; a link to the
    # system's library is allowed for the same reason.
    os.symlink(copy, h.path("/tmp/link-to-copy.so"))
    assert add_card(h, agent, provider="/tmp/link-to-copy.so").returncode != 0
    assert mapping(h, copy) == [] and helpers(h) == []
    os.symlink(PROVIDER, h.path("/tmp/link-to-system.so"))
    r = add_card(h, agent, provider="/tmp/link-to-system.so")
    assert r.returncode == 0, r.stderr + agent.log()
    assert h.run(["ssh-add", "-e", "/tmp/link-to-system.so"], env=agent.env()).returncode == 0
    assert wait_no_helpers(h)
    agent.stop()

    # With -P naming it, the copy is loaded, by the helper only.
    agent = start_foreground_agent(h, token.env(), args=("-P", "/tmp/lib/*"))
    r = add_card(h, agent, provider=copy)
    assert r.returncode == 0, r.stderr + agent.log()
    assert mapping(h, copy) == helpers(h) and len(helpers(h)) == 1
    assert len(listed_keys(h, agent)) == 2
    # -P replaces the default list.
    assert add_card(h, agent).returncode != 0
    assert "is not an allowed provider" in agent.log()
    agent.stop()


def test_confirm_asks_for_each_use(lab):
    h = lab.host("agent", {})
    token = standard_token(h)
    confirm = write_script(h, "/tmp/confirm", 'echo "asked: $1" >> /tmp/confirm.log\nexit 0\n')
    agent = start_foreground_agent(h, token.env(SSH_ASKPASS=confirm))
    r = add_card(h, agent, options=("-c",))
    assert r.returncode == 0, r.stderr + agent.log()
    key_type, blob = token.public_keys()[0]
    with open(h.path("/tmp/token.pub"), "w") as f:
        f.write(f"{key_type} {blob}\n")
    for use in (1, 2):
        r = h.run(["ssh-add", "-T", "/tmp/token.pub"], env=agent.env())
        assert r.returncode == 0, r.stderr + agent.log()
        assert read_file(h, "/tmp/confirm.log").count(f'Allow use of key "{PROVIDER}"') == use
    # Refused, the use fails.
    write_script(h, "/tmp/confirm", 'echo "asked: $1" >> /tmp/confirm.log\nexit 1\n')
    r = h.run(["ssh-add", "-T", "/tmp/token.pub"], env=agent.env())
    assert r.returncode != 0
    assert read_file(h, "/tmp/confirm.log").count(f'Allow use of key "{PROVIDER}"') == 3
    agent.stop()


def test_lifetime_ends_the_keys_and_the_helper(token_agent):
    h, token, agent = token_agent
    r = add_card(h, agent, options=("-t", "3"))
    assert r.returncode == 0, r.stderr + agent.log()
    assert len(listed_keys(h, agent)) == 2 and len(helpers(h)) == 1
    assert wait_until(lambda: listed_keys(h, agent) == [], timeout=10)
    assert wait_no_helpers(h), processes(h)


def test_lock_refuses_token_signatures_and_adds(token_agent):
    h, token, agent = token_agent
    assert add_card(h, agent).returncode == 0
    key_type, blob = token.public_keys()[0]
    with open(h.path("/tmp/token.pub"), "w") as f:
        f.write(f"{key_type} {blob}\n")
    pw = write_script(h, "/tmp/lockpw", "echo secret\n")
    lock_env = agent.env(SSH_ASKPASS=pw, SSH_ASKPASS_REQUIRE="force")
    assert h.run(["ssh-add", "-x"], env=lock_env).returncode == 0
    assert h.run(["ssh-add", "-T", "/tmp/token.pub"], env=agent.env()).returncode != 0
    assert h.run(["ssh-add", "-e", PROVIDER], env=agent.env()).returncode != 0
    assert len(helpers(h)) == 1
    assert h.run(["ssh-add", "-X"], env=lock_env).returncode == 0
    assert h.run(["ssh-add", "-T", "/tmp/token.pub"], env=agent.env()).returncode == 0


def _not_a_library(h, token):
    with open(h.path("/tmp/lib/notalib.so"), "w") as f:
        f.write("not a library\n")
    return "/tmp/lib/notalib.so", token.env()


def _other_library(h, token):
    # A real shared library without the PKCS#11 entry point.
    return "/tmp/lib/libz.so", token.env()


def _broken_configuration(h, token):
    return PROVIDER, base_env(SOFTHSM2_CONF="/tmp/missing.conf")


def _no_token(h, token):
    return PROVIDER, Token(h, "empty").env()


def _no_keys(h, token):
    return PROVIDER, Token(h, "blank").init().env()


def _unsupported_keys(h, token):
    return PROVIDER, Token(h, "small").init().keypair("rsa:1024", "01", "small").env()


FAILURES = [
    (_not_a_library, "not a PKCS#11 library"),
    (_other_library, "not a PKCS#11 library"),
    (_broken_configuration, "C_Initialize failed"),
    (_no_token, "no token present"),
    (_no_keys, "no keys on the token"),
    (_unsupported_keys, "no key of a supported type"),
]


@pytest.mark.parametrize("setup,message", FAILURES, ids=[f.__name__.strip("_") for f, _ in FAILURES])
def test_providers_that_cannot_be_used(lab, setup, message):
    h = lab.host("agent", {})
    os.makedirs(h.path("/tmp/lib"))
    libz = [p for p in ("/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1")
            if os.path.exists(p)][0]
    import shutil
    shutil.copyfile(libz, h.path("/tmp/lib/libz.so"))
    token = standard_token(h)
    provider, env = setup(h, token)
    agent = start_foreground_agent(h, env, args=("-P", "/usr/lib*/*,/tmp/lib/*"))
    r = add_card(h, agent, provider=provider)
    assert r.returncode != 0 and "Could not add card" in r.stderr
    lines = [line for line in agent.log().splitlines() if line]
    assert len(lines) == 1 and message in lines[0], agent.log()
    assert wait_no_helpers(h), processes(h)
    # The agent is unharmed.
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "no identities" in r.stdout
    agent.stop()


def _far_side_add(h, agent):
    """ssh-add -s run on the far side of a login with the agent forwarded."""
    pin = write_script(h, "/tmp/pin-far", f"echo {PIN}\n")
    command = f"SSH_ASKPASS={pin} SSH_ASKPASS_REQUIRE=force ssh-add -s {PROVIDER}; echo status=$?"
    return ssh_login(h, agent, command=command, options=("-A",))


@pytest.mark.parametrize("explicit", [False, True], ids=["default-list", "explicit-P"])
def test_forwarded_connection_adds_providers_only_with_explicit_P(lab, explicit):
    h = lab.host("agent", {})
    token = standard_token(h)
    args = ("-P", "/usr/lib*/*") if explicit else ()
    agent = start_foreground_agent(h, token.env(), args=args)
    # The login itself uses a file key; the far side then asks for the token.
    r = h.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/tmp/login"], env=base_env())
    assert r.returncode == 0
    assert h.run(["ssh-add", "/tmp/login"], env=agent.env()).returncode == 0
    sshd = start_sshd(h, [read_file(h, "/tmp/login.pub")])
    r = _far_side_add(h, agent)
    assert r.returncode == 0, r.stderr + sshd.stderr_text()
    if explicit:
        assert "status=0" in r.stdout, r.stdout + r.stderr + agent.log()
        assert len(listed_keys(h, agent)) == 3
    else:
        assert "status=1" in r.stdout and "Could not add card" in r.stderr, r.stdout + r.stderr
        assert "the connection is bound to a remote session" in agent.log()
        assert helpers(h) == [] and len(listed_keys(h, agent)) == 1
        # The same add made locally is allowed.
        assert add_card(h, agent).returncode == 0
    sshd.terminate()
    agent.stop()


def test_token_keys_restricted_to_one_host(lab):
    h = lab.host("agent", {})
    token = standard_token(h)
    agent = start_foreground_agent(h, token.env())
    pubs = [f"{t} {b} token\n" for t, b in token.public_keys()]
    sshd_a = start_sshd(h, pubs, port=2222, d="/tmp/sshd_a")
    sshd_b = start_sshd(h, pubs, port=2223, d="/tmp/sshd_b")
    with open(h.path("/tmp/kh"), "w") as f:
        for name, d in (("hosta", "/tmp/sshd_a"), ("hostb", "/tmp/sshd_b")):
            kind, blob = read_file(h, f"{d}/host_ed25519.pub").split()[:2]
            f.write(f"{name} {kind} {blob}\n")
    r = add_card(h, agent, options=("-H", "/tmp/kh", "-h", "hosta"))
    assert r.returncode == 0, r.stderr + agent.log()
    assert len(listed_keys(h, agent)) == 2
    # Both token keys carry the constraint: a login to hosta works, to hostb none does.
    r = ssh_login(h, agent, port=2222)
    assert r.returncode == 0 and r.stdout == "logged-in-as-root\n", r.stderr + agent.log()
    r = ssh_login(h, agent, port=2223)
    assert r.returncode != 0
    assert "Accepted publickey" not in sshd_b.stderr_text()
    # hostb itself takes an unrestricted key.
    free = keygen(h, "ed25519", "free")
    with open(h.path("/tmp/sshd_b/authorized_keys"), "a") as f:
        f.write(read_file(h, free + ".pub"))
    assert h.run(["ssh-add", free], env=agent.env()).returncode == 0
    r = ssh_login(h, agent, port=2223)
    assert r.returncode == 0, r.stderr
    sshd_a.terminate()
    sshd_b.terminate()
    agent.stop()


def test_provider_that_hangs_while_loading(lab):
    h = lab.host("agent", {})
    token = standard_token(h)
    hanging = os.path.realpath(lab_build_path("lib/libkeyward_hang_provider.so"))
    agent = start_foreground_agent(h, token.env(), args=("-P", hanging))
    started = time.monotonic()
    pending = h.spawn(["ssh-add", "-s", hanging], env=pin_env(h, agent))
    assert wait_until(lambda: len(helpers(h)) == 1)
    # The agent answers others while the helper hangs.
    r = h.run(["ssh-add", "-l"], env=agent.env(), timeout=5)
    assert r.returncode == 1 and "no identities" in r.stdout, r.stdout + r.stderr
    assert pending.poll() is None
    assert pending.wait(60) != 0
    assert "Could not add card" in pending.stderr_text()
    assert 29 < time.monotonic() - started < 45
    assert f"provider {hanging}: helper did not answer in time" in agent.log()
    assert wait_no_helpers(h), processes(h)
    agent.stop()


HOSTILE = [
    ("long", "helper sent a malformed message"),
    ("garbage", "helper sent a malformed message"),
    ("badkeys", "no key the agent can use"),
    ("twice", "helper sent a malformed message"),
]


@pytest.mark.parametrize("mode,message", HOSTILE, ids=[m for m, _ in HOSTILE])
def test_provider_that_writes_its_own_answers(lab, mode, message):
    """Provider code runs in the helper and can write to the agent's socket: whatever it
    sends is read as untrusted input, and the agent ends the helper, not itself."""
    h = lab.host("agent", {})
    hostile = os.path.realpath(lab_build_path("lib/libkeyward_hostile_provider.so"))
    agent = start_foreground_agent(h, base_env(HOSTILE_ANSWER=mode), args=("-P", hostile))
    started = time.monotonic()
    r = add_card(h, agent, provider=hostile)
    assert r.returncode != 0 and "Could not add card" in r.stderr
    assert time.monotonic() - started < 20
    assert message in agent.log(), agent.log()
    assert wait_no_helpers(h), processes(h)
    assert listed_keys(h, agent) == []
    assert h.run(["ssh-add", "-l"], env=agent.env()).returncode == 1
    agent.stop()
