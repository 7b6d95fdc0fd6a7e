"""pkneigh against a kernel peer on one veth: probes on the wire, reply lines, summary, status."""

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


def test_count_three_broadcasts_first_then_unicasts_to_the_learned_address(pair):
    peer = start_peer(pair.p, "capture", "p0")
    r = pair.h.run(program("pkneigh"), "-c", "3", P4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == banner() + reply(pair.p_mac) * 3 + summary(3, 1, 3), r
    assert r.stderr == ""

    sent = frames(peer, src=mac_hex(pair.h_mac), count=3)
    assert len(sent) == 3, peer.stdout
    p_mac = mac_hex(pair.p_mac)
    assert [(f.dst, f.tha) for f in sent] == [(BROADCAST, BROADCAST), (p_mac, p_mac), (p_mac, p_mac)]
    for f in sent:
        assert (f.op, f.sha, f.spa, f.tpa, f.length) == (1, mac_hex(pair.h_mac), H4, P4, 42), f
    # One probe per one-second receive phase.
    gaps = [b.t - a.t for a, b in zip(sent, sent[1:])]
    assert all(0.8 < g < 1.5 for g in gaps), gaps


@pytest.mark.parametrize(
    "args, target, lines, counts, status",
    [
        pytest.param(["-b", "-c", "3"], P4, 3, (3, 3, 3), 0, id="broadcast-only"),
        pytest.param(["-c", "0"], P4, 0, (0, 0, 0), 0, id="count-zero"),
        pytest.param(["-f", "-c", "3"], P4, 1, (1, 1, 1), 0, id="quit-on-first-reply"),
        pytest.param(["-c", "2"], SILENT4, 0, (2, 2, 0), 1, id="silent-address"),
        # The deadline is tested before each probe as whole seconds > 2.
        pytest.param(["-w", "2"], SILENT4, 0, (3, 3, 0), 1, id="deadline"),
        pytest.param(["-w", "0", "-c", "5"], P4, 1, (1, 1, 1), 0, id="deadline-zero"),
    ],
)
def test_runs(pair, args, target, lines, counts, status):
    peer = start_peer(pair.p, "capture", "p0")
    r = pair.h.run(program("pkneigh"), *args, target)
    assert r.returncode == status, r
    assert masked(r.stdout) == banner(target=target) + reply(pair.p_mac) * lines + summary(*counts), r
    assert r.stderr == ""
    sent = frames(peer, src=mac_hex(pair.h_mac), count=counts[0])
    assert len(sent) == counts[0], peer.stdout
    assert sum(f.dst == BROADCAST for f in sent) == counts[1]
    assert all(f.tpa == target for f in sent)


def test_quiet_prints_nothing_and_keeps_the_status(pair):
    ok = pair.h.run(program("pkneigh"), "-q", "-c", "2", P4)
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, "", ""), ok
    silent = pair.h.run(program("pkneigh"), "-q", "-c", "1", SILENT4)
    assert (silent.returncode, silent.stdout, silent.stderr) == (1, "", ""), silent


def test_interval_zero_does_not_wait(pair):
    peer = start_peer(pair.p, "capture", "p0")
    r = pair.h.run(program("pkneigh"), "-i", "0", "-c", "5", SILENT4)
    assert r.returncode == 1, r
    assert r.stdout == banner(target=SILENT4) + summary(5, 5, 0), r
    sent = frames(peer, src=mac_hex(pair.h_mac), count=5)
    assert len(sent) == 5
    assert sent[-1].t - sent[0].t < 0.5, [f.t for f in sent]


def test_frames_that_are_not_replies_from_the_target_do_not_count(pair):
    pair.p.sysctl("net.ipv4.conf.p0.arp_ignore", 8)
    peer = start_peer(pair.p, "answer", "p0", P4, "--noise")
    r = pair.h.run(program("pkneigh"), "-c", "2", P4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == banner() + reply(pair.p_mac) * 2 + summary(2, 1, 2), r
    assert len(peer.wait_for_count(r"^answered ", 2)) == 2, peer.stdout


def test_quit_on_first_reply_after_an_unanswered_probe_fails(pair):
    pair.p.sysctl("net.ipv4.conf.p0.arp_ignore", 8)
    start_peer(pair.p, "answer", "p0", P4, "--skip", "1")
    r = pair.h.run(program("pkneigh"), "-f", "-c", "5", P4)
    assert r.returncode == 1, r
    assert masked(r.stdout) == banner() + reply(pair.p_mac) + summary(2, 2, 1), r


def test_named_interface_that_is_down_is_taken_and_failed_sends_still_count(pair):
    pair.lab.veth(pair.h, "d0", pair.p, "d1", up=False)
    pair.h.addr("d0", "10.6.0.1/24")
    r = pair.h.run(program("pkneigh"), "-I", "d0", "-c", "2", "10.6.0.2")
    assert r.returncode == 1, r
    assert r.stdout == banner(target="10.6.0.2", sender="10.6.0.1", ifname="d0") + summary(2, 2, 0), r
    assert r.stderr == "", r


def test_two_addresses_of_one_name_give_two_runs(pair):
    pair.p.addr("p0", "10.7.0.3/24")
    pair.lab.dns(pair.h, a={"both.test": [P4, "10.7.0.3"], "half.test": [P4, SILENT4]})
    r = pair.h.run(program("pkneigh"), "-c", "1", "both.test")
    assert r.returncode == 0, r
    assert masked(r.stdout) == (
        banner() + reply(pair.p_mac) + summary(1, 1, 1)
        + banner(target="10.7.0.3") + reply(pair.p_mac, source="10.7.0.3") + summary(1, 1, 1)
    ), r
    # Every target must succeed.
    r = pair.h.run(program("pkneigh"), "-c", "1", "half.test")
    assert r.returncode == 1, r
    assert masked(r.stdout) == (
        banner() + reply(pair.p_mac) + summary(1, 1, 1) + banner(target=SILENT4) + summary(1, 1, 0)
    ), r
