"""Standard output of every program: a full device, a closed descriptor and a
reader that goes away; standard error on a full pipe left non-blocking, and
Ctrl-C while standard error is full and unread. A second prober of the same
kind runs beside each program that reads answers.

    line  A -- R -- B (netns.Line): pkecho, pkhops and pkskew run in A
    pair  H -- P (neigh_support): pkneigh runs in H
    host  one namespace with a veth pair: pkbond -a
"""

from __future__ import annotations

import os
import re
import select
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from neigh_support import P4, SILENT4, make_pair
from netns import Background, Lab, Line, Netns, Result, program

CAPTURE = Path(__file__).with_name("wire_capture.py")
SENTINEL = b"pk-stream-sentinel"
B4, B6 = Line.B4, Line.B6


@dataclass
class Site:
    ns: Netns                  # where the program runs
    peer: Netns | None = None  # the far end, whose wire is watched
    peer_if: str = ""
    peer_addr: str = ""


def build(lab: Lab, topology: str) -> Site:
    if topology == "line":
        line = Line(lab)
        return Site(line.a, line.b, Line.B_IF, B4)
    if topology == "pair":
        pair = make_pair(lab)
        return Site(pair.h, pair.p, "p0", P4)
    ns = lab.netns("h")
    ns.ip_batch(["link add e0 type veth peer name e1", "link set e0 up", "link set e1 up"])
    return Site(ns)


def beside(site: Site, args: list[str]) -> Background | None:
    """A second prober of the same tool with its own, working standard output."""
    return site.ns.spawn(program(args[0]), *args[1:]) if args else None


def run_full(site: Site, argv: list[str], timeout: float = 30) -> Result:
    with open("/dev/full", "wb") as full:
        p = subprocess.run(site.ns.exec_argv(argv), stdout=full, stderr=subprocess.PIPE, timeout=timeout)
    return Result(argv, p.returncode, "", p.stderr.decode(errors="replace"))


def run_closed(site: Site, argv: list[str], timeout: float = 30) -> Result:
    # The shell closes descriptor 1 right before the program replaces it.
    shell = ["/bin/sh", "-c", 'exec "$0" "$@" >&-', *argv]
    p = subprocess.run(site.ns.exec_argv(shell), capture_output=True, timeout=timeout)
    return Result(argv, p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def run_reader_gone(site: Site, argv: list[str], first_line: bool, timeout: float = 30) -> Result:
    """Closes the pipe after the first line, like `| head -1`, or before the
    first line when first_line is false."""
    p = subprocess.Popen(site.ns.exec_argv(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = p.stdout.readline() if first_line else b""
        p.stdout.close()
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise AssertionError(f"still running {timeout} s after its reader went away: {' '.join(argv)}") from None
    return Result(argv, p.returncode, first.decode(errors="replace"), err.decode(errors="replace"))


def frames_on_wire(site: Site, capture: Background) -> list[bytes]:
    """Every frame the peer saw up to a sentinel datagram sent after the run."""
    code = (
        "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.sendto(sys.argv[2].encode(), (sys.argv[1], 9))"
    )
    site.ns.run("/usr/bin/python3", "-c", code, site.peer_addr, SENTINEL.decode(), check=True)
    capture.wait_for(SENTINEL.hex())
    return [bytes.fromhex(h) for h in re.findall(r"^frame hex=([0-9a-f]+)$", capture.stdout, re.M)]


# tool, topology, arguments of the run, arguments of the prober beside it
FULL_CASES = [
    pytest.param("pkecho", "line", [B4], ["pkecho", "-i", "0.2", B4], id="echo4-endless"),
    pytest.param("pkecho", "line", ["-f", B4], ["pkecho", "-i", "0.2", B4], id="echo4-flood"),
    pytest.param("pkecho", "line", [B6], ["pkecho", "-i", "0.2", B6], id="echo6-endless"),
    pytest.param("pkecho", "line", ["-f", "-6", B6], ["pkecho", "-i", "0.2", B6], id="echo6-flood"),
    pytest.param("pkecho", "host", ["-V"], [], id="echo-version-from-parser"),
    pytest.param("pkhops", "line", ["-n", B4], ["pkhops", "-n", B4], id="hops4"),
    pytest.param("pkhops", "line", ["-n", B6], ["pkhops", "-n", B6], id="hops6"),
    pytest.param("pkneigh", "pair", ["-c", "2", P4], ["pkneigh", P4], id="neigh"),
    pytest.param("pkskew", "line", [B4], ["pkskew", B4], id="skew"),
    pytest.param("pkbond", "host", ["-a"], ["pkbond", "-a"], id="bond-all"),
    pytest.param("pkbond", "host", ["-h"], [], id="bond-help"),
]


@pytest.mark.parametrize("tool, topology, args, other", FULL_CASES)
def test_full_device_ends_the_run_with_a_write_error(lab, tool, topology, args, other):
    site = build(lab, topology)
    beside(site, other)
    r = run_full(site, [program(tool), *args])
    assert (r.returncode, r.stderr) == (1, f"{tool}: write error: No space left on device\n"), r


# tool, topology, arguments, prober beside, report texts that must never reach the wire
CLOSED_CASES = [
    # The prober beside asks for another address: its replies from P would
    # count for this run too, since both share one hardware address.
    pytest.param("pkneigh", "pair", ["-c", "2", P4], ["pkneigh", SILENT4],
                 [b"NEIGHPROBE", b"Unicast reply", b"Sent 2 probes"], id="neigh"),
    pytest.param("pkecho", "line", ["-C", "-c", "2", B4], ["pkecho", "-i", "0.2", B4],
                 [b"PING ", b"bytes from", b"ping statistics"], id="echo4-connected"),
    pytest.param("pkecho", "line", ["-6", "-C", "-c", "2", B6], ["pkecho", "-i", "0.2", B6],
                 [b"PING ", b"bytes from", b"ping statistics"], id="echo6-connected"),
    pytest.param("pkhops", "line", ["-n", B4], ["pkhops", "-n", B4], [b"Resume: pmtu", b"reached"], id="hops4"),
    pytest.param("pkhops", "line", ["-n", B6], ["pkhops", "-n", B6], [b"Resume: pmtu", b"reached"], id="hops6"),
    pytest.param("pkskew", "line", [B4], ["pkskew", B4], [b"host=", b"skewmeter:"], id="skew"),
    pytest.param("pkbond", "host", ["-a"], ["pkbond", "-a"], [], id="bond-all"),
]  # fmt: skip


@pytest.mark.parametrize("tool, topology, args, other, texts", CLOSED_CASES)
def test_closed_output_never_reaches_a_socket(lab, tool, topology, args, other, texts):
    site = build(lab, topology)
    capture = site.peer.spawn("/usr/bin/python3", CAPTURE, site.peer_if) if site.peer else None
    if capture:
        capture.wait_for(r"^ready$")
    beside(site, other)
    r = run_closed(site, [program(tool), *args])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), r
    if capture:
        leaked = [f for f in frames_on_wire(site, capture) if any(t in f for t in texts)]
        assert leaked == [], [f.hex() for f in leaked]


# tool, topology, arguments, prober beside, whether the reader takes the first line.
# A run that ends by itself could hand all its output to the pipe before the
# reader leaves, so those runs find no reader from the start.
GONE_CASES = [
    pytest.param("pkecho", "line", [B4], ["pkecho", "-i", "0.2", B4], True, id="echo4-endless"),
    pytest.param("pkecho", "line", [B6], ["pkecho", "-i", "0.2", B6], True, id="echo6-endless"),
    pytest.param("pkneigh", "pair", [P4], ["pkneigh", P4], True, id="neigh-endless"),
    pytest.param("pkhops", "line", ["-n", B4], ["pkhops", "-n", B4], False, id="hops4"),
    pytest.param("pkskew", "line", [B4], ["pkskew", B4], False, id="skew"),
    # Its only write is the final flush, after the run time's threads are gone.
    pytest.param("pkbond", "host", ["-a"], ["pkbond", "-a"], False, id="bond-all"),
]


@pytest.mark.parametrize("tool, topology, args, other, first_line", GONE_CASES)
def test_reader_going_away_ends_by_the_signal_without_a_message(lab, tool, topology, args, other, first_line):
    site = build(lab, topology)
    beside(site, other)
    r = run_reader_gone(site, [program(tool), *args], first_line)
    assert (r.returncode, r.stderr) == (-signal.SIGPIPE, ""), r
    assert first_line == (r.stdout != ""), r


def run_stderr_full(site: Site, argv: list[str], timeout: float = 30) -> Result:
    with open("/dev/full", "wb") as full:
        p = subprocess.run(site.ns.exec_argv(argv), stdout=subprocess.PIPE, stderr=full, timeout=timeout)
    return Result(argv, p.returncode, p.stdout.decode(errors="replace"), "")


# Failures reported before any probe is sent: nothing is read from the network.
@pytest.mark.parametrize(
    "tool, args",
    [
        pytest.param("pkecho", ["-4", "fd00::1"], id="echo-family"),
        pytest.param("pkneigh", ["fd00::1"], id="neigh-resolve"),
        pytest.param("pkskew", ["fd00::1"], id="skew-resolve"),
    ],
)
def test_error_line_that_cannot_be_shown_keeps_the_status(lab, tool, args):
    site = build(lab, "host")
    r = run_stderr_full(site, [program(tool), *args])
    assert (r.returncode, r.stdout) == (1, ""), r


def fill(fd: int) -> int:
    """Writes to the non-blocking fd until not one more byte fits."""
    total = 0
    for chunk in (b"f" * 4096, b"f"):
        while True:
            try:
                total += os.write(fd, chunk)
            except BlockingIOError:
                break
    return total


def run_on_full_nonblocking_pipe(site: Site, argv: list[str], env: dict[str, str], timeout: float = 30) -> Result:
    """Both streams on one pipe that another program left non-blocking and
    full; its reader starts to drain it only a second after the start."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = fill(write_end)
    try:
        p = subprocess.Popen(site.ns.exec_argv(argv), stdin=subprocess.DEVNULL, stdout=write_end,
                             stderr=write_end, env={**os.environ, **env})
    finally:
        os.close(write_end)
    time.sleep(1)
    got = bytearray()
    deadline = time.monotonic() + timeout
    with os.fdopen(read_end, "rb", buffering=0) as reader:
        while time.monotonic() < deadline:
            if not select.select([reader], [], [], 0.5)[0]:
                continue
            data = reader.read(65536)
            if not data:
                break
            got += data
        else:
            p.kill()
    returncode = p.wait(timeout=5)
    assert got[:filler] == b"f" * filler
    out = bytes(got[filler:])
    return Result(argv, returncode, out.decode(errors="replace"), "", out)


USAGE = "Usage: pkecho [OPTIONS] [DESTINATION]\n\nFor more information, try '--help'.\n"
LOG_LINE = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR src/ping/main\.cpp:\d+\] "


# Nothing here reads the network: each program ends at its first error or its
# version line.
@pytest.mark.parametrize(
    "args, env, status, pattern",
    [
        pytest.param(["--bogus"], {}, 2, re.escape("error: unexpected argument '--bogus' found\n\n" + USAGE),
                     id="parser-usage-error"),
        pytest.param(["-4", "fd00::1"], {"PROBEKIT_LOG": "error"}, 1,
                     re.escape("pkecho: fd00::1: Address family for hostname not supported\n") + LOG_LINE
                     + re.escape("Error running ping: fd00::1: Address family for hostname not supported\n"),
                     id="error-line-and-log-record"),
        pytest.param(["-V"], {"PROBEKIT_LOG": "a/b/c"}, 0,
                     re.escape("warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n"
                               "pkecho from probekit 1.0.0\n"),
                     id="logger-warning"),
    ],
)  # fmt: skip
def test_full_nonblocking_error_output_is_waited_for(lab, args, env, status, pattern):
    site = build(lab, "host")
    r = run_on_full_nonblocking_pipe(site, [program("pkecho"), *args], env)
    assert r.returncode == status, r
    assert re.fullmatch(pattern, r.stdout), r


def full_pipe(blocking: bool) -> tuple[int, int]:
    """A pipe filled to the last byte; its write end blocking or not."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    fill(write_end)
    os.set_blocking(write_end, blocking)
    return read_end, write_end


@pytest.fixture
def full_stderr():
    """Starts argv in a site with standard error on a full pipe, blocking or
    not, that nobody reads; its read end stays open until the test ends."""
    read_ends = []

    def spawn(site: Site, argv: list[str], env: dict[str, str], blocking: bool) -> Background:
        read_end, write_end = full_pipe(blocking)
        read_ends.append(read_end)
        try:
            return site.ns.spawn(*argv, stderr=write_end, env={**os.environ, **env})
        finally:
            os.close(write_end)

    yield spawn
    for fd in read_ends:
        os.close(fd)


def wait_blocked_in_output(pid: int, timeout: float = 20) -> None:
    """Until the program has its Ctrl-C handler and sleeps in a write or in a
    poll for room (its only waits in the cases below)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = Path(f"/proc/{pid}/status").read_text()
        caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        call = Path(f"/proc/{pid}/syscall").read_text().split()[0]
        if caught & (1 << (signal.SIGINT - 1)) and call in ("1", "7"):  # write, poll on x86-64
            return
        time.sleep(0.05)
    raise AssertionError(f"process {pid} never waited on its output")


PIPE_MODES = [pytest.param(False, id="nonblocking"), pytest.param(True, id="blocking")]


# tool, topology, arguments, prober beside, the first line of the run, the
# start of the text after Ctrl-C
INTERRUPTED_RUNS = [
    pytest.param("pkecho", "line", [B4], ["pkecho", "-i", "0.2", B4], r"bytes from",
                 f"\n--- {B4} ping statistics ---\n", id="echo4"),
    pytest.param("pkecho", "line", ["-6", B6], ["pkecho", "-i", "0.2", B6], r"bytes from",
                 f"\n--- {B6} ping statistics ---\n", id="echo6"),
    pytest.param("pkneigh", "pair", [P4], ["pkneigh", P4], r"Unicast reply", "Sent ", id="neigh"),
]  # fmt: skip


# The Ctrl-C record cannot reach standard error: the run still ends as Ctrl-C
# ends it, its statistics on standard output.
@pytest.mark.parametrize("blocking", PIPE_MODES)
@pytest.mark.parametrize("tool, topology, args, other, first, after", INTERRUPTED_RUNS)
def test_ctrl_c_with_warnings_on_a_full_error_output(lab, full_stderr, tool, topology, args, other, first, after,
                                                     blocking):
    site = build(lab, topology)
    beside(site, other)
    run = full_stderr(site, [program(tool), *args], {"PROBEKIT_LOG": "warn"}, blocking)
    run.wait_for(first, timeout=20)
    run.interrupt()
    r = run.wait(timeout=20)
    assert after in r.stdout, r
    if tool == "pkecho":
        assert r.returncode == 0, r
    else:
        sent, received = (int(n) for n in re.search(r"Sent (\d+) probes.*\nReceived (\d+) ", r.stdout).groups())
        assert r.returncode == (0 if sent == received else 1), r


# An error line that finds standard error full waits for room until Ctrl-C;
# the program then ends with the failure's status. Nothing reads the network.
@pytest.mark.parametrize("blocking", PIPE_MODES)
@pytest.mark.parametrize(
    "tool, args",
    [
        pytest.param("pkecho", ["-4", "fd00::1"], id="echo"),
        pytest.param("pkneigh", ["fd00::1"], id="neigh"),
    ],
)
def test_ctrl_c_ends_an_error_line_waiting_for_room(lab, full_stderr, tool, args, blocking):
    site = build(lab, "host")
    run = full_stderr(site, [program(tool), *args], {}, blocking)
    wait_blocked_in_output(run.pid)
    run.interrupt()
    r = run.wait(timeout=20)
    assert (r.returncode, r.stdout) == (1, ""), r
