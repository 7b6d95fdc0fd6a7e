"""Output patterns of pkskew for the end-to-end tests."""

import re

DOTS = "." * 50
# Every figure of a summary line takes in scheduling delays: tens of
# milliseconds on a loaded machine. The faults the tests look for move the
# figures by hundreds of milliseconds or more.
SLACK_MS = 50
CTIME = (
    r"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"[ 123]\d \d\d:\d\d:\d\d \d{4}"
)
ISO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}"


def summary_rx(host: str, time_rx: str = CTIME) -> str:
    """The summary line, its figures captured: rtt, deviation, minimum, delta1, delta2."""
    return (
        rf"\nhost={re.escape(host)} rtt=(-?\d+)\((-?\d+)\)ms/(-?\d+)ms "
        rf"delta=(-?\d+)ms/(-?\d+)ms {time_rx}\n"
    )


def measurements(stdout: str, host: str, time_rx: str = CTIME) -> list[tuple[int, ...]]:
    """The figures of every summary line for host, checking that each follows fifty dots."""
    rx = re.compile(re.escape(DOTS) + summary_rx(host, time_rx))
    return [tuple(int(g) for g in m.groups()) for m in rx.finditer(stdout)]


def down(host: str, dots: int = 50) -> str:
    return "." * dots + f"skewmeter: {host} is down\n"

# The kernel's own replies go; the responder's leave with mark 42.
DROP_KERNEL_REPLIES = """
table inet skew {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type { echo-reply, timestamp-reply } meta mark != 42 drop
  }
}
"""


def measured_offset(r, host: str, offset: int) -> tuple[int, ...]:
    """The one measurement of a successful run against host, whose first
    difference must be the responder's offset."""
    assert r.returncode == 0, r
    assert r.stderr == "", r
    got = measurements(r.stdout, host)
    assert len(got) == 1, r
    assert abs(got[0][3] - offset) <= SLACK_MS, r
    return got[0]


# An ICMP information request (type 15, identifier and sequence 0): the
# kernel ignores it, skew_responder prints "sync" for it.
_SEND_SYNC = """
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
sock.sendto(bytes.fromhex("0f00f0ff00000000"), (sys.argv[1], 0))
"""


def answered(sender, target: str, *peers) -> list[int]:
    """How many answers each skew_responder in peers has sent, once all its
    lines are out: a marker sent from sender after the prober has ended comes
    behind every request, and the responders print in order."""
    sender.run("/usr/bin/python3", "-c", _SEND_SYNC, target, check=True)
    counts = []
    for peer in peers:
        peer.wait_for(r"^sync$", timeout=20)
        counts.append(peer.stdout.count("answered"))
    return counts
