"""pkecho's IPv4 options seen end to end: IP options, and what goes on the wire
(read by a capture peer in B)."""

import re
import struct
import time

import pytest

from netns import Line, program
from ping4_support import captured, count_sent, masked, reply, sent_count, start_peer, statistics, title

A2 = "10.0.1.3"  # a second address of A
HOPS = ["10.0.1.2", Line.RB4, Line.B4, Line.RA4]  # the route the kernel records there and back


def test_record_route_with_count(line):
    r = line.a.run(program("pkecho"), "-R", "-c", "2", Line.B4)
    assert r.returncode == 0, r
    text = masked(r.stdout)
    m = re.fullmatch(
        re.escape(title(extra=40) + reply(1, end=""))
        + r"\nRR: \t(\S+)\n\t(\S+)\n\t(\S+)\n\t(\S+)\n\n"
        + re.escape(reply(2, end="") + "    (same route)\n" + statistics(Line.B4, 2, 2)),
        text,
    )
    assert m, r
    # More than four recorded slots (some repeated): repeats go and the order is shuffled.
    assert sorted(m.groups()) == sorted(HOPS), r


def test_record_route_without_count(line):
    r = line.a.run(program("pkecho"), "-R", "-w", "1", Line.B4)
    assert r.returncode == 0, r
    text = masked(r.stdout)
    route = "RR: \t" + "\n\t".join(HOPS) + "\n"
    head = title(extra=40) + reply(1) + route + reply(2) + " (same route)\n"
    assert text.startswith(head), r
    later = text[len(title(extra=40) + reply(1) + route):text.index("\n--- ")]
    assert re.fullmatch(r"(64 bytes from 10\.0\.2\.2: icmp_seq=\d+ ttl=63 time=T ms\n \(same route\)\n)+", later), r


def two_routers(lab):
    """A -- R1 -- R2 -- B: returns (a, b)."""
    a, r1, r2, b = lab.netns("a"), lab.netns("r1", router=True), lab.netns("r2", router=True), lab.netns("b")
    lab.veth(a, "a0", r1, "r1a")
    lab.veth(r1, "r1b", r2, "r2a")
    lab.veth(r2, "r2b", b, "b0")
    a.addr("a0", "10.0.1.2/24")
    r1.addr("r1a", "10.0.1.1/24")
    r1.addr("r1b", "10.0.3.1/24")
    r2.addr("r2a", "10.0.3.2/24")
    r2.addr("r2b", "10.0.2.1/24")
    b.addr("b0", "10.0.2.2/24")
    a.route("default", "via", "10.0.1.1")
    r1.route("10.0.2.0/24", "via", "10.0.3.2")
    r2.route("10.0.1.0/24", "via", "10.0.3.1")
    b.route("default", "via", "10.0.2.1")
    lab.settle()
    return a, b


@pytest.mark.parametrize(
    "kind, flag, length",
    [("tsonly", 0, 40), ("tsandaddr", 1, 36), ("tsprespec", 3, 36)],
)
def test_timestamp_option_through_two_routers(lab, kind, flag, length):
    a, b = two_routers(lab)
    peer = start_peer(b, "capture")
    r = a.run(program("pkecho"), "-T", kind, "-c", "2", Line.B4)
    assert r.returncode == 0, r
    # The timestamp-mode line always ends itself, count or not.
    lines = "".join(reply(s, ttl=62) for s in (1, 2))
    assert masked(r.stdout) == title(extra=40) + lines + statistics(Line.B4, 2, 2), r
    options = bytes.fromhex(captured(peer, 1)[0]["options"])
    assert options[0] == 0x44 and options[1] == length and options[3] & 0x0F == flag, options.hex()
    if kind != "tsprespec":
        # A, both routers and B have each filled a slot.
        slot = 4 if kind == "tsonly" else 8
        assert options[2] >= 5 + 3 * slot, options.hex()


def test_timestamp_mode_line_in_quiet_mode(line):
    r = line.a.run(program("pkecho"), "-T", "tsonly", "-q", "-c", "2", Line.B4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == title(extra=40) + reply(1) + reply(2) + statistics(Line.B4, 2, 2), r


def test_record_route_and_timestamp_count_both_in_the_title(line):
    r = line.a.run(program("pkecho"), "-R", "-T", "tsandaddr", "-c", "2", Line.B4)
    assert r.returncode == 0, r
    # Each cycle sets the route option again, so the replies carry a route.
    assert masked(r.stdout).startswith(title(extra=80) + reply(1) + "\nRR: \t"), r
    assert r.stdout.count("icmp_seq=") == 2, r


def default_payload_ok(payload: bytes, size: int) -> bool:
    stamp = struct.unpack("!I", payload[:4])[0]
    return (
        len(payload) == size
        and abs(stamp - (int(time.time()) & 0xFFFFFFFF)) < 60
        and payload[4:8] == bytes(4)
        and payload[8:] == bytes((i + 8) % 256 for i in range(8, size))
    )


@pytest.mark.parametrize(
    "args, head, fields, payload",
    [
        pytest.param(["-p", "ab", "-s", "5"], "PATTERN: 0xab\n" + title(size=5), {}, "ab" * 5, id="pattern-one-byte"),
        pytest.param(["-p", "010203", "-s", "8"], "PATTERN: 0x010203\n" + title(size=8), {}, "0102030102030102",
                     id="pattern-replaces-timestamp"),
        pytest.param(["-s", "0"], title(size=0), {}, "", id="size-0"),
        pytest.param(["-s", "5"], title(size=5), {}, "1011121314", id="size-5"),
        pytest.param(["-s", "300"], title(size=300), {}, 300, id="size-300"),
        pytest.param(["-t", "9"], title(), {"ttl": "8"}, 56, id="ttl"),
        pytest.param(["-Q", "0x10"], title(), {"tos": "16"}, 56, id="tclass"),
        pytest.param(["-I", "a0"], title(source="10.0.1.2 a0"), {"src": "10.0.1.2"}, 56, id="interface-name"),
        pytest.param(["-I", A2], title(source=f"{A2} "), {"src": A2}, 56, id="interface-address"),
        pytest.param(["-B", A2], title(source=f"{A2} "), {"src": A2}, 56, id="strict-source"),
        # -B after -I: the address stays, the interface name goes.
        pytest.param(["-I", "a0", "-B", A2], title(source=f"{A2} "), {"src": A2}, 56, id="interface-and-source"),
        pytest.param(["-C"], title(), {"src": "10.0.1.2"}, 56, id="connect"),
    ],
)
def test_on_the_wire(line, args, head, fields, payload):
    line.a.addr("a0", f"{A2}/24")
    line.r.neigh(A2, line.a.mac("a0"), "ra")
    peer = start_peer(line.b, "capture")
    r = line.a.run(program("pkecho"), *args, "-c", "2", Line.B4)
    assert r.returncode == 0, r
    size = int(args[args.index("-s") + 1]) if "-s" in args else 56
    ttl = 63
    expected = head + reply(1, ttl=ttl, size=size + 8) + reply(2, ttl=ttl, size=size + 8) + statistics(Line.B4, 2, 2)
    assert masked(r.stdout) == expected, r
    for request in captured(peer, 2):
        for key, value in fields.items():
            assert request[key] == value, (key, request)
        data = bytes.fromhex(request["payload"])
        if isinstance(payload, int):
            assert default_payload_ok(data, payload), request
        else:
            assert data.hex() == payload, request


def test_mark_reaches_the_packets(line):
    count_sent(line.a, "meta mark 7 icmp type echo-request")
    r = line.a.run(program("pkecho"), "-m", "7", "-c", "3", Line.B4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == title() + "".join(reply(s) for s in (1, 2, 3)) + statistics(Line.B4, 3, 3), r
    assert sent_count(line.a) == 3
