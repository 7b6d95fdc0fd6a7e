"""Which answers pkhops takes, against forged ones beside its own probes: a
damaged answer, an answer about another host's datagram, answers that come
after the reply wait; and a name whose only address maps to IPv4 under -6."""

import os
import re
import sys

import pytest

from hops_support import (A4, A6, B4, B6, PMTU_LINE, R1A4, R1A6, R2A4, R2A6, Path, hop, masked, no_reply,
                          resume)
from netns import program

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3"
PORTS = "50000-50063"

# R2 keeps its own answers to the tracer's probes (ports 50000..50063); the
# forger there (its packets marked 42) answers them instead.
QUIET_R2 = """table inet t {
  chain o {
    type filter hook output priority 0;
    meta mark != 42 icmp type time-exceeded @th,240,16 50000-50063 drop
  }
}
"""

# R1 neither forwards nor answers the tracer's IPv6 probes: the forger there
# answers each one late.
QUIET_R1 = """table inet t {
  chain f {
    type filter hook forward priority 0;
    meta nfproto ipv6 udp dport 50000-50063 drop
  }
  chain o {
    type filter hook output priority 0;
    meta mark != 42 icmpv6 type time-exceeded @th,400,16 50000-50063 drop
  }
}
"""


@pytest.fixture
def path(lab):
    return Path(lab)


def spawn(ns, script, *args):
    bg = ns.spawn(PYTHON, os.path.join(HERE, script), *args)
    bg.wait_for(r"(ready|sent)\n")
    return bg


def other_prober(path, target):
    """A second tracer's worth of traffic to the same destination."""
    return spawn(path.a, "hops_foreign.py", "5", *[f"{target},{44444 + i},2" for i in range(4)])


@pytest.mark.parametrize(
    "mode, forged_from",
    [
        # A port unreachable "from B" with a wrong ICMP checksum: the kernel
        # drops it, so must the tracer, or the trace ends at hop 2.
        pytest.param("damaged", B4, id="damaged-checksum"),
        # A time exceeded from R2 about a datagram of 10.1.1.99 with the
        # probe's ports and destination: not an answer to the probe.
        pytest.param("other-source", R2A4, id="another-hosts-datagram"),
    ],
)
def test_forged_ipv4_answers_do_not_fill_a_hop(path, mode, forged_from):
    path.r2.nft(QUIET_R2)
    spawn(path.r2, "hops_forge.py", mode, "r2a", PORTS, forged_from)
    other_prober(path, B4)
    r = path.a.run(program("pkhops"), "-n", "-p", "50000", B4, timeout=60)
    expected = hop(1, R1A4) + no_reply(2) + hop(3, B4, " reached") + resume(hops=3, back=3)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


def test_ipv6_answers_after_the_reply_wait_make_one_line_per_hop(path):
    # Every answer comes 6 s after its probe, one second past the reply
    # wait: each hop's second probe is answered after the hop has its line.
    path.r1.nft(QUIET_R1)
    spawn(path.r1, "hops_forge.py", "late", "r1a", PORTS, "6", R1A6, R2A6, B6)
    other_prober(path, B6)
    r = path.a.run(program("pkhops"), "-n", "-p", "50000", "-m", "5", B6, timeout=120)
    expected = PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached") + resume(hops=3, back=1)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


MAPPED = "::ffff:" + B4
REFUSED = "IPv4 address specified but -6 option used"


@pytest.mark.parametrize("destination", [pytest.param(MAPPED, id="literal"), pytest.param("mapped.test", id="name"),
                                         pytest.param(MAPPED + "%a0", id="literal-with-zone")])
def test_ipv6_option_refuses_a_mapped_address(path, destination):
    path.lab.dns(path.a, aaaa={"mapped.test": [MAPPED]}, a={"other.test": [A4]})
    other_prober(path, B4)
    quiet = path.a.run(program("pkhops"), "-6", "-n", destination, timeout=30)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (1, "", ""), quiet
    logged = path.a.run(program("pkhops"), "-6", "-n", destination, env={"PROBEKIT_LOG": "error"}, timeout=30)
    assert logged.returncode == 1 and logged.stdout == "", logged
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR src/hopscan/main\.cpp:\d+\] Error: "
                        + re.escape(REFUSED) + r"(\n.*)*\n", logged.stderr), logged
    # Without -6 it is the IPv4 address it maps.
    r = path.a.run(program("pkhops"), "-n", destination, timeout=60)
    expected = hop(1, R1A4) + hop(2, R2A4) + hop(3, B4, " reached") + resume(hops=3, back=3)
    assert (r.returncode, masked(r.stdout)) == (0, expected), r
