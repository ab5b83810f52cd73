"""A booted Debian system for the packages: a minimal tree made once by debootstrap
from the package source this machine's apt uses (kept under the build directory),
booted under systemd-nspawn on a private overlay of it, with a private network and
without the clock capability, and entered with the container's own capabilities."""

import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import lab as lablib

# What the scenario needs besides the minimal base: the service manager as init,
# logins with a user manager, the port mapper and its client, the SSH client tools
# and the services database.
# The libraries the three packages link beside those (the tree has no network to
# fetch them at install time).
TREE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "libpam-systemd", "rpcbind",
                 "openssh-client", "iproute2", "netbase", "libc-ares2", "libseccomp2", "libcap2")
HOSTNAME = "pkgbox"
USER = "alice"
# Made in the tree once built; a change here rebuilds it.
TREE_SETUP = 1
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# About a minute from a reachable mirror; an unreachable one is given up on.
DEBOOTSTRAP_SECONDS = 300

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


class CannotBoot(Exception):
    """The container cannot be made or booted on this machine (the scenario is skipped)."""


def apt_source():
    """(mirror, suite, keyring or None) of the first Debian source of this machine's
    apt: a deb822 stanza of /etc/apt/sources.list.d or a line of sources.list."""
    stanzas = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for block in re.split(r"\n\s*\n", f.read()):
                fields = {}
                for line in block.splitlines():
                    m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
                    if m:
                        fields[m.group(1).lower()] = m.group(2).split()
                stanzas.append(fields)
    for fields in stanzas:
        if ("deb" in fields.get("types", []) and fields.get("uris") and fields.get("suites")
                and "main" in fields.get("components", []) and fields.get("enabled", ["yes"]) != ["no"]):
            keyring = fields.get("signed-by", [None])[0]
            return fields["uris"][0], fields["suites"][0], keyring
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as f:
            for line in f:
                m = re.match(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)\s+.*\bmain\b", line)
                if m:
                    return m.group(1), m.group(2), None
    raise CannotBoot("this machine's apt has no Debian source for debootstrap")


def _die_with_parent():
    # nspawn powers the container off on SIGTERM: so it does when the test dies.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def base_tree():
    """The cached minimal tree, made (about a minute) when missing or out of date."""
    for tool in ("debootstrap", "systemd-nspawn", "unshare", "nsenter", "setpriv"):
        if shutil.which(tool) is None:
            raise CannotBoot(f"{tool} is not installed (scripts/setup installs it)")
    if os.geteuid() != 0:
        raise CannotBoot("booting a container needs root")
    mirror, suite, keyring = apt_source()
    out = lablib.build_path("packaging-container")
    os.makedirs(out, exist_ok=True)
    rootfs, stamp = os.path.join(out, "rootfs"), os.path.join(out, "rootfs.key")
    key = json.dumps({"mirror": mirror, "suite": suite, "packages": TREE_PACKAGES, "setup": TREE_SETUP})
    if os.path.isdir(rootfs) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == key:
                return rootfs
    new = rootfs + ".new"
    for old in (rootfs, new):
        shutil.rmtree(old, ignore_errors=True)
    argv = ["debootstrap", "--variant=minbase", "--include=" + ",".join(TREE_PACKAGES)]
    if keyring:
        argv.append("--keyring=" + keyring)
    # In a mount namespace of its own: what debootstrap mounts in the tree goes
    # with it. In a session of its own too, so that an unreachable mirror ends
    # all of it (its downloads included) after a bounded wait.
    p = subprocess.Popen(["unshare", "--mount", "--propagation", "private"] + argv + [suite, new, mirror],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, start_new_session=True)
    try:
        output, _ = p.communicate(timeout=DEBOOTSTRAP_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        output, _ = p.communicate()
        output += f"\n(stopped after {DEBOOTSTRAP_SECONDS} s)"
    if p.returncode != 0:
        shutil.rmtree(new, ignore_errors=True)
        tail = "\n".join(output.splitlines()[-5:])
        raise CannotBoot(f"debootstrap of {suite} from {mirror} failed:\n{tail}")
    with open(os.path.join(new, "etc/hostname"), "w") as f:
        f.write(HOSTNAME + "\n")
    with open(os.path.join(new, "etc/hosts"), "w") as f:
        f.write(f"127.0.0.1\tlocalhost\n127.0.1.1\t{HOSTNAME}\n::1\tlocalhost ip6-localhost ip6-loopback\n")
    r = subprocess.run(["chroot", new, "useradd", "-m", "-s", "/bin/bash", USER], capture_output=True, text=True)
    if r.returncode != 0:
        raise CannotBoot(f"useradd in the tree: {r.stderr}")
    os.rename(new, rootfs)
    with open(stamp, "w") as f:
        f.write(key)
    return rootfs


def _cap_list(mask):
    return ",".join(f"+cap_{n}" for n in range(64) if mask >> n & 1)


class Container:
    """A booted system on an overlay of the base tree; files put in its /root/debs first."""

    def __init__(self, rootfs, files=()):
        self.dir = tempfile.mkdtemp(prefix="run-", dir=os.path.dirname(rootfs))
        upper, work, merged = (os.path.join(self.dir, d) for d in ("upper", "work", "merged"))
        for d in (upper, work, merged):
            os.makedirs(d)
        debs = os.path.join(upper, "root/debs")
        os.makedirs(debs)
        for path in files:
            shutil.copy(path, debs)
        self.console = os.path.join(self.dir, "console.log")
        self.init_pid = None
        # The overlay lives in the mount namespace of this process only, which
        # becomes nspawn. Neither nspawn nor the container gets CAP_SYS_TIME.
        script = ('mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4" && '
                  'exec setpriv --bounding-set=-sys_time systemd-nspawn --quiet -D "$4" --boot '
                  '--private-network --register=no --keep-unit --drop-capability=CAP_SYS_TIME '
                  '--console=pipe')
        with open(self.console, "w") as log:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                 rootfs, upper, work, merged],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def boot(self, timeout=90):
        """Waits until the system is up; CannotBoot when it does not come up."""
        deadline = time.monotonic() + timeout
        while self.init_pid is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise CannotBoot("systemd-nspawn did not start the container:\n" + self.console_tail())
            self._find_init()
            time.sleep(0.1)
        assert not self.bounding >> 25 & 1, "the container holds CAP_SYS_TIME"
        state = ""
        while time.monotonic() < deadline:
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                         timeout=max(1, deadline - time.monotonic()))
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                return state
            time.sleep(0.5)
        raise CannotBoot(f"the container's system did not come up ({state!r}):\n" + self.console_tail())

    def _find_init(self):
        """The container's init: the child of nspawn that is process 1 of a pid
        namespace of its own (nspawn's short-lived helper children are not)."""
        try:
            children = []
            for path in glob.glob(f"/proc/{self.proc.pid}/task/*/children"):
                with open(path) as f:
                    children += f.read().split()
            for pid in children:
                with open(f"/proc/{pid}/status") as f:
                    status = f.read()
                nspid = re.search(r"^NSpid:\s*(.*)$", status, re.M).group(1).split()
                if nspid[-1] == "1" and len(nspid) > 1:
                    self.bounding = int(re.search(r"^CapBnd:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
                    self.init_pid = int(pid)
                    return
        except (FileNotFoundError, ProcessLookupError):
            pass

    def console_tail(self):
        with open(self.console, errors="replace") as f:
            return "\n".join(f.read().splitlines()[-15:])

    def path(self, inside):
        """A path inside the container, as this process reaches it."""
        return f"/proc/{self.init_pid}/root{inside}"

    def run(self, argv, check=True, timeout=60, user=None, input=None):
        """A command in the container's namespaces and root, with the container's own
        bounding set and a plain environment; as user when given."""
        if user is not None:
            argv = ["runuser", "-u", user, "--", "env", f"XDG_RUNTIME_DIR=/run/user/{self.uid(user)}"] + argv
        full = (["setpriv", "--bounding-set=-all," + _cap_list(self.bounding), "--inh-caps=-all", "--",
                 "nsenter", "-t", str(self.init_pid), "-a", "-r", "-w", "--",
                 "env", "-i", f"PATH={PATH}", "LANG=C.UTF-8", "HOME=/root", "TERM=dumb",
                 "DEBIAN_FRONTEND=noninteractive"] + argv)
        try:
            r = subprocess.run(full, capture_output=True, text=True, timeout=timeout, input=input,
                               stdin=None if input is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            r = subprocess.CompletedProcess(full, 124, e.stdout or "", e.stderr or "")
            r.stdout = r.stdout.decode() if isinstance(r.stdout, bytes) else r.stdout
            r.stderr = r.stderr.decode() if isinstance(r.stderr, bytes) else r.stderr
        if check:
            assert r.returncode == 0, f"{argv}: exit {r.returncode}\n{r.stdout}{r.stderr}"
        return r

    def uid(self, user):
        with open(self.path("/etc/passwd")) as f:
            for line in f:
                fields = line.split(":")
                if fields[0] == user:
                    return int(fields[2])
        raise KeyError(user)

    def show(self, unit, *props, user=None):
        """Properties of a unit of the system's (or user's) manager."""
        scope = ["--user"] if user else []
        r = self.run(["systemctl"] + scope + ["show", unit] + [f"--property={p}" for p in props], user=user)
        return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)

    def close(self):
        """Powers the container off (nspawn passes SIGTERM on as a shutdown), kills
        its init if it will not go, and removes the overlay's files."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                if self.init_pid is not None:
                    try:
                        os.kill(self.init_pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


# What a package run changes for reasons of its own: the package database's
# records (not its per-package files), logs, caches, the service manager's own
# state (not the records of units the packages enabled), run-time and home
# directories.
SNAPSHOT_SKIP = ("/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/var/log", "/var/cache", "/home", "/root",
                 "/var/lib/dpkg/status", "/var/lib/dpkg/status-old", "/var/lib/dpkg/available",
                 "/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/triggers",
                 "/var/lib/dpkg/updates", "/var/lib/systemd/catalog", "/var/lib/systemd/timers",
                 "/var/lib/systemd/random-seed", "/var/lib/systemd/linger", "/var/lib/systemd/coredump",
                 "/var/lib/systemd/pstore")


def snapshot(container):
    """Every file of the container outside SNAPSHOT_SKIP: type, mode, owner and
    contents (a digest) or link target."""
    top = container.path("")
    result = {}
    for dirpath, dirnames, filenames in os.walk(top + "/"):
        inside = dirpath[len(top):].rstrip("/") or "/"
        dirnames[:] = [d for d in dirnames
                       if os.path.join(inside, d) not in SNAPSHOT_SKIP]
        for name in dirnames + filenames:
            if os.path.join(inside, name) in SNAPSHOT_SKIP:
                continue
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
            if stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(path),)
            elif stat.S_ISREG(st.st_mode):
                digest = hashlib.sha256()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
                entry += (digest.hexdigest(),)
            result[os.path.join(inside, name)] = entry
    return result
