"""Helpers shared by the pkecho IPv6 and node-information tests."""

import re
from pathlib import Path

from netns import Background, Netns

PEER = Path(__file__).with_name("icmpv6_peer.py")

_RTT = re.compile(r"time=\d+\.\d{3} ms")
_NODEINFO_RTT = re.compile(r"time=\d+\.\d{3}ms")
_RUN_TIME = re.compile(r"time \d+ms")
_RTT_LINE = re.compile(r"rtt min/avg/max/mdev = \d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3} ms")


def masked(text: str) -> str:
    """Output with the measured values (round trips, run time) replaced by T."""
    text = _RTT.sub("time=T ms", text)
    text = _NODEINFO_RTT.sub("time=Tms", text)
    text = _RUN_TIME.sub("time Tms", text)
    return _RTT_LINE.sub("rtt min/avg/max/mdev = T/T/T/T ms", text)


def run_time_ms(text: str) -> int:
    """The "time {n}ms" of the statistics block."""
    m = re.search(r"packet loss, time (\d+)ms", text)
    assert m, text
    return int(m.group(1))


def statistics(name: str, transmitted: int, received: int, errors: int = 0) -> str:
    """The statistics block with its measured values masked."""
    loss = 0.0 if transmitted == 0 else (transmitted - received) / transmitted * 100
    text = f"\n--- {name} ping statistics ---\n{transmitted} packets transmitted, {received} received, "
    if errors:
        text += f"+{errors} errors, "
    text += f"{loss:.1f}% packet loss, time Tms\n"
    if received:
        text += "rtt min/avg/max/mdev = T/T/T/T ms\n"
    return text + "\n"


def log_messages(stderr: str, level: str) -> list[str]:
    """Messages of the log records of one level ("[date LEVEL file:line] message")."""
    rx = re.compile(rf"^\[[^\]]* {level} [^\]]*\] (.*)$")
    return [m.group(1) for m in map(rx.match, stderr.splitlines()) if m]


def start_peer(ns: Netns, *args: str) -> Background:
    """icmpv6_peer.py inside ns, once it reports its socket open."""
    peer = ns.spawn("/usr/bin/python3", PEER, *args)
    peer.wait_for(r"^ready$")
    return peer


def peer_lines(peer: Background, prefix: str) -> list[str]:
    return [line for line in peer.stdout.splitlines() if line.startswith(prefix)]


def arrival_gaps(peer: Background, prefix: str) -> list[float]:
    """Seconds between consecutive peer lines that start with prefix (their t= values)."""
    times = [float(re.search(r" t=([\d.]+)", line).group(1)) for line in peer_lines(peer, prefix)]
    return [b - a for a, b in zip(times, times[1:])]
