"""The Debian packages installed as a user would: dpkg -i in a lab host whose
root is a private overlay, the daemons started as their units start them and
asked whether they answer, then dpkg --purge and nothing left behind."""

import glob
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

import lab as lablib
from unitfile import capability_names, exec_argv, expand_braced, parse_environment_file, parse_unit

PACKAGES = ("horologd", "keyward", "vigild")
SERVICES_LINE = "horologd\t525/udp\t\t\t# TSP time daemon (horologd package)\n"
USER = 4242
RUNTIME_DIR = f"/run/user/{USER}"


@pytest.fixture(scope="module")
def debs():
    """The three packages, built from the tree under test into the build directory."""
    for tool in ("dpkg-buildpackage", "dh", "dpkg-checkbuilddeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/setup installs the packaging tools)")
    if subprocess.run(["dpkg-checkbuilddeps"], cwd=lablib.source_path("."), capture_output=True).returncode:
        pytest.skip("the build dependencies of debian/control are not installed")
    out = lablib.build_path("packaging-debs")
    argv = [lablib.source_path("scripts/package")]
    if os.environ.get("LAB_PACKAGE_REVISION"):
        argv += ["-r", os.environ["LAB_PACKAGE_REVISION"]]
    r = subprocess.run(argv + [out], env=dict(os.environ, PACKAGE_JOBS="2"),
                       capture_output=True, text=True, timeout=400)
    assert r.returncode == 0, r.stdout + r.stderr
    found = {p: glob.glob(os.path.join(out, f"{p}_*.deb")) for p in PACKAGES}
    assert all(len(v) == 1 for v in found.values()), found
    return {p: v[0] for p, v in found.items()}


def package_host(lab, debs, services=None):
    """A host on 192.0.2.0/24 with an overlay root, a virtual clock and the packages in its /tmp."""
    net = lab.net("a", "192.0.2.0/24")
    h = lab.host("pkg", {net: "192.0.2.1"}, clock_ms=0, root_overlay=True)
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
    """systemd-analyze verify on every installed unit; each system unit's exposure at most 3.0."""
    for unit in ("/lib/systemd/system/horologd.service", "/lib/systemd/system/vigild.service"):
        r = host.run(["systemd-analyze", "verify", unit], raw=True)
        assert r.returncode == 0 and not r.stderr.strip(), f"{unit}: {r.stdout}{r.stderr}"
        r = host.run(["systemd-analyze", "security", "--offline=yes", unit], raw=True)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        assert m, r.stdout + r.stderr
        print(f"{os.path.basename(unit)}: exposure {m.group(1)}")
        assert float(m.group(1)) <= 3.0, r.stdout
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "XDG_RUNTIME_DIR": "/run/user/0"}
    root_run(host, ["mkdir", "-p", "-m", "0700", "/run/user/0"])
    r = host.run(["systemd-analyze", "--user", "verify", "/usr/lib/systemd/user/keyward.service"], env=env, raw=True)
    assert r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr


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


def run_keyward(host):
    """keyward as the user unit starts it for user 4242: ssh-add answers through the
    socket that the environment.d snippet names; the unit's stop ends it cleanly."""
    root_run(host, ["install", "-d", "-m", "0700", "-o", str(USER), "-g", str(USER), RUNTIME_DIR])
    # RuntimeDirectory=keyward, as the user manager makes it.
    unit = parse_unit(read(host, "/usr/lib/systemd/user/keyward.service"))
    for name in unit["Service"].get("RuntimeDirectory", []):
        mode = unit["Service"].get("RuntimeDirectoryMode", ["0755"])[-1]
        root_run(host, ["install", "-d", "-m", mode, "-o", str(USER), "-g", str(USER), f"{RUNTIME_DIR}/{name}"])
    argv = unit_command(host, "/usr/lib/systemd/user/keyward.service", {"t": RUNTIME_DIR})
    assert argv[-4:] == ["/usr/bin/keyward", "-D", "-a", f"{RUNTIME_DIR}/keyward/socket"], argv
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "XDG_RUNTIME_DIR": RUNTIME_DIR}
    p = host.spawn(argv, env=env, user=USER, raw=True)
    session = parse_environment_file(read(host, "/usr/lib/environment.d/50-keyward.conf"))
    sock = expand_braced(session["SSH_AUTH_SOCK"], env)
    assert sock == f"{RUNTIME_DIR}/keyward/socket"
    wait_until(lambda: os.path.exists(host.path(sock)), 10, "keyward's socket")
    assert stat.S_IMODE(os.stat(host.path(sock)).st_mode) == 0o600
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
    # The unit's stop: SIGTERM ends the agent with its success status 2 and removes the socket.
    p.terminate()
    assert p.wait(10) == 2
    assert "2" in unit["Service"].get("SuccessExitStatus", [""])[-1].split()
    assert not os.path.exists(host.path(sock))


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
    for path in ("/usr/sbin/horologd", "/usr/bin/horologc", "/usr/bin/keyward", "/usr/sbin/vigild"):
        assert os.access(h.path(path), os.X_OK), path
    for page in ("horologd", "horologc", "vigild", "keyward"):
        r = root_run(h, ["man", "-w", page])
        assert re.search(rf"/usr/share/man/man[18]/{page}\.[18]\.gz$", r.stdout.strip()), r.stdout
    for path in ("/lib/systemd/system/horologd.service", "/lib/systemd/system/vigild.service",
                 "/usr/lib/systemd/user/keyward.service", "/usr/lib/environment.d/50-keyward.conf",
                 "/etc/default/horologd", "/etc/default/vigild"):
        assert os.path.isfile(h.path(path)), path
    assert read(h, "/etc/services") == original + SERVICES_LINE
    services_mode = os.stat(h.path("/etc/services")).st_mode
    for d in ("/var/lib/nfs/sm", "/var/lib/nfs/sm.bak"):
        st = os.stat(h.path(d))
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0, d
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
    assert read(h, "/etc/services") == text + "\n" + SERVICES_LINE
    root_run(h, ["dpkg", "--purge", "horologd"])
    assert read(h, "/etc/services") == text + "\n"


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
