"""The Debian packages installed as a user would: dpkg -i in a lab host whose
root is a private overlay, the daemons started as their units start them and
asked whether they answer, then dpkg --purge and nothing left behind."""

import glob
import grp
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

import lab as lablib
from unitfile import capability_names, exec_argv, expand_braced, parse_environment_file, parse_unit

from conftest import PACKAGES

SERVICES_LINE = "horologd\t525/udp\t\t\t# TSP time daemon (horologd package)\n"
# The entry added after a last line that had no end (purge takes that end away again).
SERVICES_LINE_ENDED = "horologd\t525/udp\t\t\t# TSP time daemon (horologd package, line end added)\n"
USER = 4242
RUNTIME_DIR = f"/run/user/{USER}"


def overlay_host(lab, name, nets=None, clock_ms=None):
    """A host with an overlay root where, as before installing another clock daemon,
    systemd-timesyncd (if the machine has it) is removed: horologd conflicts with it."""
    h = lab.host(name, nets, clock_ms=clock_ms, root_overlay=True)
    r = h.run(["dpkg-query", "-W", "-f", "${Status}", "systemd-timesyncd"], raw=True)
    if r.returncode == 0 and r.stdout.endswith(" installed"):
        root_run(h, ["dpkg", "--remove", "systemd-timesyncd"])
    return h


def package_host(lab, debs, services=None):
    """A host on 192.0.2.0/24 with an overlay root, a virtual clock and the packages in its /tmp."""
    net = lab.net("a", "192.0.2.0/24")
    h = overlay_host(lab, "pkg", {net: "192.0.2.1"}, clock_ms=0)
    if services is not None:
        write(h, "/etc/services", services)
    for path in debs.values():
        shutil.copy(path, h.path("/tmp"))
    return h


def read(host, path):
    with open(host.path(path)) as f:
        return f.read()


def write(host, path, text):
    with open(host.path(path), "w") as f:
        f.write(text)


def root_run(host, argv, timeout=120):
    """A command of the host's administrator, outside the virtual clock; must succeed."""
    r = host.run(argv, timeout=timeout, raw=True)
    assert r.returncode == 0, f"{argv}: {r.stdout}{r.stderr}"
    return r


def dpkg_install(host, *packages):
    root_run(host, ["dpkg", "-i"] + [f"/tmp/{os.path.basename(p)}" for p in packages])


def services_without_horologd():
    with open("/etc/services") as f:
        return "".join(l for l in f if not l.split() or l.split()[0] != "horologd")


def unit_command(host, unit_path, specifiers=None):
    """The command line a unit runs, with its environment files read, under a
    setpriv that applies the unit's capability bounding set and no-new-privileges."""
    unit = parse_unit(read(host, unit_path))
    service = unit["Service"]
    env = {}
    for name in service.get("EnvironmentFile", []):
        try:
            env.update(parse_environment_file(read(host, name.lstrip("-"))))
        except FileNotFoundError:
            assert name.startswith("-"), f"{unit_path}: no {name}"
    argv = exec_argv(service["ExecStart"][-1], env, specifiers or {})
    wrap = ["setpriv"]
    if service.get("NoNewPrivileges", ["no"])[-1] == "yes":
        wrap.append("--no-new-privs")
    caps = capability_names(unit)
    if caps:
        wrap.append("--bounding-set=-all," + ",".join("+" + c for c in caps))
    return wrap + ["--"] + argv


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


def check_units(host):
    """systemd-analyze verify on every installed unit; the exposure of each system unit
    at most 2.5, of the agent's user unit at most 5.0."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "XDG_RUNTIME_DIR": "/run/user/0"}
    root_run(host, ["mkdir", "-p", "-m", "0700", "/run/user/0"])
    # rpcbind's and systemd-timesyncd's units need not be on this host: vigild's and
    # horologd's units name them, which verify reports only as missing units.
    missing = re.compile(r"^.*(rpcbind|systemd-timesyncd)\.\S+ .*(not found|No such file).*$\n?", re.M)
    for unit, user, limit in (("/lib/systemd/system/horologd.service", False, 2.5),
                              ("/lib/systemd/system/vigild.service", False, 2.5),
                              ("/usr/lib/systemd/user/keyward.service", True, 5.0)):
        scope = ["--user"] if user else []
        units = [unit, unit.replace(".service", ".socket")] if user else [unit]
        r = host.run(["systemd-analyze"] + scope + ["verify"] + units, env=env, raw=True)
        assert r.returncode == 0 and not missing.sub("", r.stderr).strip(), f"{unit}: {r.stdout}{r.stderr}"
        r = host.run(["systemd-analyze"] + scope + ["security", "--offline=yes", unit], env=env, raw=True)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        assert m, r.stdout + r.stderr
        print(f"{os.path.basename(unit)}: exposure {m.group(1)}")
        assert float(m.group(1)) <= limit, r.stdout


def start_horologd(host):
    """horologd as its unit starts it, made master-capable in its options file as an administrator would."""
    text = read(host, "/etc/default/horologd")
    assert re.search(r'^HOROLOGD_OPTS=""$', text, re.M), text
    write(host, "/etc/default/horologd", text.replace('HOROLOGD_OPTS=""', 'HOROLOGD_OPTS="-M"'))
    argv = unit_command(host, "/lib/systemd/system/horologd.service")
    assert argv[-3:] == ["/usr/sbin/horologd", "-d", "-M"], argv
    p = host.spawn(argv)
    host.syslog.wait_for(r"^This machine is master$", timeout=40)
    r = host.run(["horologc", "msite"], raw=True)
    assert r.returncode == 0 and r.stdout == "pkg\n", r.stdout + r.stderr
    assert p.poll() is None
    return p


def start_vigild(host):
    """rpcbind, then vigild as its unit starts it, given a fixed service port in
    its options file as an administrator would; it registers program 100024
    over UDP and TCP on that port."""
    host.spawn(["/usr/sbin/rpcbind", "-f", "-w"], raw=True)
    wait_until(lambda: host.run(["rpcinfo", "-p", "127.0.0.1"], raw=True).returncode == 0, 10, "rpcbind")
    text = read(host, "/etc/default/vigild")
    assert re.search(r'^VIGILD_OPTS=""$', text, re.M), text
    write(host, "/etc/default/vigild", text.replace('VIGILD_OPTS=""', 'VIGILD_OPTS="-p 662"'))
    argv = unit_command(host, "/lib/systemd/system/vigild.service")
    assert argv[-4:] == ["/usr/sbin/vigild", "-F", "-p", "662"], argv
    p = host.spawn(argv, raw=True)

    def registered():
        out = host.run(["rpcinfo", "-p", "127.0.0.1"], raw=True).stdout
        return sorted(l.split()[2:4] for l in out.splitlines() if l.split()[:1] == ["100024"]) == \
            [["tcp", "662"], ["udp", "662"]]
    wait_until(registered, 15, "vigild's registration")
    assert p.poll() is None
    assert os.path.isfile(host.path("/var/lib/nfs/state"))
    return p


def profile_socket(host, env):
    """SSH_AUTH_SOCK after a login shell's reading of the package's profile snippet."""
    r = host.run(["sh", "-c", ". /etc/profile.d/keyward.sh; printf %s \"${SSH_AUTH_SOCK-unset}\""],
                 env=env, user=USER, raw=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def run_keyward(host):
    """keyward as the user's service manager starts it for user 4242, on the first
    connection to the socket of keyward.socket (systemd-socket-activate stands in for
    the manager): ssh-add answers through the socket that the profile snippet and the
    environment.d snippet name; the unit's stop ends it cleanly and leaves the
    manager's socket in place."""
    root_run(host, ["install", "-d", "-m", "0700", "-o", str(USER), "-g", str(USER), RUNTIME_DIR])
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "XDG_RUNTIME_DIR": RUNTIME_DIR}
    sock = f"{RUNTIME_DIR}/keyward/socket"
    assert profile_socket(host, env) == "unset"
    socket_unit = parse_unit(read(host, "/usr/lib/systemd/user/keyward.socket"))["Socket"]
    assert socket_unit["ListenStream"] == ["%t/keyward/socket"]
    assert socket_unit["SocketMode"] == ["0600"] and socket_unit["DirectoryMode"] == ["0700"]
    root_run(host, ["install", "-d", "-m", "0700", "-o", str(USER), "-g", str(USER), f"{RUNTIME_DIR}/keyward"])
    argv = unit_command(host, "/usr/lib/systemd/user/keyward.service", {"t": RUNTIME_DIR})
    assert argv[-2:] == ["/usr/bin/keyward", "-D"], argv
    p = host.spawn(["systemd-socket-activate", "-l", sock] + argv, env=env, user=USER, raw=True)
    wait_until(lambda: os.path.exists(host.path(sock)), 10, "keyward's socket")
    session = parse_environment_file(read(host, "/usr/lib/environment.d/50-keyward.conf"))
    assert expand_braced(session["SSH_AUTH_SOCK"], env) == sock
    # A login shell gets the socket, unless it names an agent already.
    assert profile_socket(host, env) == sock
    assert profile_socket(host, dict(env, SSH_AUTH_SOCK="/elsewhere")) == "/elsewhere"
    client = dict(env, SSH_AUTH_SOCK=sock)
    r = host.run(["ssh-add", "-l"], env=client, user=USER, raw=True)
    assert r.returncode == 1 and "The agent has no identities." in r.stdout, r.stdout + r.stderr
    # An Ed25519 key made by ssh-keygen goes in and is listed.
    key = "/tmp/keyward-test-key"
    root_run(host, ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "packaged", "-f", key])
    root_run(host, ["chown", f"{USER}:{USER}", key, key + ".pub"])
    r = host.run(["ssh-add", key], env=client, user=USER, raw=True)
    assert r.returncode == 0, r.stdout + r.stderr
    r = host.run(["ssh-add", "-l"], env=client, user=USER, raw=True)
    assert r.returncode == 0 and "packaged (ED25519)" in r.stdout, r.stdout + r.stderr
    # The unit's stop: SIGTERM ends the agent with its success status 2; the socket
    # stays the manager's, for the next client to start the agent again.
    p.terminate()
    assert p.wait(10) == 2
    unit = parse_unit(read(host, "/usr/lib/systemd/user/keyward.service"))
    assert "2" in unit["Service"].get("SuccessExitStatus", [""])[-1].split()
    assert os.path.exists(host.path(sock))
    root_run(host, ["rm", "-rf", f"{RUNTIME_DIR}/keyward"])


def installed_files(host):
    """Every path the three packages put down, as dpkg lists them."""
    out = root_run(host, ["dpkg", "-L"] + list(PACKAGES)).stdout
    return [l for l in out.splitlines() if l.startswith("/")]


def leftovers(host):
    """Files and directories named after the programs anywhere in the host's system trees
    (man-db's cache of formatted pages aside: its own cleaning ages those out)."""
    r = root_run(host, ["find", "/etc", "/var", "/usr", "/lib", "/opt", "/srv", "-xdev",
                        "-path", "/var/cache/man", "-prune", "-o", "-regextype", "egrep",
                        "-regex", ".*/[^/]*(horologd|horologc|keyward|vigild)[^/]*", "-print"])
    return [p for p in r.stdout.splitlines() if not os.path.lexists(p)]


def test_install_run_and_purge(lab, debs):
    original = services_without_horologd()
    h = package_host(lab, debs, services=original)
    dpkg_install(h, *debs.values())

    # What each package ships is where the administrator looks for it.
    for path in ("/usr/sbin/horologd", "/usr/sbin/horologc", "/usr/bin/keyward", "/usr/sbin/vigild"):
        assert os.access(h.path(path), os.X_OK), path
    for page in ("horologd", "horologc", "vigild", "keyward"):
        r = root_run(h, ["man", "-w", page])
        assert re.search(rf"/usr/share/man/man[18]/{page}\.[18]\.gz$", r.stdout.strip()), r.stdout
    for path in ("/lib/systemd/system/horologd.service", "/lib/systemd/system/vigild.service",
                 "/usr/lib/systemd/user/keyward.service", "/usr/lib/systemd/user/keyward.socket",
                 "/usr/lib/environment.d/50-keyward.conf", "/etc/profile.d/keyward.sh",
                 "/etc/csh/login.d/keyward", "/etc/default/horologd", "/etc/default/vigild"):
        assert os.path.isfile(h.path(path)), path
    assert read(h, "/etc/services") == original + SERVICES_LINE
    services_mode = os.stat(h.path("/etc/services")).st_mode
    for d in ("/var/lib/nfs/sm", "/var/lib/nfs/sm.bak"):
        st = os.stat(h.path(d))
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0, d
    # The trace file is made as Debian keeps logs, before the daemon writes it.
    st = os.stat(h.path("/var/log/horologd.log"))
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, 0, grp.getgrnam("adm").gr_gid)
    check_units(h)
    files = installed_files(h)

    daemons = [start_horologd(h), start_vigild(h)]
    run_keyward(h)
    for p in daemons:
        p.terminate()
        p.wait(10)

    root_run(h, ["dpkg", "--purge"] + list(PACKAGES))
    assert read(h, "/etc/services") == original
    assert os.stat(h.path("/etc/services")).st_mode == services_mode
    left = [f for f in files if os.path.lexists(h.path(f)) and not os.path.lexists(f)]
    assert not left, left
    assert not leftovers(h), leftovers(h)
    for path in ("/var/lib/nfs", "/var/log/horologd.log"):
        assert not os.path.lexists(h.path(path)) or os.path.lexists(path), path
    r = root_run(h, ["dpkg-query", "-W", "-f", "${Package} ${Status}\\n"])
    assert not [l for l in r.stdout.splitlines() if l.split()[0] in PACKAGES], r.stdout


def test_a_last_line_without_newline_stays_whole(lab, debs):
    text = services_without_horologd().rstrip("\n")
    h = package_host(lab, debs, services=text)
    dpkg_install(h, debs["horologd"])
    assert read(h, "/etc/services") == text + "\n" + SERVICES_LINE_ENDED
    root_run(h, ["dpkg", "--purge", "horologd"])
    assert read(h, "/etc/services") == text


def services_case(lab, debs, name, text, link=False):
    """The services file after installing and after purging horologd, on a host of its
    own whose /etc/services holds text (or is a symbolic link to a file that does)."""
    h = overlay_host(lab, f"svc{len(lab.hosts)}")
    shutil.copy(debs["horologd"], h.path("/tmp"))
    with open(h.path("/etc/services"), "wb") as f:
        f.write(text)
    if link:
        root_run(h, ["mv", "/etc/services", "/etc/services.real"])
        root_run(h, ["ln", "-s", "services.real", "/etc/services"])
    dpkg_install(h, debs["horologd"])
    with open(h.path("/etc/services.real" if link else "/etc/services"), "rb") as f:
        installed = f.read()
    root_run(h, ["dpkg", "--purge", "horologd"])
    assert os.path.islink(h.path("/etc/services")) == link, name
    with open(h.path("/etc/services.real" if link else "/etc/services"), "rb") as f:
        purged = f.read()
    return installed, purged


def test_services_file_forms(lab, debs):
    line = SERVICES_LINE.encode()
    ended = SERVICES_LINE_ENDED.encode()
    cases = [
        # name, file before, entry expected after install, symbolic link
        ("an entry in CRLF form", b"ssh\t\t22/tcp\r\nhorologd\t525/udp\r\n", b"", False),
        ("an alias of another name", b"ssh\t\t22/tcp\ntimed\t525/udp\thorologd\t# old name\n", b"", False),
        ("horologd over tcp only", b"horologd\t525/tcp\n", line, False),
        ("a commented-out entry", b"#horologd\t525/udp\n", line, False),
        ("CRLF lines without the entry", b"ssh\t\t22/tcp\r\n", line.replace(b"\n", b"\r\n"), False),
        ("one line, without its end", b"ssh\t\t22/tcp", b"\n" + ended, False),
        ("a symbolic link to the file", b"ssh\t\t22/tcp\n", line, True),
        ("a symbolic link, its target's last line without end", b"ssh\t\t22/tcp", b"\n" + ended, True),
    ]
    for name, before, added, link in cases:
        installed, purged = services_case(lab, debs, name, before, link)
        assert installed == before + added, name
        assert purged == before, name
    # A CRLF file whose last line has no end gets a CRLF end before the entry.
    installed, purged = services_case(lab, debs, "crlf", b"a\t1/tcp\r\nb\t2/tcp", False)
    assert installed == b"a\t1/tcp\r\nb\t2/tcp\r\n" + ended.replace(b"\n", b"\r\n") and purged == b"a\t1/tcp\r\nb\t2/tcp"


def test_a_second_configure_adds_no_second_entry(lab, debs):
    text = services_without_horologd()
    h = package_host(lab, debs, services=text)
    dpkg_install(h, debs["horologd"])
    dpkg_install(h, debs["horologd"])
    root_run(h, ["dpkg-reconfigure", "horologd"])
    assert read(h, "/etc/services") == text + SERVICES_LINE
    root_run(h, ["dpkg", "--purge", "horologd"])
    assert read(h, "/etc/services") == text


def test_horologd_conflicts_with_another_time_daemon(lab, debs):
    # systemd-timesyncd provides time-daemon: with it installed, horologd is refused.
    h = lab.host("timed", root_overlay=True)
    r = h.run(["dpkg-query", "-W", "-f", "${Status}", "systemd-timesyncd"], raw=True)
    if r.returncode != 0 or not r.stdout.endswith(" installed"):
        pytest.skip("systemd-timesyncd is not installed on this machine")
    shutil.copy(debs["horologd"], h.path("/tmp"))
    r = h.run(["dpkg", "-i", "/tmp/" + os.path.basename(debs["horologd"])], raw=True)
    assert r.returncode != 0 and "horologd conflicts with time-daemon" in r.stdout + r.stderr, r.stdout + r.stderr


def test_lintian_finds_no_errors_or_warnings(debs):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    changes = glob.glob(os.path.join(os.path.dirname(debs["horologd"]), "*.changes"))
    r = subprocess.run(["lintian", "--fail-on", "error,warning"] + changes,
                       capture_output=True, text=True, timeout=300)
    print(r.stdout)
    assert r.returncode == 0, r.stdout + r.stderr


def test_manual_pages_are_lint_clean():
    if shutil.which("mandoc") is None:
        pytest.skip("mandoc is not installed")
    pages = sorted(glob.glob(lablib.source_path("man/*.[18]")))
    assert [os.path.basename(p) for p in pages] == ["horologc.8", "horologd.8", "keyward.1", "vigild.8"]
    for page in pages:
        r = subprocess.run(["mandoc", "-T", "lint", page], capture_output=True, text=True)
        assert r.returncode == 0 and not r.stdout + r.stderr, r.stdout + r.stderr


def test_an_existing_services_entry_is_kept_as_it_is(lab, debs):
    # The lab's copy of the services database already has the administrator's line.
    h = package_host(lab, debs)
    before = read(h, "/etc/services")
    assert [l for l in before.splitlines() if l.split()[:1] == ["horologd"]] == ["horologd\t525/udp"]
    dpkg_install(h, debs["horologd"])
    assert read(h, "/etc/services") == before
    root_run(h, ["dpkg", "--purge", "horologd"])
    assert read(h, "/etc/services") == before
