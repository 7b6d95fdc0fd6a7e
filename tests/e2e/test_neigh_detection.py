"""pkneigh -D against an owner that does not answer the probe as the kernel
would: it defends its address with a broadcast reply, announces it, or is
heard replying to someone else. Whatever ARP frame the owner sends means the
address is in use; the traffic around it does not, and a prober in plain
mode beside the detector still counts only its own answers."""

import pytest

from neigh_support import P4, SILENT4, banner, masked, pair, reply, start_peer, summary  # noqa: F401  (pair: fixture)
from netns import program

OWNER = "02:00:00:00:00:42"
ALL_ONES = "ff:ff:ff:ff:ff:ff"
ZERO = "00:00:00:00:00:00"
ELSEWHERE = "02:00:00:00:00:77"


def detector_banner() -> str:
    return banner(target=SILENT4, sender="0.0.0.0")


@pytest.mark.parametrize(
    "op, dst, tha, tpa",
    [
        pytest.param(2, ALL_ONES, ALL_ONES, SILENT4, id="defence-all-ones-to-the-address"),
        pytest.param(2, ALL_ONES, ALL_ONES, "0.0.0.0", id="defence-all-ones-to-nobody"),
        pytest.param(2, ALL_ONES, ZERO, SILENT4, id="defence-zero-to-the-address"),
        pytest.param(2, ALL_ONES, ZERO, "0.0.0.0", id="defence-zero-to-nobody"),
        pytest.param(1, ALL_ONES, ZERO, SILENT4, id="announcement"),
        pytest.param(2, ELSEWHERE, ELSEWHERE, "10.7.0.77", id="reply-to-another-host"),
    ],
)
def test_detection_finds_an_owner_however_it_speaks(pair, op, dst, tha, tpa):
    # The owner repeats its claim; one owner still makes one reply.
    peer = start_peer(pair.p, "defend", "p0", SILENT4, "--claim", f"{op},{dst},{tha},{tpa}", "--owner", OWNER,
                      "--copies", "3", "--delay", "0.2")
    beside = pair.h.spawn(program("pkneigh"), "-c", "2", P4)
    r = pair.h.run(program("pkneigh"), "-D", SILENT4)
    assert r.returncode == 1, r
    assert masked(r.stdout) == detector_banner() + reply(OWNER, source=SILENT4) + summary(1, 1, 1), r
    assert r.stderr == "", r
    peer.wait_for(r"^claimed ")
    assert peer.stdout.count("claimed") == 1, peer.stdout
    b = beside.wait(timeout=15)
    assert b.returncode == 0, b
    assert masked(b.stdout) == banner() + reply(pair.p_mac) * 2 + summary(2, 1, 2), b


def test_detection_passes_by_frames_not_from_an_owner(pair):
    # Other probers of the address, hosts asking for it, replies from other
    # addresses, a frame of another hardware type and one carrying this
    # prober's own hardware address: the address is still free.
    peer = start_peer(pair.p, "defend", "p0", SILENT4)
    beside = pair.h.spawn(program("pkneigh"), "-c", "2", P4)
    r = pair.h.run(program("pkneigh"), "-D", "-c", "2", SILENT4)
    assert r.returncode == 0, r
    assert r.stdout == detector_banner() + summary(2, 2, 0), r
    assert len(peer.wait_for_count(r"^passed ", 2)) == 2, peer.stdout
    b = beside.wait(timeout=15)
    assert b.returncode == 0, b
    assert masked(b.stdout) == banner() + reply(pair.p_mac) * 2 + summary(2, 1, 2), b
