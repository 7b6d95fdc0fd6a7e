"""A -- R1 -- R2 -- B for the pkhops end-to-end tests, and the line forms the
tool prints (round trips masked, as they are measurements).

    A  a0  10.1.1.2   fd00:11::2 --- r1a 10.1.1.1  fd00:11::1  R1
    R1 r1b 10.1.2.1   fd00:12::1 --- r2a 10.1.2.2  fd00:12::2  R2
    R2 r2b 10.1.3.1   fd00:13::1 --- b0  10.1.3.2  fd00:13::2  B
"""

from __future__ import annotations

import re

from netns import Lab

A4, A6 = "10.1.1.2", "fd00:11::2"
R1A4, R1A6 = "10.1.1.1", "fd00:11::1"
R1B4, R1B6 = "10.1.2.1", "fd00:12::1"
R2A4, R2A6 = "10.1.2.2", "fd00:12::2"
R2B4, R2B6 = "10.1.3.1", "fd00:13::1"
B4, B6 = "10.1.3.2", "fd00:13::2"

RTT = "<rtt>"
# Eight columns, right-aligned, three decimals: below 10 s a round trip
# fills exactly "[ \d]{3}\d.\d{3}".
_RTT_RX = re.compile(r"[ \d]{3}\d\.\d{3}(?=ms)")


class Path:
    """The four namespaces, links up and neighbours pinned."""

    def __init__(self, lab: Lab, *, mtu_r1r2: int | None = None, mtu_r2b: int | None = None):
        self.lab = lab
        self.a = lab.netns("a")
        self.r1 = lab.netns("r1", router=True)
        self.r2 = lab.netns("r2", router=True)
        self.b = lab.netns("b")
        lab.veth(self.a, "a0", self.r1, "r1a")
        lab.veth(self.r1, "r1b", self.r2, "r2a", mtu=mtu_r1r2)
        lab.veth(self.r2, "r2b", self.b, "b0", mtu=mtu_r2b)
        self.a.addr("a0", f"{A4}/24", f"{A6}/64")
        self.r1.addr("r1a", f"{R1A4}/24", f"{R1A6}/64")
        self.r1.addr("r1b", f"{R1B4}/24", f"{R1B6}/64")
        self.r2.addr("r2a", f"{R2A4}/24", f"{R2A6}/64")
        self.r2.addr("r2b", f"{R2B4}/24", f"{R2B6}/64")
        self.b.addr("b0", f"{B4}/24", f"{B6}/64")
        self.a.ip_batch([f"route add default via {R1A4}", f"route add default via {R1A6}"])
        self.r1.ip_batch([f"route add default via {R2A4}", f"route add default via {R2A6}"])
        self.r2.ip_batch([f"route add default via {R1B4}", f"route add default via {R1B6}"])
        self.b.ip_batch([f"route add default via {R2B4}", f"route add default via {R2B6}"])
        lab.settle()


def masked(text: str) -> str:
    """Output with every round trip (its eight columns) replaced by <rtt>."""
    return _RTT_RX.sub(RTT, text)


def hop(n: int, host: str, suffix: str = "") -> str:
    """A hop line as masked(): prefix, "<rtt>ms" and the suffix (" reached", " !H")."""
    return f"{n:>2}:  {host:<53} {RTT}ms{suffix}\n"


def no_reply(n: int) -> str:
    return f"{n:>2}:  no reply\n"


def local(n: int, ending: str) -> str:
    return f"{n:>2}?: {'[LOCALHOST]':<32} {RTT}ms {ending}\n"


def resume(pmtu: int = 1500, hops: int = 0, back: int = 0) -> str:
    s = f"     Resume: pmtu {pmtu}"
    if hops:
        s += f" hops {hops}"
    if back:
        s += f" back {back}"
    return s + "\n"


TOO_MANY = "     Too many hops: pmtu 1500\n"
PMTU_LINE = local(1, "pmtu 1500")
