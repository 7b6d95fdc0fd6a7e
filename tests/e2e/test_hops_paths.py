"""pkhops on paths that do not simply reach B: silent, unreachable and
prohibited hops, a lower MTU, a routing loop that shows the asymmetry note."""

import pytest

from hops_support import (B4, B6, PMTU_LINE, R1A4, R1A6, R1B4, R2A4, R2A6, TOO_MANY, Path, hop, local, masked,
                          no_reply, resume)
from netns import program

SILENT_R2 = """table inet t {
  chain o {
    type filter hook output priority 0;
    icmp type time-exceeded drop
    icmpv6 type time-exceeded drop
  }
}
"""


@pytest.fixture
def path(lab):
    return Path(lab)


@pytest.mark.parametrize(
    "target, expected",
    [
        # Three windows of one second (IPv4) or three waits of five (IPv6), then the next hop.
        pytest.param(B4, hop(1, R1A4) + no_reply(2) + hop(3, B4, " reached") + resume(hops=3, back=3), id="ipv4"),
        pytest.param(B6, PMTU_LINE + hop(1, R1A6) + no_reply(2) + hop(3, B6, " reached") + resume(hops=3, back=1),
                     id="ipv6"),
    ],
)
def test_silent_hop(path, target, expected):
    path.r2.nft(SILENT_R2)
    r = path.a.run(program("pkhops"), "-n", target, timeout=60)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


@pytest.mark.parametrize(
    "route, target, expected",
    [
        # Any unreachable code other than port unreachable: "!H", resume without hops.
        pytest.param("unreachable", B4, hop(1, R1A4) + hop(2, R2A4, " !H") + resume(), id="ipv4-unreachable"),
        pytest.param("prohibit", B4, hop(1, R1A4) + hop(2, R2A4, " !H") + resume(), id="ipv4-prohibit"),
        # IPv6 no-route and prohibited answers end the trace the same way.
        pytest.param("prohibit", B6, PMTU_LINE + hop(1, R1A6) + hop(2, R2A6, " !H") + resume(), id="ipv6-prohibit"),
        pytest.param("unreachable", B6, PMTU_LINE + hop(1, R1A6) + hop(2, R2A6, " !H") + resume(),
                     id="ipv6-unreachable"),
    ],
)
def test_route_refused_at_r2(path, route, target, expected):
    path.r2.route(route, f"{target}/{32 if '.' in target else 128}")
    r = path.a.run(program("pkhops"), "-n", "-m", "4", target, timeout=60)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


def test_ipv6_address_unreachable_ends_with_the_router_line(path):
    # Nobody answers neighbour discovery for ::99 on B's link: R2 reports the
    # address unreachable after a few seconds.
    r = path.a.run(program("pkhops"), "-n", "fd00:13::99", timeout=60)
    expected = (PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + hop(3, R2A6, " !H") + resume())
    assert (r.returncode, masked(r.stdout)) == (0, expected), r


def test_lower_mtu_on_a_router_link(lab):
    path = Path(lab, mtu_r2b=1280)
    # Hop 3's full-size probe dies at R2 with packet too big: not an answer.
    # Its next attempt leaves in fragments and reaches B.
    r = path.a.run(program("pkhops"), "-n", "-m", "4", B6, timeout=60)
    expected = PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached") + resume(hops=3, back=1)
    assert (r.returncode, masked(r.stdout)) == (0, expected), r
    # Probes that fit reach B; the path-MTU probe now meets the learnt 1280.
    r = path.a.run(program("pkhops"), "-n", "-l", "1280", B6, timeout=60)
    expected = (local(1, "pmtu 1280") + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached")
                + resume(pmtu=1280, hops=3, back=1))
    assert (r.returncode, masked(r.stdout)) == (0, expected), r


def test_asymmetry_note_from_hop_twelve(path):
    # 10.9.9.9 loops between R1 and R2: odd hops expire at R1 (TTL 64, one
    # hop back), even hops at R2 (TTL 255, two hops back).
    path.r2.sysctl("net.ipv4.ip_default_ttl", 255)
    path.r1.route("10.9.9.9/32", "via", R2A4)
    path.r2.route("10.9.9.9/32", "via", R1B4)
    r = path.a.run(program("pkhops"), "-n", "-m", "13", "10.9.9.9", timeout=60)
    expected = "".join(hop(n, R1A4 if n % 2 else R2A4) for n in range(1, 12))
    expected += hop(12, R2A4).replace("ms\n", "ms asymm  2\n") + hop(13, R1A4).replace("ms\n", "ms asymm  1\n")
    assert (r.returncode, masked(r.stdout)) == (0, expected + TOO_MANY), r
