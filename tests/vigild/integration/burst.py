"""Many lock-manager clients at once, over UDP, one call at a time each:
client i first monitors the i-th given host, then monitors a new host of its
own (10.(70+i).x.y) at every step and unmonitors the one of the step before.
It prints one JSON line when it sends a call and one when the answer comes:
{"host", "op", "event": "sent" | "answered", "res"}. A thread stops at its
first call without an answer (the daemon is gone) or at the end of the given
time.

  burst.py SECONDS HOST...
"""

import json
import sys
import threading
import time

import nsmrpc as R

PRIV = bytes(range(16))
lock = threading.Lock()


def say(**event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def call(port, op, host):
    """One call; False when no answer came."""
    if op == "mon":
        proc, args = R.SM_MON, R.pack_mon(host, "127.0.0.1", R.NLM_PROG, 1, 16, PRIV)
    else:
        proc, args = R.SM_UNMON, R.pack_mon_id(host, "127.0.0.1", R.NLM_PROG, 1, 16)
    say(host=host, op=op, event="sent")
    try:
        r = R.rpc_call("127.0.0.1", port, R.SM_PROG, R.SM_VERS, proc, args, timeout=3.0, tries=1)
    except (TimeoutError, OSError):
        return False
    body = r.get("body")
    say(host=host, op=op, event="answered", res=body.int() if op == "mon" and body else None)
    return True


def client(port, index, host, deadline):
    if not call(port, "mon", host):
        return
    step = 0
    while time.monotonic() < deadline:
        mine = f"10.{70 + index}.{step // 250}.{step % 250 + 1}"
        if not call(port, "mon", mine):
            return
        if step and not call(port, "unmon", f"10.{70 + index}.{(step - 1) // 250}.{(step - 1) % 250 + 1}"):
            return
        step += 1


def main():
    seconds, hosts = float(sys.argv[1]), sys.argv[2:]
    port = R.getport("127.0.0.1", R.SM_PROG, R.SM_VERS, 17)
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(port, i, h, deadline)) for i, h in enumerate(hosts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
