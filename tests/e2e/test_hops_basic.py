"""pkhops over IPv4 and IPv6 through two routers: A -- R1 -- R2 -- B."""

import re

import pytest

from hops_support import (B4, B6, PMTU_LINE, R1A4, R1A6, R2A4, R2A6, TOO_MANY, Path, hop, masked,
                          no_reply, resume)
from netns import program

REACHED4 = hop(1, R1A4) + hop(2, R2A4) + hop(3, B4, " reached") + resume(hops=3, back=3)
REACHED6 = PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached") + resume(hops=3, back=1)


@pytest.fixture
def path(lab):
    return Path(lab)


@pytest.mark.parametrize(
    "args, expected",
    [
        # B answers with TTL 64 less the two routers on the way back: 3 hops back.
        pytest.param(["-n", B4], REACHED4, id="ipv4"),
        pytest.param(["-n", B6], REACHED6, id="ipv6"),
        pytest.param(["-n", "-m", "0", B4], TOO_MANY, id="ipv4-no-hops"),
        pytest.param(["-n", "-m", "0", B6], PMTU_LINE + TOO_MANY, id="ipv6-no-hops"),
        pytest.param(["-n", "-m", "2", B4], hop(1, R1A4) + hop(2, R2A4) + TOO_MANY, id="ipv4-two-hops"),
        pytest.param(["-n", "-m", "2", B6], PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + TOO_MANY, id="ipv6-two-hops"),
        # The resume line shows -l as given, not what the path carried.
        pytest.param(["-n", "-l", "1400", B4], REACHED4.replace("pmtu 1500", "pmtu 1400"), id="ipv4-length"),
        pytest.param(["-n", "-l", "1400", B6], REACHED6.replace("Resume: pmtu 1500", "Resume: pmtu 1400"),
                     id="ipv6-length"),
        # Below the headers: empty probes, not a four-gigabyte payload.
        pytest.param(["-n", "-l", "10", B4], REACHED4.replace("pmtu 1500", "pmtu 10"), id="ipv4-length-below-headers"),
        pytest.param(["-n", "-l", "0", B6], REACHED6.replace("Resume: pmtu 1500", "Resume: pmtu 0"),
                     id="ipv6-length-below-headers"),
        # Past what a datagram can carry every send fails at once, without
        # a buffer of the size asked for.
        pytest.param(["-n", "-m", "2", "-l", "2147483647", B4], no_reply(1) + no_reply(2) + TOO_MANY,
                     id="ipv4-length-past-datagram"),
        # The kernel queues a local too-big report for each refused send; it
        # is about no probe that left, so each hop has its no-reply line.
        pytest.param(["-n", "-m", "2", "-l", "2147483647", B6], PMTU_LINE + no_reply(1) + no_reply(2) + TOO_MANY,
                     id="ipv6-length-past-datagram"),
        # Above the link's MTU the probes leave in fragments.
        pytest.param(["-n", "-m", "2", "-l", "2000", B6], PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + TOO_MANY,
                     id="ipv6-length-past-path-mtu"),
        pytest.param(["-n", "-b", B4],
                     hop(1, f"{R1A4} ({R1A4})") + hop(2, f"{R2A4} ({R2A4})") + hop(3, f"{B4} ({B4})", " reached")
                     + resume(hops=3, back=3), id="ipv4-both"),
    ],
)
def test_trace(path, args, expected):
    r = path.a.run(program("pkhops"), *args)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


def test_first_hop_answered_by_the_immediate_read(path):
    # On veth a router's time exceeded is queued before the first read after
    # the send; it must count as the hop's answer, not be lost.
    r = path.a.run(program("pkhops"), "-n", "-m", "1", B6, env={"PROBEKIT_LOG": "probekit::hopscan=debug"})
    assert (r.returncode, masked(r.stdout)) == (0, PMTU_LINE + hop(1, R1A6) + TOO_MANY), r
    assert re.search(r"Immediate error after send: errno=113, origin=3, type=3, code=0, port=44444, actual_ttl=1,",
                     r.stderr), r
    assert "Timeout waiting for error queue response" not in r.stderr, r


@pytest.mark.parametrize("family, target", [("4", B4), ("6", B6)])
def test_port_option_sets_the_first_port(path, family, target):
    # B only answers on the port of slot 2 (third probe): 50000 + 2.
    path.b.nft("table inet t {\n chain i {\n type filter hook input priority 0;\n udp dport != 50002 drop\n }\n}\n")
    r = path.a.run(program("pkhops"), "-n", "-p", "50000", target)
    expected = REACHED4 if family == "4" else REACHED6
    assert (r.returncode, masked(r.stdout)) == (0, expected), r


NAMES = {R1A4: "r1.test", R1A6: "r1.test", R2A4: "r2.test", R2A6: "r2.test"}


@pytest.mark.parametrize(
    "args, expected",
    [
        pytest.param(["-4", "b.test"], hop(1, "r1.test") + hop(2, "r2.test") + hop(3, "b.test", " reached")
                     + resume(hops=3, back=3), id="ipv4"),
        pytest.param(["-6", "b.test"], PMTU_LINE + hop(1, "r1.test") + hop(2, "r2.test") + hop(3, "b.test", " reached")
                     + resume(hops=3, back=1), id="ipv6"),
        pytest.param(["-4", "-b", "b.test"], hop(1, f"r1.test ({R1A4})") + hop(2, f"r2.test ({R2A4})")
                     + hop(3, f"b.test ({B4})", " reached") + resume(hops=3, back=3), id="ipv4-both"),
        pytest.param(["-6", "-b", "b.test"], PMTU_LINE + hop(1, f"r1.test ({R1A6})") + hop(2, f"r2.test ({R2A6})")
                     + hop(3, f"b.test ({B6})", " reached") + resume(hops=3, back=1), id="ipv6-both"),
        # A name of one family wins over a family option that cannot be met.
        pytest.param(["-4", "v6only.test"], PMTU_LINE + hop(1, "r1.test") + hop(2, "r2.test")
                     + hop(3, "b.test", " reached") + resume(hops=3, back=1), id="ipv4-wanted-ipv6-only"),
        pytest.param(["-6", "v4only.test"], hop(1, "r1.test") + hop(2, "r2.test") + hop(3, "b.test", " reached")
                     + resume(hops=3, back=3), id="ipv6-wanted-ipv4-only"),
        pytest.param(["-n", "-6", "v4only.test"], REACHED4, id="no-dns"),
    ],
)
def test_names(path, args, expected):
    path.lab.dns(path.a, host={"b.test": [B4, B6]}, ptr=NAMES, a={"v4only.test": [B4]}, aaaa={"v6only.test": [B6]})
    r = path.a.run(program("pkhops"), *args)
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r


def link_local(ns, ifname):
    return next(a for a in ns.addresses(ifname) if a.startswith("fe80:"))


@pytest.mark.parametrize(
    "form, both",
    [
        pytest.param("{ll}%a0", False, id="zone-name"),
        pytest.param("{ll}", False, id="no-zone"),
        pytest.param("{ll}%{index}", True, id="zone-index-both"),
    ],
)
def test_link_local_destination_names_its_interface(path, form, both):
    ll = link_local(path.r1, "r1a")
    index = next(link["ifindex"] for link in path.a.links() if link["ifname"] == "a0")
    args = ["-n"] + (["-b"] if both else []) + [form.format(ll=ll, index=index)]
    r = path.a.run(program("pkhops"), *args)
    host = f"{ll}%a0" + (f" ({ll})" if both else "")
    assert (r.returncode, masked(r.stdout)) == (0, PMTU_LINE + hop(1, host, " reached") + resume(hops=1, back=1)), r


def test_link_local_router_gets_the_interface_it_answered_on(path):
    # R1 keeps link-local addresses only, so it answers from fe80:: on r1a.
    r1a, r2a = link_local(path.r1, "r1a"), link_local(path.r2, "r2a")
    path.r1.ip_batch([f"addr del {R1A6}/64 dev r1a", "addr del fd00:12::1/64 dev r1b",
                      "route add fd00:11::/64 dev r1a", f"route replace default via {r2a} dev r1b"])
    path.a.ip("-6", "route", "replace", "default", "via", r1a, "dev", "a0")
    r = path.a.run(program("pkhops"), "-n", "-m", "1", B6)
    assert (r.returncode, masked(r.stdout)) == (0, PMTU_LINE + hop(1, f"{r1a}%a0") + TOO_MANY), r
