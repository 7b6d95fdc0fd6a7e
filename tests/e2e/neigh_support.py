"""Helpers shared by the pkneigh tests: a host H and a peer P on one veth.

    H  h0  10.7.0.1/24 --- p0  10.7.0.2/24  P

pkneigh only ever runs inside H (or another test namespace); P watches the
wire with arp_peer.py.
"""

import re
from dataclasses import dataclass
from pathlib import Path

import pytest

from netns import Background, Lab, Netns

PEER_SCRIPT = Path(__file__).with_name("arp_peer.py")
H4, P4 = "10.7.0.1", "10.7.0.2"
SILENT4 = "10.7.0.99"
BROADCAST = "ffffffffffff"


@dataclass
class Pair:
    lab: Lab
    h: Netns
    p: Netns

    @property
    def h_mac(self) -> str:
        return self.h.mac("h0")

    @property
    def p_mac(self) -> str:
        return self.p.mac("p0")


def make_pair(lab: Lab) -> Pair:
    h = lab.netns("h")
    p = lab.netns("p")
    # No IPv6 chatter (reports, solicitations) on the link the tests watch.
    for ns in (h, p):
        ns.sysctl({"net.ipv6.conf.all.disable_ipv6": "1", "net.ipv6.conf.default.disable_ipv6": "1"})
    lab.veth(h, "h0", p, "p0")
    h.addr("h0", f"{H4}/24")
    p.addr("p0", f"{P4}/24")
    lab.wait_links_up()
    return Pair(lab, h, p)


@pytest.fixture
def pair(lab: Lab) -> Pair:
    """H and P on one veth; the tests import it from here."""
    return make_pair(lab)


def start_peer(ns: Netns, *args: str) -> Background:
    """arp_peer.py inside ns, once its socket is open."""
    peer = ns.spawn("/usr/bin/python3", PEER_SCRIPT, *args)
    peer.wait_for(r"^ready$")
    return peer


@dataclass
class ArpFrame:
    dst: str
    src: str
    op: int
    sha: str
    spa: str
    tha: str
    tpa: str
    length: int
    t: float


def _ip(hexed: str) -> str:
    return ".".join(str(int(hexed[i : i + 2], 16)) for i in range(0, 8, 2))


def frames(peer: Background, *, src: str | None = None, count: int = 0, timeout: float = 20.0) -> list[ArpFrame]:
    """ARP frames the peer saw (from src when given), once it has printed at
    least count of them: a frame's line may come after the prober has ended.
    Fails when they do not come within the timeout."""

    def parsed(text: str) -> list[ArpFrame] | None:
        out = []
        for m in re.finditer(r"^frame t=([\d.]+) hex=([0-9a-f]+)$", text, re.M):
            h = m.group(2)
            if len(h) < 84:
                continue
            f = ArpFrame(h[0:12], h[12:24], int(h[40:44], 16), h[44:56], _ip(h[56:64]), h[64:76], _ip(h[76:84]),
                         len(h) // 2, float(m.group(1)))
            if src is None or f.src == src:
                out.append(f)
        return out if len(out) >= count else None

    return peer.wait_until(parsed, f"{count} ARP frames", timeout=timeout)


def mac_hex(mac: str) -> str:
    return mac.replace(":", "").lower()


def banner(target: str = P4, sender: str = H4, ifname: str = "h0") -> str:
    return f"NEIGHPROBE {target} from {sender} {ifname}\n"


def reply(mac: str, source: str = P4) -> str:
    """A reply line with its time masked."""
    return f"Unicast reply from {source} [{mac.upper()}]  Tms\n"


def summary(sent: int, broadcasts: int, received: int) -> str:
    return f"Sent {sent} probes ({broadcasts} broadcast(s)) \nReceived {received} response(s)\n"


def masked(text: str) -> str:
    return re.sub(r"  \d+\.\d{3}ms\n", "  Tms\n", text)
