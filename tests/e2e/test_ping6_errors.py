"""ICMPv6 errors that a real router or peer sends back to pkecho.

Each "From" line names the sequence number of the request the error quotes
when the quote is one of pkecho's own requests, and counts as an error."""

import os

import pytest

from netns import Line, program
from ping6_support import log_messages, masked, statistics

UNREACHABLE = "Destination unreachable"


def setup_route(kind):
    def apply(line):
        line.r.route(kind, "fd00:9::/64")

    return apply


def setup_failed_neighbour(line):
    # One quick neighbour solicitation instead of three a second apart.
    line.r.sysctl({"net.ipv6.neigh.rb.mcast_solicit": 1, "net.ipv6.neigh.rb.retrans_time_ms": 200})


def setup_reject_port(line):
    line.b.nft(
        "table inet f {\n"
        "  chain in {\n"
        "    type filter hook input priority 0;\n"
        "    icmpv6 type echo-request reject with icmpv6 type port-unreachable\n"
        "  }\n"
        "}\n"
    )


@pytest.mark.parametrize(
    "setup, args, target, source, text",
    [
        pytest.param(None, ["-t", "1"], Line.B6, Line.RA6, "Time exceeded", id="hop-limit"),
        pytest.param(None, ["-t", "1", "-q"], Line.B6, Line.RA6, "Time exceeded", id="hop-limit-quiet"),
        pytest.param(
            setup_route("unreachable"), [], "fd00:9::1", Line.RA6, f"{UNREACHABLE}: No route to destination",
            id="route-unreachable",
        ),
        pytest.param(
            setup_route("prohibit"), [], "fd00:9::1", Line.RA6,
            f"{UNREACHABLE}: Communication with destination administratively prohibited",
            id="route-prohibit",
        ),
        pytest.param(
            setup_failed_neighbour, [], "fd00:2::99", Line.RA6, f"{UNREACHABLE}: Address unreachable",
            id="neighbour-unreachable",
        ),
        pytest.param(
            setup_reject_port, [], Line.B6, Line.B6, f"{UNREACHABLE}: Port unreachable", id="port-unreachable"
        ),
    ],
)  # fmt: skip
def test_error_lines(line, setup, args, target, source, text):
    if setup:
        setup(line)
    r = line.a.run(program("pkecho"), "-c", "3", *args, target)
    assert r.returncode == 0, r
    title = f"PING {target}({target}) 56 data bytes\n"
    froms = "".join(f"From {source} icmp_seq={seq} {text}\n" for seq in (1, 2, 3))
    assert masked(r.stdout) == title + froms + statistics(target, 3, 0, errors=3), r


@pytest.mark.parametrize(
    "args, printed, seqs",
    [
        pytest.param(["-f"], ".{}.{}", (1, 2), id="flood"),
        # The burst reaches the count at once, yet the phase reads the answers to all of it.
        pytest.param(["-l", "2"], "{}{}", (1, 2), id="preload"),
    ],
)
def test_errors_outside_the_normal_loop_are_only_logged(line, args, printed, seqs):
    env = dict(os.environ, PROBEKIT_LOG="error")
    r = line.a.run(program("pkecho"), "-c", "2", "-t", "1", *args, Line.B6, env=env)
    assert r.returncode == 0, r
    froms = [f"From {Line.RA6} icmp_seq={seq} Time exceeded\n" for seq in seqs]
    title = f"PING {Line.B6}({Line.B6}) 56 data bytes\n"
    assert masked(r.stdout) == title + printed.format(*froms) + statistics(Line.B6, 2, 0), r
    assert log_messages(r.stderr, "ERROR") == ["Failed to receive ICMP reply: Time exceeded"] * len(seqs), r


def test_packet_too_big(line):
    line.r.set_mtu(Line.RB_IF, 1280)
    line.b.set_mtu(Line.B_IF, 1280)
    r = line.a.run(program("pkecho"), "-c", "2", "-s", "1400", Line.B6)
    assert r.returncode == 0, r
    # The kernel learns the path MTU from the error and fragments the next request.
    expected = (
        f"PING {Line.B6}({Line.B6}) 1400 data bytes\n"
        f"From {Line.RA6} icmp_seq=1 Packet too big\n"
        f"1408 bytes from {Line.B6}: icmp_seq=2 ttl=64 time=T ms\n"
    )
    assert masked(r.stdout) == expected + statistics(Line.B6, 2, 1, errors=1), r


def test_error_about_another_programs_packet(line):
    line.b.sysctl("net.ipv6.icmp.echo_ignore_all", 1)
    run = line.a.spawn(program("pkecho"), "-O", "-c", "3", Line.B6)
    run.wait_for(r"^No reply yet for sequence 1$")
    # A UDP datagram to a closed port of B, sent while request 2 waits: the
    # port-unreachable answer quotes UDP, not one of pkecho's requests, so it
    # is neither printed nor counted, and request 2 stays unanswered.
    line.a.run(
        "/usr/bin/python3", "-c",
        f"import socket; socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b'x', ('{Line.B6}', 9))",
        check=True,
    )  # fmt: skip
    r = run.wait(timeout=10)
    assert r.returncode == 0, r
    expected = (
        f"PING {Line.B6}({Line.B6}) 56 data bytes\n"
        "No reply yet for sequence 1\n"
        "No reply yet for sequence 2\n"
        "No reply yet for sequence 3\n"
    )
    assert masked(r.stdout) == expected + statistics(Line.B6, 3, 0), r
