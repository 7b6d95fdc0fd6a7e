"""pkecho IPv6 options against a real kernel: pacing, header fields on the
wire, binding, and the options that end the run before any packet."""

import re
import statistics as stats

import pytest

from netns import Line, program
from ping6_support import (
    ECHO_REQUEST,
    TITLE_B,
    count_sent,
    masked,
    reply,
    send_gaps,
    sent_count,
    start_peer,
    start_send_capture,
    statistics,
)


@pytest.mark.parametrize(
    "target, extra, min_gap, max_median_gap",
    [
        # Answered in well under a millisecond: the pause settles at 10 ms.
        pytest.param("kernel", [], 0.005, 0.1, id="fast-peer"),
        # Answered after 100 ms (more on a loaded machine): the pause grows to
        # 1.5 times the smoothed round trip, so a request follows the previous
        # one after at least 250 ms; checked against pkecho's own round trips.
        pytest.param("slow", [], 0.2, None, id="slow-peer"),
        # No answer: 50 ms wait plus the 100 ms pause before any reply.
        pytest.param("silent", ["-W", "0.05"], 0.12, 0.3, id="silent-peer"),
    ],
)
def test_adaptive_pause(line, target, extra, min_gap, max_median_gap):
    # The bounds tell the pause regimes apart (10 ms, 1.5 x rtt, 100 ms before a
    # reply, 200 ms without -A) with room for scheduling jitter under load. The
    # gaps are those between the kernel's stamps of the requests leaving A.
    if target in ("slow", "silent"):
        line.b.sysctl("net.ipv6.icmp.echo_ignore_all", 1)
    if target == "slow":
        start_peer(line.b, "echo", "--delay", "0.1")
    sent = start_send_capture(line.a, Line.A_IF)
    r = line.a.run(program("pkecho"), "-A", "-c", "5", *extra, Line.B6)
    assert r.returncode == 0, r
    received = 0 if target == "silent" else 5
    assert masked(r.stdout).endswith(statistics(Line.B6, 5, received)), r
    gaps = send_gaps(sent, ECHO_REQUEST, 5)
    assert len(gaps) == 4, sent.stdout
    assert min(gaps) >= min_gap, gaps
    if max_median_gap is not None:
        assert stats.median(gaps) < max_median_gap, gaps
    else:
        assert_pauses_follow_round_trips(r.stdout, gaps)


def assert_pauses_follow_round_trips(stdout: str, gaps: list[float]) -> None:
    """Each request leaves its reply's round trip plus 1.5 times the smoothed
    round trip (an eighth of each new one) after the one before: never sooner,
    and later only by scheduling delays. The peer's delay, stretched on a loaded
    machine, is in the round trips that pkecho measured itself."""
    rtts = [float(t) / 1000 for t in re.findall(r" time=([\d.]+) ms", stdout)]
    assert len(rtts) == 5, stdout
    smoothed, late = None, []
    for rtt, gap in zip(rtts, gaps):
        smoothed = rtt if smoothed is None else 0.875 * smoothed + 0.125 * rtt
        # The pause is a whole number of milliseconds, rounded down.
        late.append(gap - rtt - 1.5 * smoothed)
    assert min(late) >= -0.002, (gaps, rtts)
    assert stats.median(late) < 0.1, (gaps, rtts)


@pytest.mark.parametrize(
    "args, tclass, flow",
    [
        # Only the low 20 bits of a wider value are the label.
        pytest.param(["-F", "0x1abcde"], 0, 0xABCDE, id="flow-label-low-bits"),
        pytest.param(["-F", "1048575", "-Q", "0x28"], 0x28, 0xFFFFF, id="flow-label-and-tclass"),
    ],
)
def test_header_fields_on_the_wire(line, args, tclass, flow):
    peer = start_peer(line.b, "capture", Line.B_IF)
    r = line.a.run(program("pkecho"), "-c", "2", *args, Line.B6)
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + reply(1) + reply(2) + statistics(Line.B6, 2, 2), r
    peer.wait_for(r"^seq=2 ")
    seen = [" ".join(l.split()[:3]) for l in peer.stdout.splitlines() if l.startswith("seq=")]
    assert seen == [f"seq={s} tclass={tclass} flow={flow}" for s in (1, 2)], peer.stdout


def test_mark(line):
    count_sent(line.a, "icmpv6 type echo-request meta mark 7")
    r = line.a.run(program("pkecho"), "-c", "2", "-m", "7", Line.B6)
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + reply(1) + reply(2) + statistics(Line.B6, 2, 2), r
    assert sent_count(line.a) == 2


@pytest.mark.parametrize(
    "args, source_part",
    [
        # The IPv6 source the run sends from, not a0's first (IPv4) address.
        pytest.param(["-I", Line.A_IF], f"{Line.A6} {Line.A_IF}", id="interface"),
        pytest.param(["-I", Line.A6], f"{Line.A6} ", id="interface-address"),
        pytest.param(["-B", Line.A6], f"{Line.A6} ", id="strict-source"),
    ],
)
def test_binding_shows_in_title(line, args, source_part):
    r = line.a.run(program("pkecho"), "-c", "1", *args, Line.B6)
    assert r.returncode == 0, r
    title = f"PING {Line.B6}({Line.B6}) from {source_part} 56 data bytes\n"
    assert masked(r.stdout) == title + reply(1) + statistics(Line.B6, 1, 1), r


@pytest.mark.parametrize("target_kind", ["global", "link-local"])
def test_interface_title_names_the_ipv6_source_of_the_run(line, target_kind):
    # A newer, deprecated address on a0: never a source.
    line.a.ip("addr", "add", "fd00:1::9/64", "dev", Line.A_IF, "nodad", "preferred_lft", "0")
    own_link_local = next(a for a in line.a.addresses(Line.A_IF) if a.startswith("fe80:"))
    if target_kind == "global":
        target, source, answer = Line.B6, Line.A6, reply(1)
    else:
        target = next(a for a in line.r.addresses(Line.RA_IF) if a.startswith("fe80:"))
        source, answer = own_link_local, reply(1, source=f"{target}%{Line.A_IF}")
    # Another run beside it, its replies reaching the same namespace.
    prober = line.a.spawn(program("pkecho"), Line.B6)
    prober.wait_for(r"^PING ")
    r = line.a.run(program("pkecho"), "-c", "1", "-I", Line.A_IF, target)
    assert r.returncode == 0, r
    title = f"PING {target}({target}) from {source} {Line.A_IF} 56 data bytes\n"
    assert masked(r.stdout) == title + answer + statistics(target, 1, 1), r


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["-B", Line.A4], "Invalid IPv6 address", id="strict-source-not-ipv6"),
        pytest.param(["-B", "fd00:9::1"], "Failed to bind to strict source", id="strict-source-not-local"),
        pytest.param(["-I", "nosuch0"], "Failed to bind to interface", id="no-such-interface"),
        # Record route and time stamps reach this engine through a node-information run.
        pytest.param(["-N", "name", "-R"], "IPv6 record route is deprecated", id="record-route"),
        pytest.param(["-N", "name", "-T", "tsonly"], "timestamp only supports IPv4", id="timestamp"),
    ],
)
def test_setup_failures(line, args, message):
    peer = start_peer(line.b, "nodeinfo")
    r = line.a.run(program("pkecho"), "-c", "1", *args, Line.B6)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pkecho: {message}\n"), r
    assert "query" not in peer.stdout
