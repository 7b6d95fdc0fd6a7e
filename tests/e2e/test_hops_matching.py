"""pkhops beside other traffic: it takes an answer only when the answer is
about one of its own probes still in flight. Other programs' probes to the
same destination and ports, its own reverse lookups, duplicated answers and
a probe port scheme that wraps past 65535."""

import os
import statistics
import sys

import pytest

from hops_support import (A4, B4, B6, PMTU_LINE, R1A4, R1A6, R1B4, R1B6, R2A4, R2A6, TOO_MANY, Path, hop, masked,
                          no_reply, resume)
from netns import program

HERE = os.path.dirname(os.path.abspath(__file__))
REACHED4 = hop(1, R1A4) + hop(2, R2A4) + hop(3, B4, " reached") + resume(hops=3, back=3)
REACHED6 = PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached") + resume(hops=3, back=1)


@pytest.fixture
def path(lab):
    return Path(lab)


def foreign(ns, *targets, interval_ms=5):
    """Starts hops_foreign.py in ns and waits for its first round."""
    bg = ns.spawn(sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
                  os.path.join(HERE, "hops_foreign.py"), str(interval_ms), *targets)
    bg.wait_for(r"sent\n")
    return bg


# R2 keeps its time-exceeded answers from the tracer's probes (ports
# 50000..50063, quoted at byte 30 of an ICMP error and byte 50 of an ICMPv6
# one) and answers everybody else's.
SILENT_R2_FOR_50000 = """table inet t {
  chain o {
    type filter hook output priority 0;
    icmp type time-exceeded @th,240,16 50000-50063 drop
    icmpv6 type time-exceeded @th,400,16 50000-50063 drop
  }
}
"""


@pytest.mark.parametrize(
    "target, expected",
    [
        pytest.param(B4, hop(1, R1A4) + no_reply(2) + hop(3, B4, " reached") + resume(hops=3, back=3), id="ipv4"),
        pytest.param(B6, PMTU_LINE + hop(1, R1A6) + no_reply(2) + hop(3, B6, " reached") + resume(hops=3, back=1),
                     id="ipv6"),
    ],
)
def test_other_probers_do_not_fill_a_silent_hop(path, target, expected):
    path.r2.nft(SILENT_R2_FOR_50000)
    # A second tracer on the default ports, datagrams that quote the tracer's
    # own destination ports (one that expires at R1, one that reaches B's
    # closed port) from other source ports, and a closed port elsewhere.
    foreign(path.a, *[f"{target},{44444 + i},2" for i in range(4)], f"{target},50001,1", f"{target},50002,0",
            f"{target},50003,0", f"{R1A4},9,0", f"{R1A6},9,0")
    second = path.a.spawn(program("pkhops"), "-n", target)
    r = path.a.run(program("pkhops"), "-n", "-p", "50000", target, timeout=60)
    second.kill()
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


def test_own_reverse_lookup_answered_unreachable(path):
    # The name server sits behind R1, which answers every query with host
    # unreachable: the lookups fail, the trace goes on with addresses.
    path.r1.route("unreachable", "10.1.9.9/32")
    path.a.write_etc("resolv.conf", "nameserver 10.1.9.9\noptions timeout:1 attempts:1\n")
    foreign(path.a, f"{R1A4},9,0")
    r = path.a.run(program("pkhops"), B4, timeout=60)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, REACHED4, ""), r


DUP_ANSWERS = """table ip t {
  chain o {
    type filter hook output priority 0;
    icmp type { time-exceeded, destination-unreachable } dup to %s device %s
  }
}
table ip6 t {
  chain o {
    type filter hook output priority 0;
    icmpv6 type { time-exceeded, destination-unreachable } dup to %s device %s
  }
}
"""


@pytest.mark.parametrize("target, expected", [pytest.param(B4, REACHED4, id="ipv4"),
                                              pytest.param(B6, REACHED6, id="ipv6")])
def test_duplicated_answers_make_no_extra_hop(path, target, expected):
    # Every ICMP error of R1, R2 and B is sent twice.
    path.r1.nft(DUP_ANSWERS % (A4, "r1a", "fd00:11::2", "r1a"))
    path.r2.nft(DUP_ANSWERS % (R1B4, "r2a", R1B6, "r2a"))
    path.b.nft(DUP_ANSWERS % ("10.1.3.1", "b0", "fd00:13::1", "b0"))
    foreign(path.a, f"{target},44445,1")
    r = path.a.run(program("pkhops"), "-n", target, timeout=60)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


def loop_lines(family, hops):
    """A route loop between R1 and R2: odd hops expire at R1, even at R2."""
    lines = ""
    for n in range(1, hops + 1):
        if family == "4":
            line = hop(n, R1A4 if n % 2 else R2A4)
            if n >= 12:  # R1's answers come back over one hop, R2's over two
                line = line.replace("ms\n", f"ms asymm {1 if n % 2 else 2:>2}\n")
        else:  # R1 answers a looping probe from the link it came in on
            line = hop(n, R2A6 if n % 2 == 0 else R1A6 if n == 1 else R1B6)
        lines += line
    return lines


@pytest.mark.parametrize("family, target", [("4", "10.9.9.9"), ("6", "fd00:99::9")])
def test_ports_wrap_past_65535(path, family, target):
    # 40 probes from port 65500: the 37th wraps past 65535.
    path.r1.ip_batch([f"route add 10.9.9.9/32 via {R2A4}", f"route add fd00:99::9/128 via {R2A6}"])
    path.r2.ip_batch([f"route add 10.9.9.9/32 via {R1B4}", f"route add fd00:99::9/128 via {R1B6}"])
    foreign(path.a, f"{target},65535,1", f"{target},1,2")
    r = path.a.run(program("pkhops"), "-n", "-p", "65500", "-m", "40", target, timeout=120)
    expected = (PMTU_LINE if family == "6" else "") + loop_lines(family, 40) + TOO_MANY
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


@pytest.mark.parametrize(
    "args",
    [pytest.param(["::ffff:10.1.3.2"], id="mapped"), pytest.param(["-4", "::ffff:10.1.3.2"], id="mapped-with-4")],
)
def test_ipv4_mapped_destination_is_traced_over_ipv4(path, args):
    foreign(path.a, f"{R1A4},9,0")
    r = path.a.run(program("pkhops"), "-n", *args, timeout=30)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, REACHED4, ""), r


def test_ipv6_round_trips_are_the_wire_round_trips(path):
    # The wire figure comes from a capture on A's link in the same run; the
    # printed ones used to hold the 1 ms pause before the first read.
    path.r1.ip_batch([f"route add fd00:99::9/128 via {R2A6}"])
    path.r2.ip_batch([f"route add fd00:99::9/128 via {R1B6}"])
    foreign(path.a, "fd00:99::9,44400,1")
    wire = path.a.spawn("/usr/bin/python3", os.path.join(HERE, "hops_wire.py"), "a0", "fd00:99::9", "60")
    wire.wait_for(r"ready\n")
    r = path.a.run(program("pkhops"), "-n", "-m", "10", "fd00:99::9", timeout=60)
    wire.interrupt()
    w = wire.wait(timeout=15)
    assert r.returncode == 0 and r.stdout.count("ms\n") == 10, r
    printed = [float(line.split()[-1][:-2]) for line in r.stdout.splitlines() if "?:" not in line and "ms" in line]
    by_port = {int(p): float(ms) for p, ms in (line.split() for line in w.stdout.splitlines() if line != "ready")}
    # No retries: hop n went out on port 44444 + n - 1.
    errors = [abs(printed[n - 1] - by_port[44444 + n - 1]) for n in range(1, 11)]
    assert statistics.median(errors) < 0.5, (errors, r.stdout, w.stdout)
