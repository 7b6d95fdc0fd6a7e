"""pkecho -N: node-information queries to B, answered by a small responder in
B (the kernel does not answer them), built as each case asks."""

import os
import statistics as stats
import time

import pytest

from netns import Line, program
from ping6_support import (
    NODEINFO_QUERY,
    TITLE_B,
    log_messages,
    masked,
    peer_lines,
    send_gaps,
    start_peer,
    start_send_capture,
    statistics,
)
V6_DATA = "fd000002000000000000000000000002" + "fe800000000000000000000000000001" + "ff" * 8


def reply_line(size: int) -> str:
    return f"Reply from {Line.B6}: {size} bytes, time=Tms\n"


@pytest.mark.parametrize(
    "word, peer_args, qtype, printed, size",
    [
        pytest.param("name", ["--data", "686f73740000"], 2, "Node name: host\n", 22, id="name-trailing-nuls"),
        pytest.param("name", ["--data", "ff00"], 2, "Node name: (binary data, 2 bytes)\n", 18, id="name-binary"),
        # A TTL and a DNS-encoded name: the bytes inside show as escapes.
        pytest.param(
            "name", ["--data", "00000000036265650000"], 2, "Node name: \\x00\\x00\\x00\\x00\\x03bee\n", 26,
            id="name-inner-nuls",
        ),
        pytest.param(
            "ipv6", ["--data", V6_DATA], 0,
            "IPv6 addresses: 40 bytes of data\n  fd00:2::2\n  fe80::1\n", 56, id="ipv6-short-rest-ignored",
        ),
        pytest.param(
            "ipv4-all", ["--data", "0a000202c0000207abcd"], 1,
            "IPv4 addresses: 10 bytes of data\n  10.0.2.2\n  192.0.2.7\n", 26, id="ipv4-all",
        ),
        pytest.param(
            "name", ["--raw", "8c000000000200000000000000000000"], 2, "No data in nodeinfo reply\n", 16,
            id="exactly-16-bytes",
        ),
        pytest.param(
            "name", ["--qtype", "5", "--data", "010203"], 2, "Unknown nodeinfo data type: 5, 3 bytes\n", 19,
            id="unknown-reply-type",
        ),
    ],
)  # fmt: skip
def test_replies(line, word, peer_args, qtype, printed, size):
    peer = start_peer(line.b, "nodeinfo", *peer_args)
    r = line.a.run(program("pkecho"), "-N", word, "-c", "1", "-i", "0.1", Line.B6)
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + printed + reply_line(size) + statistics(Line.B6, 1, 1), r
    assert [q.split(" t=")[0] for q in peer_lines(peer, "query ", 1)] == [f"query qtype={qtype} flags=0 len=24"]


def test_unknown_word_sends_name_query(line):
    peer = start_peer(line.b, "nodeinfo", "--data", "6100")
    env = dict(os.environ, PROBEKIT_LOG="warn")
    r = line.a.run(program("pkecho"), "-N", "subject-name=x", "-c", "1", "-i", "0.1", Line.B6, env=env)
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + "Node name: a\n" + reply_line(18) + statistics(Line.B6, 1, 1), r
    warnings = [l for l in r.stderr.splitlines() if "WARN" in l]
    assert len(warnings) == 1 and warnings[0].endswith("] Unsupported nodeinfo query type: subject-name=x"), r
    assert [q.split(" t=")[0] for q in peer_lines(peer, "query ", 1)] == ["query qtype=2 flags=0 len=24"]


@pytest.mark.parametrize(
    "peer_args",
    [
        pytest.param(None, id="no-responder"),
        # Too short for query type and flags: read, but not counted.
        pytest.param(["--raw", "8c00000000020000"], id="reply-too-short"),
    ],
)
def test_queries_without_counted_replies(line, peer_args):
    peer = start_peer(line.b, "nodeinfo", *peer_args) if peer_args else None
    r = line.a.run(program("pkecho"), "-N", "name", "-c", "2", "-W", "0.3", "-i", "0.1", Line.B6)
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + statistics(Line.B6, 2, 0), r
    if peer:
        assert len(peer_lines(peer, "query ", 2)) == 2, peer.stdout


@pytest.mark.parametrize(
    "interval, min_gap, max_median_gap",
    [
        pytest.param("0.5", 0.5, 0.9, id="half-second"),
        pytest.param("0", 1.0, 1.4, id="zero-means-one-second"),
    ],
)
def test_interval_paces_queries(line, interval, min_gap, max_median_gap):
    start_peer(line.b, "nodeinfo", "--data", "6100")
    sent = start_send_capture(line.a, Line.A_IF)
    r = line.a.run(program("pkecho"), "-N", "name", "-c", "3", "-i", interval, Line.B6)
    assert r.returncode == 0, r
    assert masked(r.stdout).endswith(statistics(Line.B6, 3, 3)), r
    gaps = send_gaps(sent, NODEINFO_QUERY, 3)
    assert len(gaps) == 2, sent.stdout
    assert min(gaps) >= min_gap - 0.01, gaps
    assert stats.median(gaps) < max_median_gap, gaps


@pytest.mark.parametrize("host", [Line.B4, "bee.test"])
def test_needs_an_ipv6_literal(line, host):
    r = line.a.run(program("pkecho"), "-N", "name", host)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pkecho: {host}: Address family for hostname not supported\n"), r


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(["-N", "name"], id="nodeinfo"),
        pytest.param(["-6"], id="echo"),
    ],
)
def test_mapped_address_is_refused(line, args):
    """A mapped address names an IPv4 host: -N refuses it as -6 does, before any query."""
    mapped = f"::ffff:{Line.B4}"
    peer = start_peer(line.b, "nodeinfo", "--data", "6100")
    env = dict(os.environ, PROBEKIT_LOG="error")
    r = line.a.run(program("pkecho"), *args, "-c", "1", "-W", "0.3", mapped, env=env)
    message = f"{mapped}: Address family for hostname not supported"
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr.startswith(f"pkecho: {message}\n"), r
    assert log_messages(r.stderr, "ERROR") == [f"Error running ping: {message}"], r
    assert peer_lines(peer, "query ") == [], peer.stdout


def test_failed_sends_pause_and_count(lab):
    """With no route to the target every send fails: each failure still ends
    its cycle with the pause and counts toward -c, but not as transmitted."""
    alone = lab.netns("a")  # only lo: no route to any IPv6 address
    target = "fd00:99::1"
    env = dict(os.environ, PROBEKIT_LOG="error")
    started = time.monotonic()
    r = alone.run(program("pkecho"), "-N", "name", "-c", "3", "-i", "0.2", target, env=env, timeout=10)
    elapsed = time.monotonic() - started
    assert r.returncode == 0, r
    assert masked(r.stdout) == f"PING {target}({target}) 56 data bytes\n" + statistics(target, 0, 0), r
    unreachable = "Failed to send nodeinfo query: Network is unreachable (os error 101)"
    assert log_messages(r.stderr, "ERROR") == [unreachable] * 3, r
    assert elapsed >= 0.6, elapsed
