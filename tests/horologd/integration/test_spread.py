"""Scenario: twenty hosts whose clocks lie up to 500 ms apart agree within
10 ms a quarter of a minute after one round, not a quarter of an hour:
each correction runs the clock fast or slow through the kernel's tick and
frequency, and ends as exactly the amount ordered."""

import helpers_roles as H
from helpers_roles import no_sanitizer_reports  # noqa: F401

import spread as S

SEED = 20


def test_twenty_clocks_agree_within_10_ms_15_s_after_a_round(lab):
    print(f"seed {SEED}")
    hosts, procs = S.start(lab, SEED)
    S.scatter(hosts, SEED)
    assert S.spread(S.actual(hosts)) > 500
    before = S.actual(hosts)
    first_event = {h.name: len(H.vclock.events(h)) for h in hosts}
    samples = S.one_round(hosts, 15)
    t, act, head = samples[-1]
    assert S.spread(act) < 10, (t, act)
    assert S.settled(hosts)
    # While slewed by up to half a second, no clock ran more than a twelfth
    # fast or slow, so none ever went back.
    for i, h in enumerate(hosts):
        for (ta, a, _), (tb, b, _) in zip(samples, samples[1:]):
            assert abs(b[i] - a[i]) <= 83.4 * (tb - ta) + 1.0, (h.name, ta, a[i], tb, b[i])
    # Every slave's clock was moved by its order through one frequency slew,
    # and by what the slews recorded, to the microsecond.
    for i, h in enumerate(hosts[1:], start=1):
        new = H.vclock.events(h)[first_event[h.name]:]
        slews = [e for e in new if e[0] == "frequency"]
        assert len(slews) == 1, (h.name, new)
        moved = act[i] - before[i]
        assert abs(sum(e[1] for e in new) - moved) < 0.01, (h.name, new, moved)
        assert slews[0][3] - slews[0][2] <= max(1.0, abs(slews[0][1]) / 83.333) + 0.1, (h.name, slews)
    for p in procs:
        assert p.poll() is None
