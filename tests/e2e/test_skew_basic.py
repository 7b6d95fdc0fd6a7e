"""pkskew against a real kernel: A measures B through the router R. All
namespaces share one clock, so every delta is near zero."""

import re

import pytest

from netns import Line, program
from skew_support import CTIME, DOTS, ISO, measurements, summary_rx


@pytest.mark.parametrize(
    "args, time_rx",
    [
        pytest.param([], CTIME, id="timestamp-ctime"),
        pytest.param(["-T", "iso"], ISO, id="timestamp-iso"),
        pytest.param(["-I", "-T", "ctime"], ISO, id="iso-wins"),
        pytest.param(["-o"], CTIME, id="option-four"),
        pytest.param(["-1", "-I"], ISO, id="option-three"),
    ],
)
def test_kernel_peer_has_the_same_clock(line, args, time_rx):
    r = line.a.run(program("pkskew"), *args, Line.B4)
    assert r.returncode == 0, r
    assert r.stderr == "", r
    got = measurements(r.stdout, Line.B4, time_rx)
    assert len(got) == 1 and re.fullmatch(re.escape(DOTS) + summary_rx(Line.B4, time_rx), r.stdout), r
    rtt, deviation, minimum, delta1, delta2 = got[0]
    # A loaded machine adds tens of milliseconds; a stamp read in the wrong
    # byte order or unit, or from the wrong entry, is off by far more.
    assert 0 <= minimum <= rtt < 250 and 0 <= deviation < 250, r
    # Each difference is a one-way delay, a part of the run's own mean round
    # trip, plus millisecond stamps.
    assert abs(delta1) <= rtt + 5 and abs(delta2) <= rtt + 5, r


def test_iso_time_is_the_local_time_of_the_process(line):
    r = line.a.run("env", "TZ=UTC0", program("pkskew"), "-I", Line.B4)
    assert r.returncode == 0, r
    assert re.search(r"T\d\d:\d\d:\d\d\+0000\n$", r.stdout), r
    r = line.a.run("env", "TZ=XXX-05:30", program("pkskew"), "-I", Line.B4)
    assert r.returncode == 0, r
    assert re.search(r"T\d\d:\d\d:\d\d\+0530\n$", r.stdout), r


@pytest.mark.parametrize(
    "destination, error",
    [
        pytest.param("fd00:2::2", "Invalid IPv4 address: fd00:2::2", id="ipv6-literal"),
        pytest.param("nosuch.test", None, id="unknown-name"),
    ],
)
def test_resolution_failure(line, destination, error):
    line.add_dns(a={"b.test": [Line.B4]})
    r = line.a.run(program("pkskew"), destination)
    assert r.returncode == 1, r
    assert r.stdout == "", r
    head = f"pkskew: Failed to resolve target IP '{destination}': "
    assert r.stderr.startswith(head) and r.stderr.endswith("\n") and r.stderr.count("\n") == 1, r
    if error:
        assert r.stderr == head + error + "\n", r
