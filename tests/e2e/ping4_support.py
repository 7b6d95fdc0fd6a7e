"""Helpers shared by the pkecho IPv4 tests; the family-neutral ones come from ping6_support."""

import re
from pathlib import Path

from netns import Background, Line, Netns
from ping6_support import (  # noqa: F401  (the IPv4 tests import these from here)
    count_sent,
    masked,
    ordered_flood_marks,
    peer_lines,
    run_time_ms,
    sent_count,
    start_script,
    statistics,
)

PEER = Path(__file__).with_name("icmp4_peer.py")


def title(size: int = 56, target: str = Line.B4, name: str | None = None, extra: int = 0, source: str = "") -> str:
    """The IPv4 title line; extra is the 40-byte option allowance of -R and -T."""
    name = name or target
    via = f"from {source} " if source else ""
    return f"PING {name} ({target}) {via}{size}({size + 28 + extra}) bytes of data.\n"


def reply(seq: int, ttl: int = 63, source: str = Line.B4, size: int = 64, end: str = "\n") -> str:
    """One reply line with its time masked."""
    return f"{size} bytes from {source}: icmp_seq={seq} ttl={ttl} time=T ms{end}"


def start_peer(ns: Netns, *args: str) -> Background:
    """icmp4_peer.py inside ns, once it reports its socket open."""
    return start_script(ns, PEER, *args)


def captured(peer: Background, count: int) -> list[dict[str, str]]:
    """The first count request lines of a capture peer, as field dictionaries."""
    lines = peer_lines(peer, "request ", at_least=count)
    return [dict(field.split("=", 1) for field in line.split()[1:]) for line in lines[:count]]


def transmitted(text: str) -> int:
    m = re.search(r"(\d+) packets transmitted", text)
    assert m, text
    return int(m.group(1))
