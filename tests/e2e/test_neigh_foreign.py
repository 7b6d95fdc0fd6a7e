"""pkneigh beside ARP traffic that is not an answer to its probes: replies the
target sends to other hosts, to other probers and to the whole link, and
copies of its own answers. The probing channel is promiscuous, so it sees all
of them; only replies addressed to this prober, one per probe and replier,
count. Duplicate address detection is the exception: there anything the
address's owner sends counts."""

import pytest

from neigh_support import (
    H4,
    P4,
    SILENT4,
    banner,
    masked,
    pair,  # noqa: F401  (fixture)
    reply,
    start_peer,
    summary,
)
from netns import program

SECOND_SOURCE = "10.7.0.50"


@pytest.mark.parametrize(
    "foreign",
    [
        pytest.param(["other-host"], id="replies-to-another-host"),
        pytest.param(["other-address"], id="replies-to-another-address-here"),
        pytest.param(["gratuitous"], id="gratuitous-flood"),
        pytest.param(["not-ethernet"], id="other-hardware-or-protocol"),
        pytest.param(["duplicate"], id="duplicated-answers"),
        pytest.param(["other-host", "other-address", "gratuitous", "not-ethernet", "duplicate"], id="all-at-once"),
    ],
)
def test_only_answers_to_this_prober_count(pair, foreign):
    pair.p.sysctl("net.ipv4.conf.p0.arp_ignore", 8)
    args = [arg for kind in foreign for arg in ("--foreign", kind)]
    peer = start_peer(pair.p, "answer", "p0", P4, *args)
    r = pair.h.run(program("pkneigh"), "-c", "3", P4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == banner() + reply(pair.p_mac) * 3 + summary(3, 1, 3), r
    assert r.stderr == "", r
    assert len(peer.wait_for_count(r"^answered ", 3)) == 3, peer.stdout


def test_detection_takes_the_owners_replies_to_others(pair):
    # Replies from the address to other hosts and addresses, and its
    # broadcasts: whoever sends them owns the address, so it is in use.
    pair.p.sysctl("net.ipv4.conf.p0.arp_ignore", 8)
    peer = start_peer(pair.p, "answer", "p0", SILENT4, "--only-foreign", "--foreign", "other-host",
                      "--foreign", "other-address", "--foreign", "gratuitous")
    r = pair.h.run(program("pkneigh"), "-D", "-c", "2", SILENT4)
    assert r.returncode == 1, r
    assert masked(r.stdout) == banner(target=SILENT4, sender="0.0.0.0") + reply(pair.p_mac, source=SILENT4) + summary(
        1, 1, 1), r
    peer.wait_for(r"^foreign ")
    assert peer.stdout.count("foreign") == 1, peer.stdout


def test_three_probers_on_one_hub_each_count_their_own(lab):
    # H probes twice at once (its own address and a second one given with
    # -s), O probes from another host; the bridge forwards every frame to
    # every port, so each sees the kernel's answers to the others.
    h, o, p, s = (lab.netns(role) for role in ("h", "o", "p", "s"))
    for ns in (h, o, p):
        ns.sysctl({"net.ipv6.conf.all.disable_ipv6": "1", "net.ipv6.conf.default.disable_ipv6": "1"})
    lab.veth(h, "h0", s, "sh")
    lab.veth(o, "o0", s, "so")
    lab.veth(p, "p0", s, "sp")
    lab.bridge(s, "br0", "sh", "so", "sp")
    s.ip("link", "set", "br0", "type", "bridge", "ageing_time", "0")
    h.addr("h0", f"{H4}/24")
    o.addr("o0", "10.7.0.3/24")
    p.addr("p0", f"{P4}/24")
    lab.wait_links_up()

    runs = [
        (h.spawn(program("pkneigh"), "-c", "3", P4), banner()),
        (h.spawn(program("pkneigh"), "-c", "3", "-s", SECOND_SOURCE, P4), banner(sender=SECOND_SOURCE)),
        (o.spawn(program("pkneigh"), "-c", "3", P4), banner(sender="10.7.0.3", ifname="o0")),
    ]
    for run, head in runs:
        r = run.wait(timeout=15)
        assert r.returncode == 0, r
        assert masked(r.stdout) == head + reply(p.mac("p0")) * 3 + summary(3, 1, 3), r
