"""pkneigh's modes: duplicate address detection, unsolicited ARP, ARP answers, a chosen source."""

import pytest

from neigh_support import (
    BROADCAST,
    H4,
    P4,
    SILENT4,
    banner,
    frames,
    mac_hex,
    pair,  # noqa: F401  (fixture)
    masked,
    reply,
    start_peer,
    summary,
)
from netns import program


@pytest.mark.parametrize(
    "args, target, sender, tpa, op, counts, lines, status",
    [
        # Detection: one probe from 0.0.0.0; success means nobody answered.
        pytest.param(["-D"], SILENT4, "0.0.0.0", SILENT4, 1, (1, 1, 0), 0, 0, id="dad-free"),
        pytest.param(["-D"], P4, "0.0.0.0", P4, 1, (1, 1, 1), 1, 1, id="dad-taken"),
        pytest.param(["-D", "-c", "3"], SILENT4, "0.0.0.0", SILENT4, 1, (3, 3, 0), 0, 0, id="dad-count"),
        pytest.param(["-U", "-c", "2"], H4, H4, H4, 1, (2, 2, 0), 0, 0, id="unsolicited"),
        pytest.param(["-A", "-I", "h0", "-c", "2"], H4, H4, H4, 2, (2, 2, 0), 0, 0, id="answer"),
        pytest.param(["-s", "10.7.0.50", "-c", "1"], P4, "10.7.0.50", P4, 1, (1, 1, 1), 1, 0, id="source-inside"),
    ],
)
def test_modes_on_the_wire(pair, args, target, sender, tpa, op, counts, lines, status):
    peer = start_peer(pair.p, "capture", "p0")
    r = pair.h.run(program("pkneigh"), *args, target)
    assert r.returncode == status, r
    assert masked(r.stdout) == banner(target=tpa, sender=sender) + reply(pair.p_mac) * lines + summary(*counts), r
    assert r.stderr == ""
    sent = frames(peer, src=mac_hex(pair.h_mac), count=counts[0])
    assert len(sent) == counts[0], peer.stdout
    for f in sent:
        assert (f.dst, f.op, f.sha, f.spa, f.tha, f.tpa, f.length) == (
            BROADCAST, op, mac_hex(pair.h_mac), sender, BROADCAST, tpa, 42), f


def test_dad_with_count_zero_sends_nothing_and_succeeds(pair):
    r = pair.h.run(program("pkneigh"), "-D", "-c", "0", P4)
    assert (r.returncode, r.stdout) == (0, banner(sender="0.0.0.0") + summary(0, 0, 0)), r


def test_unsolicited_modes_succeed_whatever_the_replies(pair):
    # The peer answers the announcement; -U still succeeds with more replies than probes.
    pair.p.sysctl("net.ipv4.conf.p0.arp_ignore", 8)
    start_peer(pair.p, "answer", "p0", H4)
    r = pair.h.run(program("pkneigh"), "-U", "-c", "1", H4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == banner(target=H4, sender=H4) + reply(pair.p_mac, source=H4) + summary(1, 1, 1), r


def test_answer_mode_updates_the_neighbour_entry(pair):
    pair.p.ip("neigh", "replace", H4, "lladdr", "02:00:00:00:00:01", "dev", "p0", "nud", "stale")
    # The kernel lets an entry change only after it has been a second old.
    r = pair.h.run(program("pkneigh"), "-A", "-I", "h0", "-c", "2", H4)
    assert r.returncode == 0, r
    assert pair.h_mac in pair.p.ip("neigh", "show", H4, "dev", "p0").stdout


@pytest.mark.parametrize("quiet", [False, True])
def test_source_outside_the_networks_warns_and_goes_on(pair, quiet):
    peer = start_peer(pair.p, "capture", "p0")
    args = ["-q"] if quiet else []
    r = pair.h.run(program("pkneigh"), *args, "-b", "-c", "1", "-s", "192.0.2.9", P4)
    assert r.stderr == "", r
    if quiet:
        assert r.stdout == "", r
    else:
        assert r.stdout.startswith(
            "Warning: Source IP 192.0.2.9 may not be reachable via interface h0\n" + banner(sender="192.0.2.9")), r
    sent = frames(peer, src=mac_hex(pair.h_mac), count=1)
    assert [f.spa for f in sent] == ["192.0.2.9"]


def test_duplicate_address_on_a_bridge_gives_two_replies_in_one_cycle(lab):
    h = lab.netns("h")
    s = lab.netns("s")
    p1 = lab.netns("p1")
    p2 = lab.netns("p2")
    lab.veth(h, "h0", s, "sh")
    lab.veth(p1, "p0", s, "s1")
    lab.veth(p2, "p0", s, "s2")
    lab.bridge(s, "br0", "sh", "s1", "s2")
    h.addr("h0", f"{H4}/24")
    p1.addr("p0", f"{P4}/24")
    p2.addr("p0", f"{P4}/24")
    lab.wait_links_up()
    r = h.run(program("pkneigh"), "-c", "1", P4)
    assert r.returncode == 1, r
    lines = masked(r.stdout).splitlines(keepends=True)
    assert lines[0] == banner() and "".join(lines[-2:]) == summary(1, 1, 2), r
    assert sorted(lines[1:3]) == sorted([reply(p1.mac("p0")), reply(p2.mac("p0"))]), r

    # Detection finds the address taken and stops at the first answer.
    r = h.run(program("pkneigh"), "-D", P4)
    assert r.returncode == 1, r
    assert masked(r.stdout).endswith(summary(1, 1, 1)), r
