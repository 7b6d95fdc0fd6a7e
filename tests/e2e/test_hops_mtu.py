"""pkhops across a link narrower than its probes (R1 -- R2 at MTU 1280 while
A sends 1500-byte probes), both families: a too-big report ends the attempt
and the hop's next probe leaves in fragments, on the first run and on the
runs after it, while the kernel remembers the path MTU. Also a long trace
with few descriptors allowed."""

import ipaddress
import os
import re
import struct
import sys

import pytest

from hops_support import (B4, B6, R1A4, R1A6, R1B4, R2A4, R2A6, TOO_MANY, Path, hop, local, masked,
                          resume)
from netns import program

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3"


def spawn(ns, script, *args):
    bg = ns.spawn(PYTHON, os.path.join(HERE, script), *args)
    bg.wait_for(r"(ready|sent)\n")
    return bg


def datagrams(capture: str, destination: str) -> list[dict]:
    """The UDP datagrams and fragments to destination in a stamped capture,
    larger than the foreign prober's: arrival, the port (first pieces only),
    whether the sender fragmented it, and the IP length of the piece."""
    target = ipaddress.ip_address(destination).packed
    out = []
    for m in re.finditer(r"frame at=([\d.]+) hex=([0-9a-f]+)", capture):
        at, frame = float(m.group(1)), bytes.fromhex(m.group(2))
        ethertype, ip = frame[12:14], frame[14:]
        if ethertype == b"\x08\x00" and len(ip) >= 28 and ip[9] == 17 and ip[16:20] == target:
            header = (ip[0] & 15) * 4
            flags = struct.unpack("!H", ip[6:8])[0]
            first = flags & 0x1fff == 0
            piece = {"at": at, "fragment": bool(flags & 0x2000) or not first,
                     "length": struct.unpack("!H", ip[2:4])[0], "first": first,
                     "port": struct.unpack("!H", ip[header + 2:header + 4])[0] if first else None}
        elif ethertype == b"\x86\xdd" and len(ip) >= 48 and ip[24:40] == target and ip[6] in (17, 44):
            piece = {"at": at, "length": 40 + struct.unpack("!H", ip[4:6])[0]}
            if ip[6] == 17:
                piece.update(fragment=False, first=True, port=struct.unpack("!H", ip[42:44])[0])
            elif ip[40] == 17:
                first = struct.unpack("!H", ip[42:44])[0] >> 3 == 0
                piece.update(fragment=True, first=first,
                             port=struct.unpack("!H", ip[50:52])[0] if first and len(ip) >= 56 else None)
            else:
                continue
        else:
            continue
        if piece["length"] > 200:
            out.append(piece)
    return out


def first_pieces(capture: str, destination: str) -> dict[int, list[dict]]:
    by_port: dict[int, list[dict]] = {}
    for p in datagrams(capture, destination):
        if p["first"]:
            by_port.setdefault(p["port"], []).append(p)
    return by_port


def path_mtu(ns, target: str) -> str | None:
    m = re.search(r"\bmtu (\d+)", ns.ip("-6" if ":" in target else "-4", "route", "get", target).stdout)
    return m.group(1) if m else None


@pytest.mark.parametrize(
    "family, target, expected, wait",
    [
        pytest.param("4", B4, hop(1, R1A4) + hop(2, R2A4) + hop(3, B4, " reached") + resume(hops=3, back=3), 1.0,
                     id="ipv4"),
        pytest.param("6", B6, "{pmtu}" + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached")
                     + resume(hops=3, back=1), 5.0, id="ipv6"),
    ],
)
def test_link_narrower_than_the_probes(lab, family, target, expected, wait):
    path = Path(lab, mtu_r1r2=1280)
    path.a.ip(f"-{family}", "route", "flush", "cache")
    assert path_mtu(path.a, target) is None
    # Another program's small datagrams to the same ports, out to R2 and B.
    spawn(path.a, "hops_foreign.py", "5", *[f"{target},{44444 + i},{2 + i % 2}" for i in range(4)])
    for run in ("first", "again"):
        wire = spawn(path.r1, "wire_capture.py", "r1a", "--stamped")
        r = path.a.run(program("pkhops"), "-n", target, timeout=90)
        wire.stop()
        pmtu = local(1, "pmtu 1500" if run == "first" else "pmtu 1280")
        assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected.format(pmtu=pmtu), ""), (run, r)
        assert path_mtu(path.a, target) == "1280", run
        sent = first_pieces(wire.stdout, target)
        if run == "first":
            # Hop 2's first probe left whole and met the narrow link; its
            # next attempt went out at once, in fragments, as did hop 3's.
            assert sorted(sent) == [44444, 44445, 44446, 44447], sent
            assert [p["fragment"] for p in sent[44445]] == [False] and sent[44445][0]["length"] == 1500, sent
            assert all(p["fragment"] and p["length"] <= 1280 for p in sent[44446] + sent[44447]), sent
            assert sent[44446][0]["at"] - sent[44445][0]["at"] < 0.8 * wait, sent
        else:
            # The kernel knows the path MTU: every probe past hop 1 leaves in
            # fragments at once, one per hop.
            assert sorted(sent) == [44444, 44445, 44446], sent
            assert all(len(sent[port]) == 1 and sent[port][0]["fragment"] for port in (44445, 44446)), sent


def test_probes_above_the_first_links_mtu_leave_in_fragments(lab):
    path = Path(lab)
    spawn(path.a, "hops_foreign.py", "5", *[f"{B6},{44444 + i},2" for i in range(3)])
    wire = spawn(path.r1, "wire_capture.py", "r1a", "--stamped")
    r = path.a.run(program("pkhops"), "-n", "-l", "2000", B6, timeout=90)
    wire.stop()
    expected = (local(1, "pmtu 1500") + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached")
                + resume(pmtu=2000, hops=3, back=1))
    assert (r.returncode, masked(r.stdout), r.stderr) == (0, expected, ""), r
    pieces = datagrams(wire.stdout, B6)
    assert sorted({p["port"] for p in pieces if p["first"]}) == [44444, 44445, 44446], pieces
    assert all(p["fragment"] and p["length"] <= 1500 for p in pieces), pieces
    assert sum(p["length"] - 48 for p in pieces) >= 3 * 2000 - 3 * 48, pieces


def test_long_trace_with_few_descriptors(lab):
    # 10.9.9.9 loops between R1 and R2: every hop answers, odd ones from R1,
    # even ones from R2. With 16 descriptors the tool cannot keep a socket
    # for every probe in flight; no hop may read "no reply" for it.
    path = Path(lab)
    path.r1.route("10.9.9.9/32", "via", R2A4)
    path.r2.route("10.9.9.9/32", "via", R1B4)
    beside = path.a.spawn(program("pkhops"), "-n", "-p", "50000", "-m", "255", "10.9.9.9")
    spawn(path.a, "hops_foreign.py", "5", "10.9.9.9,44444,1", "10.9.9.9,44450,2")
    r = path.a.run("prlimit", "--nofile=16:16", "--", program("pkhops"), "-n", "10.9.9.9", timeout=120)
    beside.stop()
    lines = re.sub(r" asymm +\d+\n", "\n", masked(r.stdout))
    expected = "".join(hop(n, R1A4 if n % 2 else R2A4) for n in range(1, 31)) + TOO_MANY
    assert (r.returncode, lines, r.stderr) == (0, expected, ""), r
