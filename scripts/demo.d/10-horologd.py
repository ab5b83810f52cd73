"""horologd at work: four lab hosts with clocks scattered over +-500 ms, one of
them on a second net behind a relay host, all started with horologd -M. The
first becomes master, the others follow it (the relay as submaster of the
second net); rounds forced with `horologc test` bring every clock onto the
network's time. Then a date change through horologc."""

import re
import sys
import time

import lab
import vclock

HOROLOGD = lab.build_path("bin/horologd")
HOROLOGC = lab.build_path("bin/horologc")
ROLE_RE = re.compile(r"^(This machine is master|slave to \S+|submaster to \S+)$")


def check(ok, what):
    if not ok:
        print(f"demo: FAILED: {what}")
        sys.exit(1)


def role(h):
    """The last role the host's daemon logged."""
    found = "no role yet"
    for text in h.syslog.texts():
        m = ROLE_RE.match(text)
        if m:
            found = "master" if m.group(1).startswith("This") else m.group(1)
    return found


def where(h):
    """Where the host's clock is heading: now plus the slew still to come, in ms."""
    return vclock.offset_ms(h) + vclock.pending_adjust_us(h) / 1000.0


def report(hosts, master):
    base = where(master)
    for h in hosts:
        now = vclock.offset_ms(h) - vclock.offset_ms(master)
        print(f"    {h.name:<6} {role(h):<20} offset {now:+9.1f} ms, "
              f"heading for {where(h) - base:+7.1f} ms")
    spread = max(where(h) for h in hosts) - min(where(h) for h in hosts)
    return spread


def horologc(h, *args):
    r = h.run([HOROLOGC, *args], timeout=30)
    out = (r.stdout + r.stderr).strip()
    print(f"  {h.name}$ horologc {' '.join(args)}" + (f"\n    {out}" if out else ""))
    return r


def main():
    with lab.Lab() as L:
        a = L.net("a", "192.0.2.0/24")
        b = L.net("b", "198.51.100.0/24")
        alpha = L.host("alpha", {a: "192.0.2.10"}, clock_ms=120)
        beta = L.host("beta", {a: "192.0.2.11"}, clock_ms=-480)
        relay = L.host("relay", {a: "192.0.2.20", b: "198.51.100.20"}, clock_ms=350)
        far = L.host("far", {b: "198.51.100.30"}, clock_ms=-260)
        hosts = [alpha, beta, relay, far]
        print("Clocks before: " + ", ".join(f"{h.name} {vclock.offset_ms(h):+.0f} ms" for h in hosts))

        print("\nStarting horologd -M on alpha; once it is master, on beta and the relay;")
        print("once the relay masters the second net, on far.")
        procs = [alpha.spawn([HOROLOGD, "-M", "-d"])]
        alpha.syslog.wait_for(r"^This machine is master$", timeout=20)
        for h in (beta, relay):
            procs.append(h.spawn([HOROLOGD, "-M", "-d"]))
        relay.syslog.wait_for(r"^submaster to alpha$", timeout=30)
        procs.append(far.spawn([HOROLOGD, "-M", "-d"]))

        print("\nRoles and clocks (offset from the master now, and where each is slewing to):")
        agreed = False
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            time.sleep(4)
            print(f"  t={time.strftime('%H:%M:%S')}")
            spread = report(hosts, alpha)
            if spread < 10 and all(role(h) != "no role yet" for h in hosts):
                agreed = True
                break
            horologc(alpha, "test")
        check(agreed, "the clocks did not agree")
        print(f"  all four clocks agree within 10 ms (spread {spread:.1f} ms)")
        check(all(p.poll() is None for p in procs), "a daemon stopped")

        print("  (clocks slew at 0.5 ms per second, as adjtime does: the offsets shrink slowly)")

        print("\nA date change of +30 s asked at beta (a slave, so +30 s on beta's clock): beta")
        print("forwards it to the master, which steps its clock and sets every slave's clock.")
        before = {h.name: vclock.offset_ms(h) for h in hosts}
        r = horologc(beta, "date", "+30")
        check(r.returncode == 0, "horologc date +30")
        alpha.syslog.wait_for(r"^date changed by beta from ", timeout=15)
        time.sleep(3)
        for h in hosts:
            moved = vclock.offset_ms(h) - before[h.name]
            print(f"    {h.name:<6} moved {moved / 1000:+.3f} s")
            check(29 < moved / 1000 < 31, f"{h.name} moved by about 30 s")
        spread = report(hosts, alpha)
        check(spread < 10, "the clocks agree after the date change")
        r = horologc(far, "msite")
        check(r.returncode == 0 and r.stdout.strip() == "relay", "msite at far")
        print("demo: horologd OK")


if __name__ == "__main__":
    main()
