"""Start-up of horologd: every error the command line and the host's
configuration can cause, with its message and exit status, and the starts
that go through."""

import os
import re
import time

import lab as lablib
import pytest
import vclock

from conftest import (TRACE, add_network, clock_host, remove_service, run_horologd, spawn_horologd, trace_text,
                      wait_for, wait_for_trace)

USAGE = "horologd: [-dtM] [-i net|-n net] [-F host1 host2 ...]\n"


@pytest.fixture
def alpha(lab):
    net = lab.net("a", "192.0.2.0/24")
    return clock_host(lab, "alpha", {net: "192.0.2.10"})


@pytest.mark.parametrize("args, message", [
    (["-n", "192.0.2.0", "-i", "198.51.100.0"], "horologd: -i and -n make no sense together\n"),
    (["-i", "198.51.100.0", "-n", "192.0.2.0"], "horologd: -i and -n make no sense together\n"),
    (["-n", "nowhere", "-n", "192.0.2.0", "-i", "x"], "horologd: -i and -n make no sense together\n"),
    (["-G", "one", "-G", "two"], "horologd: only one net group\n"),
    (["-F", "alpha", "-t", "beta"], USAGE),
    (["-d", "leftover"], USAGE),
    (["-x"], USAGE),
    (["-n"], USAGE),
    (["-n", "nowhere"], "horologd: unknown net nowhere\n"),
    (["-i", "0"], "horologd: bad net 0\n"),
])
def test_command_line_errors_stop_with_their_message(alpha, args, message):
    # A networks database without the "default" entry for network 0.
    with open(alpha.path("/etc/networks"), "w") as f:
        f.write("loopback\t127.0.0.0\n")
    r = run_horologd(alpha, *args)
    assert r.returncode == 1
    assert r.stderr == message
    assert r.stdout == ""
    assert alpha.pids("horologd") == []


def test_a_missing_services_entry_stops_start_up(alpha):
    remove_service(alpha)
    r = run_horologd(alpha, "-d")
    assert (r.returncode, r.stderr) == (1, "unknown service 'horologd/udp'\n")


def test_a_loopback_only_host_has_no_usable_network(lab):
    lonely = clock_host(lab, "lonely", {})
    r = run_horologd(lonely, "-d")
    assert (r.returncode, r.stderr) == (1, "horologd: no network usable\n")


def test_a_network_number_needs_all_four_parts(alpha):
    # 192.0.2 is the number 0.192.0.2, which no interface has.
    r = run_horologd(alpha, "-d", "-n", "192.0.2")
    assert r.returncode == 1
    assert r.stderr == ("horologd: warning: 192.0.2 unknown in /etc/networks\n"
                        "horologd: no network usable\n")
    # Excluding the only net leaves nothing either.
    r = run_horologd(alpha, "-d", "-i", "192.0.2.0")
    assert r.returncode == 1
    assert r.stderr.endswith("horologd: no network usable\n")


def serves(host, *args):
    """Starts horologd with tracing and these arguments; returns its standard
    error once the net status report names 192.0.2.0, and stops it."""
    p = spawn_horologd(host, "-t", *args)
    try:
        wait_for_trace(host, r"Tracing started at [^\n]*\n(.|\n)*192\.0\.2\.0")
        assert p.poll() is None, p.stderr_text()
        return p.stderr_text()
    finally:
        p.kill()
        p.wait(10)


def test_a_network_named_in_the_database_is_served(alpha):
    add_network(alpha, "labnet", "192.0.2.0")
    assert serves(alpha, "-n", "labnet") == ""


def test_a_network_number_written_in_full_is_served_with_a_warning(alpha):
    assert serves(alpha, "-n", "192.0.2.0") == "horologd: warning: 192.0.2.0 unknown in /etc/networks\n"



def test_tracing_from_the_start_opens_with_the_net_status_and_the_host_table(alpha):
    p = spawn_horologd(alpha, "-t")
    try:
        # The reports come before anything the first role writes.
        text = wait_for_trace(alpha, r"^Tracing started at [^\n]*\n\n(.|\n)*host table: ")
        assert re.match(r"Tracing started at [^\n]*\n\nNet status:\n\t192\.0\.2\.0 +NOMASTER\n"
                        r"\tnets=1 masters=0 slaves=0 ignored=1 delay2=\d+\nhost table: \d+ entries at ", text), text
    finally:
        p.kill()
        p.wait(10)

def test_a_second_daemon_finds_the_first_running(alpha):
    first = spawn_horologd(alpha, "-t")
    try:
        wait_for_trace(alpha, r"Tracing started at ")
        r = run_horologd(alpha, "-d")
        assert (r.returncode, r.stderr) == (1, "horologd: time daemon already running\n")
        assert first.poll() is None
    finally:
        first.kill()
        first.wait(10)


def test_without_d_the_daemon_detaches(alpha):
    r = run_horologd(alpha)
    assert (r.returncode, r.stderr) == (0, "")
    pids = wait_for(lambda: alpha.pids("horologd"), 10, "the detached daemon")
    assert len(pids) == 1
    # It keeps the port: a second start finds it.
    r = run_horologd(alpha, "-d")
    assert r.stderr == "horologd: time daemon already running\n"
    alpha.signal(pids[0], 9)


def horologc(host, *args):
    """Runs horologc on host; returns the completed process."""
    return host.run([lablib.build_path("bin/horologc"), *args], timeout=30)


def test_tracing_that_cannot_open_its_file_starts_silently(alpha):
    # Root ignores directory permissions: a directory in the trace file's
    # place makes the open fail.
    os.mkdir(alpha.path(TRACE))
    p = spawn_horologd(alpha, "-t")
    try:
        # It answers a TRACEON only once it is past start-up.
        r = horologc(alpha, "-w", "20", "trace", "on")
        assert r.returncode == 0, r.stdout + r.stderr
        assert p.poll() is None
        assert p.stderr_text() == ""
        assert os.path.isdir(alpha.path(TRACE))
        # Tracing was left off, not broken: with the place free, the next
        # TRACEON starts it.
        os.rmdir(alpha.path(TRACE))
        r = horologc(alpha, "-w", "20", "trace", "on")
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for_trace(alpha, r"^Tracing started at ", timeout=30)
        # TRACEOFF closes the file with its line; the next TRACEON empties it.
        r = horologc(alpha, "-w", "20", "trace", "off")
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for_trace(alpha, r"\nTracing ended at [^\n]*\n", timeout=30)
        r = horologc(alpha, "-w", "20", "trace", "on")
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for(lambda: trace_text(alpha).startswith("Tracing started at ")
                 and "Tracing ended at" not in trace_text(alpha), 30, "a fresh trace file")
        assert p.poll() is None
        assert p.stderr_text() == ""
    finally:
        p.kill()
        p.wait(10)


def test_start_up_slews_the_clock_back_onto_a_multiple_of_5_ms(alpha):
    p = spawn_horologd(alpha, "-t")
    try:
        wait_for_trace(alpha, r"Tracing started at ")
        # The slew of a few milliseconds ends within a second or so.
        wait_for(lambda: vclock.frequency_slew(alpha) is None, 5, "the start-up slew's end")
        wait_for(lambda: vclock.pending_adjust_us(alpha) == 0, 5, "the end of the slew's tail")
        events = vclock.events(alpha)
    finally:
        p.kill()
        p.wait(10)
    # A negative adjustment of 0 to 4 whole milliseconds: nothing handed to
    # adjtime, or a slew through the clock's frequency (and at most a tail of
    # microseconds to adjtime) of that much.
    assert events, events
    total_ms = sum(e[1] for e in events)
    assert any(abs(total_ms + k) < 0.002 for k in range(5)), events
    if events[0][0] == "adjtime":
        assert events == [("adjtime", 0.0, events[0][2], events[0][3])], events
    else:
        assert events[0][0] == "frequency" and events[0][3] - events[0][2] < 1.1, events
        assert all(e[0] == "adjtime" and abs(e[1]) < 0.1 for e in events[1:]), events


def test_f_takes_the_following_words_and_then_the_options_after_them(lab):
    net = lab.net("a", "192.0.2.0/24")
    alpha = clock_host(lab, "alpha", {net: "192.0.2.10"})
    clock_host(lab, "beta", {net: "192.0.2.11"})
    # gamma is in no hosts database: a warning, and it is trusted all the same.
    assert serves(alpha, "-F", "alpha", "beta", "gamma", "-t") == "unknown host gamma\n"
