"""Clock measurement with ICMP Timestamp requests, run through the daemon's
own measure module (horologd-measure) on a lab host."""

from conftest import HOST_DOWN, MEASURE_GOOD, clock_host, measure


def test_a_clock_250_ms_ahead_measures_250(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"}, clock_ms=0)
    clock_host(lab, "beta", {net: "192.0.2.11"}, clock_ms=250)
    result, delta, _ = measure(alpha, "192.0.2.11", "beta")
    assert result == MEASURE_GOOD
    assert abs(delta - 250) <= 2
    # And the other way round, from a host that is ahead.
    gamma = clock_host(lab, "gamma", {net: "192.0.2.12"}, clock_ms=1250)
    result, delta, _ = measure(gamma, "192.0.2.11", "beta")
    assert result == MEASURE_GOOD
    assert abs(delta + 1000) <= 2


def test_a_silent_address_is_down_after_the_overall_wait(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    result, delta, took = measure(alpha, "192.0.2.99", "ghost")
    assert result == HOST_DOWN
    assert delta == HOST_DOWN
    assert took >= 2.9
    rec = alpha.syslog.wait_for(r"^measure: ghost did not respond$")
    assert rec.ident == "horologd"  # the daemon's own log identity
    assert rec.severity == 3  # error
