"""horologd at work: four lab hosts with clocks scattered over +-500 ms, one of
them on a second net behind a relay host, all started with horologd -M. The
first becomes master, the others follow it (the relay as submaster of the
second net); rounds forced with `horologc test` bring every clock onto the
network's time. Then the clocks are scattered again and one round is watched
for a minute, drawn as a picture (matplotlib PNG). Then a date change through
horologc."""

import os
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


PICTURE = lab.build_path("demo/horologd-round.png")
SCATTER_MS = {"beta": 433, "relay": -347, "far": 221}
BAND_MS = 10


def where(h):
    """Where the host's clock is heading: now plus the adjtime slew still to come, in ms (a
    frequency slew in progress is not known until it ends)."""
    return vclock.offset_ms(h) + vclock.pending_adjust_us(h) / 1000.0


def settled(hosts):
    """1 when no clock is being slewed through the kernel's tick."""
    return all(vclock.frequency_slew(h) is None for h in hosts)


def slew_left_ms(events, mono):
    """What the frequency slews among events had still to move the clock at monotonic time mono."""
    left = 0.0
    for kind, amount, start, end in events:
        if kind == "frequency" and start <= mono < end:
            left += amount * (end - mono) / (end - start)
    return left


def watch_round(hosts, master, seconds=60, every=0.2):
    """Forces a round and samples every host's clock for `seconds`: returns the times since the
    round and, per host, the offsets and the positions each was heading for (offset plus the
    slew still to come), in ms."""
    r = master.run([HOROLOGC, "test"], timeout=30)
    check(r.returncode == 0, "horologc test")
    t0 = time.monotonic()
    times, monos = [], []
    offsets = {h.name: [] for h in hosts}
    pending = {h.name: [] for h in hosts}
    while time.monotonic() - t0 < seconds:
        mono = time.monotonic()
        for h in hosts:
            offsets[h.name].append(vclock.offset_ms(h))
            pending[h.name].append(vclock.pending_adjust_us(h) / 1000.0)
        times.append(mono - t0)
        monos.append(mono)
        time.sleep(max(0.0, every - (time.monotonic() - mono)))
    heading = {}
    for h in hosts:
        ev = vclock.events(h)
        heading[h.name] = [o + p + slew_left_ms(ev, m)
                           for o, p, m in zip(offsets[h.name], pending[h.name], monos)]
    return times, offsets, heading


def draw(times, offsets, heading, path):
    """One line per host: its clock (solid) and where it was heading (dashed), in ms from where
    the clocks ended up, against the time since the round; the 10 ms band shaded. The lower
    panel shows the band itself, close up."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ref = sum(v[-1] for v in offsets.values()) / len(offsets)
    fig, (full, close) = plt.subplots(2, 1, sharex=True, figsize=(9, 7), dpi=100,
                                      gridspec_kw={"height_ratios": [3, 2]})
    for ax in (full, close):
        ax.axhspan(-BAND_MS / 2, BAND_MS / 2, color="tab:green", alpha=0.15,
                   label=f"{BAND_MS} ms band" if ax is full else None)
        for i, name in enumerate(offsets):
            colour = f"C{i}"
            ax.plot(times, [v - ref for v in offsets[name]], color=colour,
                    label=f"{name}: clock" if ax is full else None)
            ax.plot(times, [v - ref for v in heading[name]], color=colour, linestyle="--", linewidth=1,
                    label=f"{name}: heading for" if ax is full else None)
        ax.set_ylabel("offset, ms")
        ax.grid(True, alpha=0.3)
    close.set_ylim(-3 * BAND_MS, 3 * BAND_MS)
    close.set_xlabel("seconds since the round")
    close.set_xlim(0, times[-1])
    full.set_title("horologd: one round, each correction slewed through the clock's tick")
    full.legend(fontsize=8, ncol=2, loc="upper right")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def spread_at(times, offsets, seconds):
    """The actual spread of the clocks at the first sample at or after `seconds`."""
    i = next((k for k, t in enumerate(times) if t >= seconds), len(times) - 1)
    values = [v[i] for v in offsets.values()]
    return max(values) - min(values)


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
            if spread < 10 and settled(hosts) and all(role(h) != "no role yet" for h in hosts):
                agreed = True
                break
            horologc(alpha, "test")
        check(agreed, "the clocks did not agree")
        print(f"  all four clocks agree within 10 ms (spread {spread:.1f} ms)")
        check(all(p.poll() is None for p in procs), "a daemon stopped")

        print("\nThe clocks scattered again (" + ", ".join(f"{n} {ms:+d} ms" for n, ms in SCATTER_MS.items())
              + ") and one round watched for a minute:")
        base = vclock.offset_ms(alpha)
        for h in hosts:
            if h.name in SCATTER_MS:
                vclock.set_offset_ms(h, base + SCATTER_MS[h.name])
        times, offsets, heading = watch_round(hosts, alpha)
        draw(times, offsets, heading, PICTURE)
        print(f"  picture: {PICTURE}")
        late = {s: spread_at(times, offsets, s) for s in (5, 15, 60)}
        print(f"  the clocks themselves are {late[5]:.1f} ms apart 5 s after the round, "
              f"{late[15]:.1f} ms after 15 s and {late[60]:.1f} ms after 60 s")
        print("  (each correction runs the clock up to 1/12 fast or slow through the kernel's tick:")
        print("  half a second is slewed in 6 s, and no clock ever goes back)")
        check(late[60] < 10, "the clocks agree a minute after the round")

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
