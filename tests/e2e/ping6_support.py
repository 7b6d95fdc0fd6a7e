"""Helpers shared by the pkecho tests: output masks, the statistics block, log
records, peer scripts and packet counters (ping4_support adds the IPv4 forms),
and the IPv6 title and reply lines."""

import json
import re
from pathlib import Path

from netns import Background, Line, Netns

PEER = Path(__file__).with_name("icmpv6_peer.py")
CAPTURE = Path(__file__).with_name("wire_capture.py")
ECHO_REQUEST, NODEINFO_QUERY = 128, 139

TITLE_B = f"PING {Line.B6}({Line.B6}) 56 data bytes\n"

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


_FLOOD_MARKS = re.compile(r"[.\x08]*\x08[.\x08]*")


def ordered_flood_marks(text: str) -> str:
    """Output with every run of flood marks in which each request's dot comes
    before its reply's backspace, and every request was answered, written as
    ".\b" per request. A reply that misses its cycle's short wait (a loaded
    machine) takes its mark in a later cycle, after the next request's dot."""

    def order(m: re.Match) -> str:
        marks, depth = m.group(0), 0
        for mark in marks:
            depth += 1 if mark == "." else -1
            if depth < 0:
                return marks
        return ".\b" * marks.count("\b") if depth == 0 else marks

    return _FLOOD_MARKS.sub(order, text)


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


def reply(seq: int, ttl: int = 64, source: str = Line.B6, size: int = 64) -> str:
    """One IPv6 reply line with its time masked."""
    return f"{size} bytes from {source}: icmp_seq={seq} ttl={ttl} time=T ms\n"


def log_messages(stderr: str, level: str) -> list[str]:
    """Messages of the log records of one level ("[date LEVEL file:line] message")."""
    rx = re.compile(rf"^\[[^\]]* {level} [^\]]*\] (.*)$")
    return [m.group(1) for m in map(rx.match, stderr.splitlines()) if m]


def start_script(ns: Netns, script: Path, *args: str) -> Background:
    """A peer script inside ns, once it reports its socket open."""
    peer = ns.spawn("/usr/bin/python3", script, *args)
    peer.wait_for(r"^ready$")
    return peer


def start_peer(ns: Netns, *args: str) -> Background:
    """icmpv6_peer.py inside ns, once it reports its socket open."""
    return start_script(ns, PEER, *args)


def peer_lines(peer: Background, prefix: str, at_least: int = 0) -> list[str]:
    """The peer's lines that start with prefix, once at least at_least of them
    are out: a peer prints about a packet after it came, maybe after the tool
    has ended."""
    if at_least:
        peer.wait_for_count("^" + re.escape(prefix), at_least)
    return [line for line in peer.stdout.splitlines() if line.startswith(prefix)]


def start_send_capture(ns: Netns, ifname: str) -> Background:
    """wire_capture.py --sent on ifname of ns: the frames ns sends there, with
    the kernel's stamps of their leaving (what the tool did, not when a peer
    got round to reading it)."""
    return start_script(ns, CAPTURE, ifname, "--sent")


def _icmp_type(frame: bytes) -> int | None:
    """The ICMPv6 type of an Ethernet frame, or None for any other frame."""
    if frame[12:14] == b"\x86\xdd" and len(frame) > 54 and frame[20] == 58:
        return frame[54]
    return None


def send_gaps(capture: Background, icmp_type: int, count: int, timeout: float = 20.0) -> list[float]:
    """Seconds between the kernel's stamps of the first count ICMPv6 messages of
    icmp_type that the capture saw leave, once it has seen that many."""
    rx = re.compile(r"^sent t=([\d.]+) hex=([0-9a-f]+)$", re.M)

    def stamps(text: str) -> list[float] | None:
        got = [float(t) for t, frame in rx.findall(text) if _icmp_type(bytes.fromhex(frame)) == icmp_type]
        return got[:count] if len(got) >= count else None

    times = capture.wait_until(stamps, f"{count} ICMPv6 messages of type {icmp_type}", timeout=timeout)
    return [b - a for a, b in zip(times, times[1:])]


def count_sent(ns: Netns, match: str) -> None:
    """Counts the packets that ns sends and that match an nft expression; read with sent_count."""
    ns.nft(
        "table inet pkcount {\n"
        "  chain out {\n"
        "    type filter hook output priority 0; policy accept;\n"
        f"    {match} counter\n"
        "  }\n"
        "}\n"
    )


def sent_count(ns: Netns) -> int:
    """The packets counted since count_sent."""
    ruleset = json.loads(ns.run("nft", "-j", "list", "chain", "inet", "pkcount", "out", check=True).stdout)
    rules = [item["rule"] for item in ruleset["nftables"] if "rule" in item]
    counters = [e["counter"]["packets"] for rule in rules for e in rule["expr"] if "counter" in e]
    assert len(counters) == 1, ruleset
    return counters[0]
