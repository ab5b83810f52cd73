"""Isolated test hosts for the daemons' integration tests.

A lab host is a pid, network, UTS and mount namespace of its own: its own host
name, interfaces on the lab's bridges (or loopback only), private /run, /tmp,
/var/log and /var/lib/nfs, private copies of /etc/services, /etc/hosts,
/etc/hosts.allow, /etc/hosts.deny, /etc/networks and (where it is a plain
file) /etc/resolv.conf, and a receiver at its
/dev/log that keeps every system-log line the host's programs write. A host
made with root_overlay=True has an overlay on the machine's root as its own
root instead, whose changes live in memory of the host's own: there even
installing and purging packages leaves the machine's files untouched. Bridges
live in a namespace of the lab's own, so no traffic reaches the machine's
network. Ending a host ends its pid namespace and with it every process it ran,
daemons that detached included; ending the lab removes every namespace, mount
and file it made.
"""

import ctypes
import ipaddress
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWED_NETS = [ipaddress.ip_network(n) for n in ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24")]
PR_SET_PDEATHSIG = 1


def build_path(rel):
    """Path of a built file: LAB_BUILD is the build directory under test."""
    build = os.environ.get("LAB_BUILD") or os.path.join(os.path.dirname(os.path.dirname(HERE)), "build-san")
    return os.path.join(build, rel)


def source_path(rel):
    """Path of a file of the source tree."""
    src = os.environ.get("LAB_SOURCE") or os.path.dirname(os.path.dirname(HERE))
    return os.path.join(src, rel)


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # A lab process must not outlive the test that made it, even one killed outright.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _sh(argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def _ns_pid(pid):
    """The pid of a process as its own pid namespace numbers it."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except OSError:
        pass
    return None


@dataclass
class LogRecord:
    facility: int
    severity: int
    ident: str
    pid: int | None
    text: str
    raw: str


_LOG_RE = re.compile(r"^<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*?)(?:\[(\d+)\])?: (.*)$", re.S)


def parse_log_line(raw):
    """Reads one datagram of the system-log protocol as the C library writes it."""
    m = _LOG_RE.match(raw)
    if not m:
        return LogRecord(-1, -1, "", None, raw.rstrip("\n"), raw)
    pri = int(m.group(1))
    pid = int(m.group(3)) if m.group(3) else None
    return LogRecord(pri >> 3, pri & 7, m.group(2), pid, m.group(4).rstrip("\n"), raw)


class SyslogReceiver:
    """Collects what a host's programs write to its /dev/log."""

    def __init__(self, path):
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(path)
        os.chmod(path, 0o666)
        self._sock.settimeout(0.1)
        self._records = []
        self._lock = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            rec = parse_log_line(data.decode("utf-8", "replace"))
            with self._lock:
                self._records.append(rec)
                self._lock.notify_all()

    def records(self):
        with self._lock:
            return list(self._records)

    def texts(self):
        return [r.text for r in self.records()]

    def clear(self):
        with self._lock:
            self._records.clear()

    def wait_for(self, pattern, timeout=10):
        """First record whose text matches pattern (re.search); fails the test on time-out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for r in self._records:
                    if rx.search(r.text):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    lines = "\n".join(r.raw for r in self._records)
                    raise AssertionError(f"no log line matching {pattern!r} within {timeout}s; log was:\n{lines}")
                self._lock.wait(min(left, 0.2))

    def close(self):
        self._stop = True
        self._thread.join(2)
        self._sock.close()


class Proc:
    """A program running inside a lab host; its output goes to files."""

    def __init__(self, host, argv, popen, out_path, err_path):
        self.host = host
        self.argv = argv
        self._popen = popen
        self._out = out_path
        self._err = err_path
        self._inner = None

    @property
    def pid(self):
        """The program's pid as seen from outside the host."""
        if self._inner is None:
            deadline = time.monotonic() + 5
            while self._inner is None and time.monotonic() < deadline:
                kids = _children(self._popen.pid)
                if kids:
                    self._inner = kids[0]
                elif self._popen.poll() is not None:
                    return None
                else:
                    time.sleep(0.01)
        return self._inner

    @property
    def ns_pid(self):
        """The program's pid inside the host's pid namespace."""
        pid = self.pid
        return _ns_pid(pid) if pid else None

    @property
    def returncode(self):
        return self._popen.returncode

    def poll(self):
        return self._popen.poll()

    def wait(self, timeout=None):
        return self._popen.wait(timeout)

    def signal(self, signum):
        pid = self.pid
        if pid and self._popen.poll() is None:
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass

    def terminate(self):
        self.signal(signal.SIGTERM)

    def kill(self):
        self.signal(signal.SIGKILL)

    def stdout_text(self):
        with open(self._out, errors="replace") as f:
            return f.read()

    def stderr_text(self):
        with open(self._err, errors="replace") as f:
            return f.read()


class Net:
    """A bridge in the lab's switch namespace, with a documentation-range prefix."""

    def __init__(self, lab, name, prefix, bridge):
        self.lab = lab
        self.name = name
        self.prefix = prefix
        self.bridge = bridge

    def __repr__(self):
        return f"Net({self.name}, {self.prefix})"


class Host:
    """One lab host; see the module's description."""

    def __init__(self, lab, name, nets, clock_ms, root_overlay=False):
        self.lab = lab
        self.root_overlay = root_overlay
        self.name = name
        self.addrs = {}
        self.dir = os.path.join(lab.dir, name)
        self.clock_ms = clock_ms
        self._procs = []
        self._prepared = False
        d = self.dir
        for sub in ("etc", "run", "tmp", "log", "nfs", "dev", "varlib/upper", "varlib/work", "out"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.chmod(os.path.join(d, "tmp"), 0o1777)
        with open("/etc/services") as f:
            services = f.read()
        if not services.endswith("\n"):
            services += "\n"
        self._write("etc/services", services + "horologd\t525/udp\n")
        shutil.copyfile("/etc/networks", os.path.join(d, "etc/networks"))
        if os.path.isfile("/etc/resolv.conf"):
            shutil.copyfile("/etc/resolv.conf", os.path.join(d, "etc/resolv.conf"))
        for f in ("hosts", "hosts.allow", "hosts.deny"):
            self._write(f"etc/{f}", "")
        self.syslog = SyslogReceiver(os.path.join(d, "devlog"))

        expose = sorted({os.path.realpath(p) for p in (build_path("."), source_path("."))})
        init_env = dict(os.environ, LAB_EXPOSE=":".join(expose))
        init_env.pop("LAB_ROOT_OVERLAY", None)
        if root_overlay:
            init_env["LAB_ROOT_OVERLAY"] = "1"
        self._holder = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--net", "--uts", "--mount",
             "--propagation", "private", "/bin/sh", os.path.join(HERE, "hostinit.sh"), d, name],
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(d, "out/init.out"), "w"),
            stderr=subprocess.STDOUT, env=init_env, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        ready = os.path.join(d, "run/.lab-ready")
        while not os.path.exists(ready):
            if self._holder.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(d, "out/init.out")) as f:
                    raise RuntimeError(f"lab host {name} did not start: {f.read()}")
            time.sleep(0.02)
        self.init_pid = _children(self._holder.pid)[0]

        for i, (net, addr) in enumerate(nets.items()):
            self._attach(i, net, addr)

    def _write(self, rel, text):
        with open(os.path.join(self.dir, rel), "w") as f:
            f.write(text)

    def _attach(self, index, net, addr):
        ip = ipaddress.ip_address(addr)
        if ip not in net.prefix:
            raise ValueError(f"{addr} is not on {net}")
        outer = f"v{self.lab.host_count}x{index}"
        self.lab.switch_run(["ip", "link", "add", outer, "type", "veth", "peer", "name", f"{outer}p"])
        self.lab.switch_run(["ip", "link", "set", f"{outer}p", "netns", str(self.init_pid)])
        self.lab.switch_run(["ip", "link", "set", outer, "master", net.bridge, "up"])
        dev = f"eth{index}"
        for cmd in (["ip", "link", "set", f"{outer}p", "name", dev],
                    ["ip", "addr", "add", f"{addr}/{net.prefix.prefixlen}", "broadcast",
                     str(net.prefix.broadcast_address), "dev", dev],
                    ["ip", "link", "set", dev, "up"]):
            r = self.run(cmd, raw=True)
            if r.returncode != 0:
                raise RuntimeError(f"{' '.join(cmd)} on {self.name}: {r.stderr}")
        self.addrs[net] = addr

    def _prepare_clock(self):
        if self.clock_ms is not None and not self._prepared:
            import vclock
            vclock.prepare(self, self.clock_ms)
        self._prepared = True

    def path(self, inside):
        """The real path of a host's private file or directory, given its path inside the host."""
        inside = os.path.normpath(inside)
        private = (("/run", "run"), ("/tmp", "tmp"))
        if not self.root_overlay:
            private = (("/var/lib/nfs", "nfs"), ("/var/log", "log")) + private
        for prefix, sub in private:
            if inside == prefix or inside.startswith(prefix + "/"):
                return os.path.join(self.dir, sub, inside[len(prefix):].lstrip("/"))
        if self.root_overlay and inside.startswith("/") and inside != "/dev/log":
            # Every other file of an overlay host is its own, reached through its root.
            return f"/proc/{self.init_pid}/root{inside}"
        if inside in ("/etc/services", "/etc/hosts", "/etc/hosts.allow", "/etc/hosts.deny", "/etc/networks",
                      "/etc/resolv.conf"):
            return os.path.join(self.dir, "etc", os.path.basename(inside))
        if inside == "/dev/log":
            return os.path.join(self.dir, "devlog")
        raise ValueError(f"{inside} is not private to a lab host")

    def _command(self, argv, env, user, raw):
        argv = [str(a) for a in argv]
        env = dict(os.environ if env is None else env)
        if user is not None:
            uid, gid = (user, user) if isinstance(user, int) else user
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + argv
        if self.clock_ms is not None and not raw:
            self._prepare_clock()
            import vclock
            argv, env = vclock.wrap(self, argv, env)
        ns = ["nsenter", f"--target={self.init_pid}", "--pid", "--net", "--uts", "--mount", "--wd=/"]
        if self.root_overlay:
            # "--wd=/" would be the machine's root, opened before the host's is
            # entered: take the host's own root and working directory (its "/").
            ns[-1:] = ["--root", "--wd"]
        return ns + ["--"] + argv, env

    def run(self, argv, timeout=30, env=None, input=None, user=None, raw=False):
        """Runs a program inside the host and waits for it; output is captured as text."""
        cmd, env = self._command(argv, env, user, raw)
        return subprocess.run(cmd, env=env, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=timeout, stdin=None if input is not None else subprocess.DEVNULL,
                              preexec_fn=_die_with_parent)

    def spawn(self, argv, env=None, user=None, raw=False, stdin=None):
        """Starts a program inside the host and returns at once."""
        cmd, env = self._command(argv, env, user, raw)
        n = len(self._procs)
        base = os.path.basename(str(argv[0]))
        out = os.path.join(self.dir, "out", f"{n}-{base}.out")
        err = os.path.join(self.dir, "out", f"{n}-{base}.err")
        popen = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL if stdin is None else stdin,
                                 stdout=open(out, "w"), stderr=open(err, "w"), preexec_fn=_die_with_parent)
        proc = Proc(self, argv, popen, out, err)
        self._procs.append(proc)
        return proc

    def pids(self, name):
        """Pids (inside the host) of the live processes with this command name."""
        r = self.run(["sh", "-c", "for p in /proc/[0-9]*; do "
                      "s=$(cat $p/stat 2>/dev/null) || continue; echo \"$s\"; done"], raw=True)
        found = []
        for line in r.stdout.splitlines():
            m = re.match(r"^(\d+) \((.*)\) (\S)", line)
            if m and m.group(2) == name[:15] and m.group(3) != "Z":
                found.append(int(m.group(1)))
        return found

    def signal(self, ns_pid, signum):
        """Sends a signal to a process of this host, named by its pid inside the host."""
        return self.run(["kill", f"-{int(signum)}", str(ns_pid)], raw=True).returncode == 0

    def set_hosts(self, entries):
        text = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" + entries
        if self.root_overlay:
            with open(self.path("/etc/hosts"), "w") as f:
                f.write(text)
        else:
            self._write("etc/hosts", text)

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
        if self._holder.poll() is None:
            try:
                os.kill(self.init_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._holder.kill()
        self._holder.wait(10)
        for p in self._procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.syslog.close()


class Lab:
    """A set of lab hosts on lab bridges; a context manager that tears everything down."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="lab-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.nets = []
        self.hosts = []
        self.host_count = 0
        self._switch = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _switch_pid(self):
        if self._switch is None:
            self._switch = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                            stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
            # Wait until the sleeper runs in its namespace.
            deadline = time.monotonic() + 5
            while os.readlink(f"/proc/{self._switch.pid}/exe").endswith("unshare"):
                if time.monotonic() > deadline:
                    raise RuntimeError("lab switch did not start")
                time.sleep(0.01)
        return self._switch.pid

    def switch_run(self, argv):
        return _sh(["nsenter", f"--target={self._switch_pid()}", "--net", "--"] + argv)

    def net(self, name, prefix):
        """A new bridge for the given documentation prefix."""
        prefix = ipaddress.ip_network(prefix)
        if not any(prefix.subnet_of(a) for a in ALLOWED_NETS):
            raise ValueError(f"{prefix}: lab nets use the documentation ranges only")
        bridge = f"br{len(self.nets)}"
        self.switch_run(["ip", "link", "add", bridge, "type", "bridge"])
        self.switch_run(["ip", "link", "set", bridge, "up"])
        n = Net(self, name, prefix, bridge)
        self.nets.append(n)
        return n

    def host(self, name, nets=None, clock_ms=None, root_overlay=False):
        """A new host named name, with an interface on each given net at the given address.
        With root_overlay its root is a private overlay on the machine's (see the module)."""
        h = Host(self, name, dict(nets or {}), clock_ms, root_overlay)
        self.host_count += 1
        self.hosts.append(h)
        self._write_hosts()
        if clock_ms is not None:
            h._prepare_clock()
        return h

    def _write_hosts(self):
        entries = ""
        for h in self.hosts:
            addrs = list(h.addrs.values())
            for i, a in enumerate(addrs):
                names = h.name if i == 0 else f"{h.name}-{i}"
                entries += f"{a}\t{names}\n"
        for h in self.hosts:
            own = "" if h.addrs else f"127.0.1.1\t{h.name}\n"
            h.set_hosts(own + entries)

    def close(self):
        for h in reversed(self.hosts):
            try:
                h.close()
            except Exception:  # keep tearing down the rest
                pass
        self.hosts = []
        if self._switch is not None and self._switch.poll() is None:
            self._switch.kill()
            self._switch.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)
