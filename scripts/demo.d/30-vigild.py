"""vigild at work: two lab hosts with rpcbind and vigild; a test lock manager on
alpha asks alpha's vigild to watch beta; beta simulates a crash; beta's vigild
notifies alpha, and alpha's vigild calls its lock manager back. Then alpha
refuses a burst of calls from beta and logs them in two lines."""

import sys

import lab

sys.path.insert(0, lab.source_path("tests/vigild/integration"))
from vigilab import (FLOOD, PRIV, events, nsm, registered, sm_files, start_lockmgr, start_rpcbind,  # noqa: E402
                     start_vigild, wait_until)


def check(ok, what):
    if not ok:
        print(f"demo: FAILED: {what}")
        sys.exit(1)


def show_log(name, proc, words, since=None):
    lines = proc.stderr_text().splitlines()
    if since:
        lines = lines[next((i for i, line in enumerate(lines) if since in line), 0):]
    for line in lines:
        if any(w in line for w in words):
            print(f"  {name}: {line}")


def main():
    with lab.Lab() as L:
        net = L.net("a", "192.0.2.0/24")
        alpha = L.host("alpha", {net: "192.0.2.10"})
        beta = L.host("beta", {net: "192.0.2.20"})
        daemons = {}
        for h in (alpha, beta):
            start_rpcbind(h)
            daemons[h.name] = start_vigild(h, debug=True)
        print("alpha (192.0.2.10) and beta (192.0.2.20) each run rpcbind and vigild -F -d.")
        print("$ rpcinfo -p   (on alpha)")
        for line in alpha.run(["rpcinfo", "-p", "127.0.0.1"]).stdout.rstrip().splitlines():
            print(f"    {line}")

        print("\nA test lock manager on alpha (program 100021) asks alpha's vigild to watch beta:")
        lm = start_lockmgr(alpha, "--monitor", "192.0.2.20", "--priv", PRIV)
        wait_until(lambda: events(lm, "monitor"), what="SM_MON answer")
        m = events(lm, "monitor")[0]
        print(f"  SM_MON 192.0.2.20 -> {'STAT_SUCC' if m['res_stat'] == 0 else 'STAT_FAIL'}, alpha's state {m['state']}")
        print(f"  alpha:/var/lib/nfs/sm now holds {sm_files(alpha)}")
        check(m["res_stat"] == 0 and sm_files(alpha) == ["192.0.2.20"], "SM_MON on alpha")

        print("\nbeta's side holds a lock of alpha, so beta's vigild watches alpha:")
        r = nsm(beta, "mon", "192.0.2.10", "beta", 100021, 1, 16, PRIV)
        print(f"  SM_MON 192.0.2.10 on beta -> state {r['state']}; beta:/var/lib/nfs/sm holds {sm_files(beta)}")
        check(r.get("res_stat") == 0, "SM_MON on beta")

        print("\nbeta simulates a crash (SM_SIMU_CRASH):")
        check(nsm(beta, "crash").get("accept") == "SUCCESS", "SM_SIMU_CRASH answered")
        wait_until(lambda: events(lm, "callback"), timeout=20, what="callback on alpha")
        wait_until(lambda: sm_files(beta, "sm.bak") == [], timeout=20, what="beta's notification acknowledged")
        show_log("beta ", daemons["beta"], ["SIMULATING", "New state", "Notification of", "Unlinked"], since="SIMULATING")
        show_log("alpha", daemons["alpha"], ["Received SM_NOTIFY", "Callback to"])
        c = events(lm, "callback")[0]
        print(f"\nalpha's lock manager was called back: program {c['prog']} version {c['vers']} "
              f"procedure {c['proc']} from {c['from']}")
        print(f"  host {c['mon_name']} reports state {c['state']}, private bytes {c['priv']}")
        check(c["mon_name"] == "192.0.2.20" and c["state"] == 3 and c["priv"] == PRIV, "callback contents")

        print("\nalpha's /etc/hosts.deny now says \"vigild: ALL\"; beta sends 300 SM_NULL calls in a second:")
        with open(alpha.path("/etc/hosts.deny"), "w") as f:
            f.write("vigild: ALL\n")
        port = next(int(r[3]) for r in registered(alpha) if r[2] == "udp")
        r = beta.run([sys.executable, FLOOD, "192.0.2.10", port, 300, 1], timeout=60)
        check(r.returncode == 0 and '"denied": 300' in r.stdout, "300 refused calls answered AUTH_FAILED")
        rec = alpha.syslog.wait_for(r"^\d+ more refused calls from 192\.0\.2\.20$", timeout=15)
        for t in alpha.syslog.texts():
            if "192.0.2.20" in t and ("connect from" in t or "more refused" in t):
                print(f"  alpha's system log: {t}")
        check(rec.text == "299 more refused calls from 192.0.2.20", "one line and a count for 300 refusals")
        print("demo: vigild OK")


if __name__ == "__main__":
    main()
