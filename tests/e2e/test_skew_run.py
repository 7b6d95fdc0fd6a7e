"""pkskew's run as a whole: several addresses, failures, Ctrl-C, the source
address and the command line."""

import re
import shutil
import time

import pytest

from netns import Line, cannot_run, program
from skew_support import DOTS, measurements

UNROUTED = "10.9.9.9"


def test_name_with_two_addresses_measures_each_in_order(line):
    line.b.addr(Line.B_IF, "10.0.2.3/24")
    line.lab.pin_neighbours()
    line.add_dns(a={"b.test": ["10.0.2.3", Line.B4]})
    r = line.a.run(program("pkskew"), "b.test")
    assert r.returncode == 0, r
    assert r.stderr == "", r
    assert [m.group(1) for m in re.finditer(r"\nhost=(\S+) ", r.stdout)] == ["10.0.2.3", Line.B4], r
    assert len(measurements(r.stdout, "10.0.2.3")) == 1 and len(measurements(r.stdout, Line.B4)) == 1, r


def test_failed_measurement_ends_the_program(line):
    line.a.route("unreachable", f"{UNROUTED}/32")
    line.add_dns(a={"b.test": [UNROUTED, Line.B4]})
    r = line.a.run(program("pkskew"), "b.test")
    # The send fails before the first dot; the second address is not measured.
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == f"pkskew: Failed to run skewmeter for {UNROUTED}: No route to host (os error 113)\n", r


def test_ctrl_c_ends_the_measurement_and_the_program(line):
    line.r.route("blackhole", f"{Line.B4}/32")
    line.r.route("blackhole", "10.0.2.3/32")
    line.add_dns(a={"b.test": [Line.B4, "10.0.2.3"]})
    run = line.a.spawn(program("pkskew"), "b.test")
    run.wait_for(r"^\.\.")
    start = time.monotonic()
    run.interrupt()
    r = run.wait(timeout=30)
    # The wait in progress runs out (at most a second), then the result line;
    # the rest of the measurement would take tens of seconds. Ending a sanitized
    # program on a loaded machine takes seconds of its own.
    assert time.monotonic() - start < 10, r
    assert r.returncode == 0, r
    assert re.fullmatch(rf"\.{{2,10}}skewmeter: {re.escape(Line.B4)} is down\n", r.stdout), r
    assert r.stderr == "", r


def test_without_raw_socket_privilege(line):
    if shutil.which("capsh") is None:
        cannot_run("capsh is not installed (Debian package libcap2-bin)")
    without_raw = ["capsh", "--drop=cap_net_raw", "--", "-c", 'exec "$0" "$@"']
    r = line.a.run(*without_raw, program("pkskew"), Line.B4)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == (
        f"pkskew: Failed to run skewmeter for {Line.B4}: Permission denied: skewmeter requires root privileges "
        "to send raw ICMP packets. Try running with sudo.\n"
    ), r


def test_loopback_only_sends_from_127_0_0_1(lab):
    a = lab.netns("a")
    r = a.run(program("pkskew"), "127.0.0.1", env={"PROBEKIT_LOG": "info"})
    assert r.returncode == 0, r
    # Our own requests arrive too and are no answers: the kernel's replies
    # are measured (the deltas are measurements, and scheduling delays show
    # in them).
    assert re.fullmatch(re.escape(DOTS) + r"\nhost=127\.0\.0\.1 rtt=\d+\(\d+\)ms/\d+ms delta=-?\d+ms/-?\d+ms .*\n",
                        r.stdout), r
    assert "use default ip" not in r.stderr, r
    head = "[69, 0, 0, 40, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1, 13, 0,"
    assert f"Sending ICMP Timestamp request to 127.0.0.1, packet: {head}" in r.stderr, r


def test_routing_gives_the_source(line):
    r = line.a.run(program("pkskew"), Line.B4, env={"PROBEKIT_LOG": "probekit::skewmeter=info"})
    assert r.returncode == 0, r
    assert re.search(rf"\] use route source ip: {re.escape(Line.A4)}\n", r.stderr), r
    assert r.stderr.count("Waiting for ICMP Timestamp reply...") == 50, r


def test_multi_homed_host_sends_from_the_address_routing_picks(lab):
    # A's first interface leads to M; B knows no way back to its address.
    a, m, b = lab.netns("a"), lab.netns("m"), lab.netns("b")
    lab.veth(a, "m0", m, "x0")
    lab.veth(a, "a0", b, "b0")
    a.addr("m0", "10.5.0.1/24")
    m.addr("x0", "10.5.0.2/24")
    a.addr("a0", "10.0.1.2/24")
    b.addr("b0", "10.0.1.3/24")
    lab.settle()
    assert [link["ifname"] for link in a.links()] == ["lo", "m0", "a0"]
    # A second prober beside: its answers reach the first one's socket too.
    second = a.spawn(program("pkskew"), "-o", "10.0.1.3")
    r = a.run(program("pkskew"), "10.0.1.3", env={"PROBEKIT_LOG": "probekit::skewmeter=info"}, timeout=90)
    assert r.returncode == 0, r
    assert len(measurements(r.stdout, "10.0.1.3")) == 1, r
    assert "] use route source ip: 10.0.1.2\n" in r.stderr, r
    r = second.wait(timeout=90)
    assert r.returncode == 0 and len(measurements(r.stdout, "10.0.1.3")) == 1, r


@pytest.mark.parametrize(
    "args, out, status",
    [
        pytest.param(["-V"], "pkskew from probekit 1.0.0\n", 0, id="version"),
        pytest.param(["-T", "utc", Line.B4], "", 2, id="bad-time-format"),
        pytest.param(["--time-format=iso", Line.B4], "", 2, id="no-long-form"),
        pytest.param([], "", 2, id="no-destination"),
    ],
)
def test_command_line_ends_before_the_network(line, args, out, status):
    r = line.a.run(program("pkskew"), *args)
    assert (r.returncode, r.stdout) == (status, out), r
    if status:
        assert r.stderr.startswith("error: "), r
