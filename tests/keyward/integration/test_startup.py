"""Start-up and shell integration: output syntaxes, usage, kill mode, command mode, signals."""

import os
import re
import stat

import pytest

from agentlab import BOURNE_RE, CSH_RE, KEYWARD, base_env, start_agent, wait_until

USAGE = ("keyward version Portcullis_2.9p1\n"
         "Usage: keyward [-c | -s] [-D | -k] [-a path] [-P allowed_providers] [-t life] [command [arg ...]]\n")


def test_bourne_output_private_directory_and_socket(lab):
    h = lab.host("agent", {})
    agent = start_agent(h)
    # The socket is named after the start-up process, SSH_AGENT_PID is the agent child.
    assert agent.pid != agent.startup_pid
    assert agent.alive()
    st = os.stat(h.path(agent.dir))
    assert stat.S_IMODE(st.st_mode) == 0o700
    assert stat.S_ISSOCK(os.stat(h.path(agent.sock)).st_mode)
    r = h.run(["ssh-add", "-l"], env=agent.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    agent.stop()
    assert agent.wait_gone(5)
    # All eight X of the template are replaced, not only the last six.
    others = [start_agent(h) for _ in range(3)]
    heads = {os.path.basename(a.dir)[len("ssh-"):len("ssh-") + 2] for a in [agent] + others}
    assert heads != {"XX"}, heads
    for a in others:
        a.stop()
        assert a.wait_gone(5)


@pytest.mark.parametrize("shell,args,csh", [
    ("/bin/tcsh", [], True),
    ("/bin/csh", ["-c"], True),
    ("/bin/tcsh", ["-s"], False),
    ("sh", ["-c"], True),
    ("sh", [], False),
    ("sh", ["-s", "-s"], False),
    ("ch", [], False),   # shorter than three characters never matches
])
def test_shell_syntax_choice(lab, shell, args, csh):
    h = lab.host("agent", {})
    r = h.run([KEYWARD, *args], env=base_env(SHELL=shell))
    assert r.returncode == 0, r.stderr
    if csh:
        m = CSH_RE.match(r.stdout)
    else:
        m = re.match(r"^SSH_AUTH_SOCK=(\S+); export SSH_AUTH_SOCK;\nSSH_AGENT_PID=(\d+); export SSH_AGENT_PID;\n"
                     r"echo Agent pid \2;\n$", r.stdout)
    assert m, r.stdout
    pid = int(m.group(3) if csh else m.group(2))
    h.signal(pid, 15)


@pytest.mark.parametrize("args", [["-c", "-s"], ["-s", "-c"], ["-k", "true"], ["-s", "true"], ["-x"],
                                  ["-D", "true"], ["-D", "-k"], ["-k", "-D"], ["-a"], ["-t"], ["-t", "0"],
                                  ["-t", "4294967296"], ["-t", "-5"], ["-t", "10x"], ["-t", ""], ["-t", "+3"],
                                  ["-t", "m"], ["-t", "0s"], ["-t", "1 m"], ["-t", "8000w"]])
def test_usage(lab, args):
    h = lab.host("agent", {})
    r = h.run([KEYWARD, *args], env=base_env())
    assert r.returncode == 1
    assert r.stderr.endswith(USAGE)
    if args[0] == "-t" and len(args) == 2:
        assert r.stderr.startswith(f'keyward: invalid lifetime "{args[1]}"\n'), r.stderr
    assert r.stdout == ""
    assert h.pids("keyward") == []


@pytest.mark.parametrize("value", [None, "0", "-5", "abc"])
def test_kill_mode_bad_pid(lab, value):
    h = lab.host("agent", {})
    env = base_env() if value is None else base_env(SSH_AGENT_PID=value)
    r = h.run([KEYWARD, "-k"], env=env)
    assert r.returncode == 1
    if value is None:
        assert r.stderr == "SSH_AGENT_PID not set, cannot kill agent\n"
    else:
        assert r.stderr == f'SSH_AGENT_PID="{value}", which is not a good PID\n'


def test_kill_mode_stops_agent(lab):
    h = lab.host("agent", {})
    # Kill mode follows the shell's syntax too: csh lines for a SHELL ending in csh,
    # Bourne lines with -s.
    a = start_agent(h)
    r = h.run([KEYWARD, "-k"], env=a.env(SHELL="/bin/tcsh"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"unsetenv SSH_AUTH_SOCK;\nunsetenv SSH_AGENT_PID;\necho Agent pid {a.pid} killed;\n"
    assert a.wait_gone(5)
    a = start_agent(h)
    r = h.run([KEYWARD, "-k", "-s"], env=a.env(SHELL="/bin/tcsh"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"unset SSH_AUTH_SOCK;\nunset SSH_AGENT_PID;\necho Agent pid {a.pid} killed;\n"
    assert a.wait_gone(5)

    b = start_agent(h)
    r = h.run([KEYWARD, "-k", "-c"], env=b.env(SSH_AGENT_PID=f"{b.pid}abc"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"unsetenv SSH_AUTH_SOCK;\nunsetenv SSH_AGENT_PID;\necho Agent pid {b.pid} killed;\n"
    assert b.wait_gone(5)

    # No such process, and processes that are not this user's agent: nothing is signalled.
    sleeper = h.spawn(["sleep", "60"], env=base_env())
    assert wait_until(lambda: sleeper.ns_pid is not None)
    for pid in ("999999", "1", str(sleeper.ns_pid)):
        r = h.run([KEYWARD, "-k"], env=base_env(SSH_AGENT_PID=pid))
        assert r.returncode == 1
        assert r.stderr == f"SSH_AGENT_PID={pid} is not an agent of this user (not a keyward process of uid 0), not killed\n"
        assert r.stdout == ""
    assert sleeper.poll() is None
    sleeper.terminate()


def test_sigterm_and_sighup_remove_socket_and_directory(lab):
    h = lab.host("agent", {})
    for sig in (15, 1):
        a = start_agent(h)
        assert a.files_exist()
        h.signal(a.pid, 2)  # SIGINT is ignored
        r = h.run(["ssh-add", "-l"], env=a.env())
        assert r.returncode == 1 and "no identities" in r.stdout
        h.signal(a.pid, sig)
        assert a.wait_gone(5)


def test_command_mode_sets_both_variables_and_follows_the_command(lab):
    h = lab.host("agent", {})
    # The -c after the command name belongs to the command.
    r = h.run([KEYWARD, "sh", "-c", 'echo "$SSH_AUTH_SOCK $SSH_AGENT_PID $$"'], env=base_env())
    assert r.returncode == 0, r.stderr
    m = re.match(r"^(/tmp/ssh-[A-Za-z0-9]{8}/agent\.(\d+)) (\d+) (\d+)\n$", r.stdout)
    assert m, r.stdout
    sock, startup, agent_pid, shell_pid = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
    # The command replaced the start-up process and kept its pid.
    assert startup == shell_pid and agent_pid != startup
    assert agent_pid in h.pids("keyward")
    # The agent notices within about ten seconds that the command has ended.
    from agentlab import Agent
    a = Agent(h, sock, agent_pid, startup)
    assert a.wait_gone(15)


def test_command_that_cannot_be_started(lab):
    h = lab.host("agent", {})
    r = h.run([KEYWARD, "/nonexistent/command"], env=base_env())
    assert r.returncode == 1
    assert r.stderr.startswith("/nonexistent/command: ")


def test_shell_evaluates_the_output_as_a_plain_user(lab):
    h = lab.host("agent", {})
    script = (f'eval "$({KEYWARD} -s)" >/dev/null; '
              'echo "sock=$SSH_AUTH_SOCK pid=$SSH_AGENT_PID"; '
              'ssh-add -l; '
              'stat -c "%a %u" "$(dirname "$SSH_AUTH_SOCK")"')
    r = h.run(["sh", "-c", script], env=base_env(), user=1000)
    assert r.returncode == 0, r.stderr
    m = re.match(r"^sock=(/tmp/ssh-\w{8}/agent\.\d+) pid=(\d+)\nThe agent has no identities.\n700 1000\n$", r.stdout)
    assert m, r.stdout
    from agentlab import Agent
    a = Agent(h, m.group(1), int(m.group(2)), 0)
    # Root may use any user's agent; the user's agent serves it.
    r = h.run(["ssh-add", "-l"], env=a.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    r = h.run(["sh", "-c", f"{KEYWARD} -k"], env=a.env(), user=1000)
    assert r.returncode == 0, r.stderr
    assert a.wait_gone(5)


def test_missing_random_pool_is_only_an_error(lab):
    h = lab.host("agent", {})
    # The library seeds itself: start-up goes on after the ERROR line.
    r = h.run(["sh", "-c", "umount /dev/urandom && rm /dev/urandom"])
    assert r.returncode == 0, r.stderr
    r = h.run(["sh", "-c", f"{KEYWARD} -s 2>/tmp/err"], env=base_env())
    assert r.returncode == 0
    with open(h.path("/tmp/err"), "rb") as f:
        assert f.read() == b"Couldn't open random pool \"/dev/urandom\": No such file or directory\r\n"
    m = re.search(r"SSH_AGENT_PID=(\d+);", r.stdout)
    assert m, r.stdout
    h.signal(int(m.group(1)), 15)


def test_command_mode_agent_survives_its_checks_while_the_command_runs(lab):
    import time
    from agentlab import Agent
    h = lab.host("agent", {})
    p = h.spawn([KEYWARD, "sh", "-c", 'echo "$SSH_AUTH_SOCK $SSH_AGENT_PID"; exec sleep 12'], env=base_env())
    deadline = time.monotonic() + 15
    while not p.stdout_text().endswith("\n"):
        assert time.monotonic() < deadline, p.stderr_text()
        time.sleep(0.05)
    sock, pid = p.stdout_text().split()
    a = Agent(h, sock, int(pid), 0)
    started = time.monotonic()
    # Past the first 10-second check the agent still serves.
    time.sleep(max(0.0, 11 - (time.monotonic() - started)))
    r = h.run(["ssh-add", "-l"], env=a.env())
    assert r.returncode == 1 and "The agent has no identities." in r.stdout
    p.wait(10)
    assert a.wait_gone(15)
    assert time.monotonic() - started < 25


def test_foreground_agent_started_without_standard_descriptors(lab):
    import time
    h = lab.host("agent", {})
    h.run(["mkdir", "-p", "/run/kw"])
    # Descriptors 0 to 2 closed: the listening socket must not end up among them.
    p = h.spawn(["sh", "-c", f"exec {KEYWARD} -D -a /run/kw/socket <&- >&- 2>&-"], env=base_env())
    deadline = time.monotonic() + 10
    while not os.path.exists(h.path("/run/kw/socket")):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    env = base_env(SSH_AUTH_SOCK="/run/kw/socket")
    for _ in range(3):
        r = h.run(["ssh-add", "-l"], env=env)
        assert r.returncode == 1 and "The agent has no identities." in r.stdout, r.stdout + r.stderr
    p.terminate()
    p.wait(10)
    assert not os.path.exists(h.path("/run/kw/socket"))


def test_socket_path_of_a_is_never_empty_and_exported_absolute(lab):
    h = lab.host("agent", {})
    r = h.run([KEYWARD, "-s", "-a", ""], env=base_env())
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "keyward: -a: empty socket path\n"
    assert h.pids("keyward") == []
    h.run(["mkdir", "-p", "/run/kwrel"])
    r = h.run(["sh", "-c", f"cd /run/kwrel && exec {KEYWARD} -s -a rel.sock"], env=base_env())
    assert r.returncode == 0, r.stderr
    m = re.match(r"^SSH_AUTH_SOCK=(\S+); export SSH_AUTH_SOCK;\nSSH_AGENT_PID=(\d+);", r.stdout)
    assert m and m.group(1) == "/run/kwrel/rel.sock", r.stdout
    # Usable from anywhere.
    r2 = h.run(["ssh-add", "-l"], env=base_env(SSH_AUTH_SOCK=m.group(1)))
    assert r2.returncode == 1 and "no identities" in r2.stdout
    h.signal(int(m.group(2)), 15)


def test_forked_agent_keeps_no_inherited_descriptor_nor_directory(lab):
    h = lab.host("agent", {})
    h.run(["mkdir", "-p", "/run/kwcwd"])
    # A pipe on descriptor 3 that the reader waits on: it ends once the printing parent
    # has ended, because the agent does not hold the pipe.
    r = h.run(["sh", "-c", f"cd /run/kwcwd && ( {KEYWARD} -s > /run/kwcwd/out ) 3>&1 | cat"],
              env=base_env(), timeout=20)
    assert r.returncode == 0, r.stderr
    m = BOURNE_RE.match(open(h.path("/run/kwcwd/out")).read())
    assert m, r.stdout
    pid = int(m.group(3))
    r = h.run(["sh", "-c", f"ls -l /proc/{pid}/fd; readlink /proc/{pid}/cwd"], env=base_env())
    fds = {line.split()[-3]: line.split()[-1] for line in r.stdout.splitlines() if "->" in line}
    assert r.stdout.splitlines()[-1] == "/", r.stdout
    assert all(fds[fd] == "/dev/null" for fd in ("0", "1", "2")), fds
    # The listener, the watch set and the system log's socket; nothing of the parent's.
    assert not any("pipe:" in target for target in fds.values()), fds
    h.signal(pid, 15)


def test_startup_errors_name_the_value_and_lifetimes_take_units(lab):
    h = lab.host("agent", {})
    r = h.run([KEYWARD, "-t", "3x"], env=base_env())
    assert r.returncode == 1 and r.stderr.startswith('keyward: invalid lifetime "3x"\n')
    # 1m30s is accepted like 90.
    a = start_agent(h, ("-s", "-t", "1m30s"))
    assert a.alive()
    a.stop()
    assert a.wait_gone(5)
