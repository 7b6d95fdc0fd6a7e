"""pkecho takes an answer only when it is provably about one of its own
requests: other programs' replies and errors, duplicates, replies to requests
never sent and forged node-information replies neither count nor end (or
stretch) a wait. Every case runs beside foreign traffic: a second pkecho, a
peer that duplicates or forges."""

import os
import re
import signal
import time

import pytest

from netns import Background, Line, Netns, program
from ping4_support import start_peer as start_peer4
from ping4_support import title as title4
from ping6_support import TITLE_B, masked, ordered_flood_marks, peer_lines, run_time_ms, statistics
from ping6_support import start_peer as start_peer6


def second_prober(ns: Netns, target: str, *args: str) -> Background:
    """Another pkecho beside the one under test, running until the test ends."""
    prober = ns.spawn(program("pkecho"), *args, target)
    prober.wait_for(r"^PING ")
    return prober


def silence(line: Line, family: str) -> None:
    key = "net.ipv4.icmp_echo_ignore_all" if family == "ipv4" else "net.ipv6.icmp.echo_ignore_all"
    line.b.sysctl(key, 1)


@pytest.mark.parametrize(
    "family, args, sent, max_run_ms",
    [
        # Three cycles of at most 1.2 s, the last cut at the 3 s deadline, then the drain.
        pytest.param("ipv4", [], 3, 5000, id="ipv4"),
        pytest.param("ipv6", [], 3, 5000, id="ipv6"),
        # The first wait alone would take 5 s: the deadline ends it at 3 s.
        pytest.param("ipv6", ["-W", "5"], 1, 4600, id="ipv6-long-wait"),
    ],
)
def test_foreign_traffic_does_not_stretch_waits(line, family, args, sent, max_run_ms):
    silence(line, family)
    target, own = (Line.B4, Line.A4) if family == "ipv4" else (Line.B6, Line.A6)
    # R pings A about five times a second: each request reaches pkecho's raw socket.
    second_prober(line.r, own)
    r = line.a.run(program("pkecho"), "-c", "3", "-w", "3", *args, target, timeout=20)
    assert r.returncode == 0, r
    head = title4() if family == "ipv4" else TITLE_B
    assert masked(r.stdout) == head + statistics(target, sent, 0), r
    assert run_time_ms(r.stdout) < max_run_ms, r


@pytest.mark.parametrize(
    "family, args, body",
    [
        pytest.param("ipv4", ["-f", "-c", "50"], ".\b" * 50, id="ipv4-flood"),
        pytest.param("ipv6", ["-f", "-c", "50"], ".\b" * 50, id="ipv6-flood"),
        pytest.param(
            "ipv6", ["-c", "3"],
            "".join(f"64 bytes from {Line.B6}: icmp_seq={s} ttl=64 time=T ms\n" for s in (1, 2, 3)), id="ipv6-normal",
        ),
    ],
)  # fmt: skip
def test_duplicate_replies_neither_count_nor_end_a_wait(line, family, args, body):
    silence(line, family)
    if family == "ipv4":
        target, head = Line.B4, title4()
        peer = start_peer4(line.b, "answer", "--duplicate")
    else:
        target, head = Line.B6, TITLE_B
        peer = start_peer6(line.b, "echo", "--delay", "0", "--duplicate")
    # Its replies, duplicated too, reach the same namespace with another identifier.
    second_prober(line.a, target)
    r = line.a.run(program("pkecho"), *args, target, timeout=60)
    assert r.returncode == 0, r
    count = int(args[-1])
    assert ordered_flood_marks(masked(r.stdout)) == head + body + statistics(target, count, count), r
    assert len(peer_lines(peer, "request ", count)) >= count


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_errors_about_other_programs_datagrams_are_ignored(line, family):
    target = Line.B4 if family == "ipv4" else Line.B6
    # A second pkecho whose requests die at R: R's time-exceeded errors quote
    # that program's requests, not ours.
    prober = second_prober(line.a, target, "-t", "1")
    r = line.a.run(program("pkecho"), "-c", "3", target)
    assert r.returncode == 0, r
    if family == "ipv4":
        lines = "".join(f"64 bytes from {Line.B4}: icmp_seq={s} ttl=63 time=T ms\n" for s in (1, 2, 3))
        expected = title4() + lines
    else:
        lines = "".join(f"64 bytes from {Line.B6}: icmp_seq={s} ttl=64 time=T ms\n" for s in (1, 2, 3))
        expected = TITLE_B + lines
    assert masked(r.stdout) == expected + statistics(target, 3, 3), r
    # The errors really were there to be ignored.
    if family == "ipv6":
        assert f"From {Line.RA6} icmp_seq=1 Time exceeded" in prober.stdout, prober.stdout


def test_nodeinfo_reply_to_another_query_is_not_counted(line):
    # Ahead of each real reply the peer sends one carrying another nonce.
    peer = start_peer6(line.b, "nodeinfo", "--data", "686f7374", "--forge-first", "6576696c")
    second_prober(line.a, Line.B6)
    r = line.a.run(program("pkecho"), "-N", "name", "-c", "2", "-i", "0.1", Line.B6)
    assert r.returncode == 0, r
    one = f"Node name: host\nReply from {Line.B6}: 20 bytes, time=Tms\n"
    assert masked(r.stdout) == TITLE_B + one * 2 + statistics(Line.B6, 2, 2), r
    assert len(peer_lines(peer, "query ", 2)) == 2, peer.stdout


def test_ipv4_mapped_destination_is_pinged_over_ipv4(line):
    second_prober(line.a, Line.B4)
    mapped = f"::ffff:{Line.B4}"
    r = line.a.run(program("pkecho"), "-c", "2", mapped)
    assert r.returncode == 0, r
    lines = "".join(f"64 bytes from {Line.B4}: icmp_seq={s} ttl=63 time=T ms\n" for s in (1, 2))
    expected = f"PING {mapped} ({Line.B4}) 56(84) bytes of data.\n" + lines + statistics(mapped, 2, 2)
    assert masked(r.stdout) == expected, r
    assert r.stderr == ""


def ipv4_lines(seqs, end="\n") -> str:
    return "".join(f"64 bytes from {Line.B4}: icmp_seq={s} ttl=63 time=T ms{end}" for s in seqs)


def ipv6_lines(seqs) -> str:
    return "".join(f"64 bytes from {Line.B6}: icmp_seq={s} ttl=64 time=T ms\n" for s in seqs)


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_errors_about_requests_to_another_destination_are_not_ours(line, family):
    silence(line, family)
    elsewhere4, elsewhere6 = "10.0.2.3", "fd00:2::3"
    line.b.addr(Line.B_IF, f"{elsewhere4}/24")
    # Deprecated at once, so that B's own answers keep their usual source.
    line.b.ip("addr", "add", f"{elsewhere6}/64", "dev", Line.B_IF, "nodad", "preferred_lft", "0")
    # Ahead of each real reply, an error about a request with our identifier
    # and sequence number that went elsewhere; the real reply follows 50 ms later.
    if family == "ipv4":
        target, elsewhere, head, lines = Line.B4, elsewhere4, title4(), ipv4_lines((1, 2, 3))
        start_peer4(line.b, "answer", "--misdirected-first", elsewhere, "--delay", "0.05")
    else:
        target, elsewhere, head, lines = Line.B6, elsewhere6, TITLE_B, ipv6_lines((1, 2, 3))
        start_peer6(line.b, "echo", "--delay", "0.05", "--misdirected-first", elsewhere)
    # And a second run with the same identifier whose requests to that other
    # address die at R: R's real errors quote our identifier too.
    second_prober(line.a, elsewhere, "-e", "4242", "-t", "1")
    r = line.a.run(program("pkecho"), "-e", "4242", "-c", "3", target, timeout=30)
    assert r.returncode == 0, r
    assert masked(r.stdout) == head + lines + statistics(target, 3, 3), r


def test_ipv4_answers_with_a_bad_checksum_are_dropped(line):
    silence(line, "ipv4")
    # Each request first draws an error about it and a reply, both damaged;
    # the intact reply follows 300 ms later.
    start_peer4(line.b, "answer", "--damaged-first", "--delay", "0.3")
    second_prober(line.r, Line.A4)
    r = line.a.run(program("pkecho"), "-c", "3", Line.B4, timeout=30)
    assert r.returncode == 0, r
    assert masked(r.stdout) == title4() + ipv4_lines((1, 2, 3)) + statistics(Line.B4, 3, 3), r
    # The damaged reply never ended a wait: every round trip holds the delay.
    times = [float(t) for t in re.findall(r" time=([\d.]+) ms", r.stdout)]
    assert len(times) == 3 and min(times) >= 290, r


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_replies_that_came_before_their_request_are_not_answers(line, family):
    silence(line, family)
    # The host is silent; a peer answers request 1, then, while pkecho pauses,
    # answers requests 2 and 3 before they are sent.
    if family == "ipv4":
        target, head, first = Line.B4, title4(), ipv4_lines((1,))
        peer = start_peer4(line.b, "ahead", "2")
    else:
        target, head, first = Line.B6, TITLE_B, ipv6_lines((1,))
        peer = start_peer6(line.b, "ahead", "2")
    second_prober(line.r, Line.A4 if family == "ipv4" else Line.A6)
    r = line.a.run(program("pkecho"), "-c", "3", target, timeout=30)
    assert r.returncode == 0, r
    assert masked(r.stdout) == head + first + statistics(target, 3, 1), r
    assert len(peer_lines(peer, "request ", 3)) == 3, peer.stdout


@pytest.mark.parametrize(
    "family, preload, count",
    [
        pytest.param("ipv4", 3, 3, id="ipv4-l3-c3"),
        pytest.param("ipv4", 5, 2, id="ipv4-l5-c2"),
        pytest.param("ipv6", 3, 3, id="ipv6-l3-c3"),
        pytest.param("ipv6", 5, 2, id="ipv6-l5-c2"),
    ],
)
def test_preload_reads_the_replies_to_its_whole_burst(line, family, preload, count):
    target = Line.B4 if family == "ipv4" else Line.B6
    second_prober(line.a, target)
    r = line.a.run(program("pkecho"), "-l", str(preload), "-c", str(count), target, timeout=30)
    assert r.returncode == 0, r
    if family == "ipv4":
        # The burst shows each reply as a mark; the count then ends the run.
        body = title4() + ".\b" * preload
    else:
        body = TITLE_B + ipv6_lines(range(1, preload + 1))
    assert masked(r.stdout) == body + statistics(target, preload, preload), r


def last_cpu() -> str:
    return str(max(os.sched_getaffinity(0)))


@pytest.mark.parametrize(
    "family, args",
    [
        # Each reply line's first reverse lookup.
        pytest.param("ipv6", ["-l", "3", "-c", "5"], id="ipv6"),
        # The route block's reverse lookups of the hops, after the first mark.
        pytest.param("ipv4", ["-l", "3", "-c", "3", "-R"], id="ipv4"),
    ],
)
def test_round_trips_leave_out_a_slow_reverse_lookup(line, family, args):
    target = Line.B6 if family == "ipv6" else Line.B4
    line.add_dns(host={"b.test": [target]})
    # The first server never answers (dropped on arrival), so every lookup
    # waits a second for it before dnsmasq answers.
    line.a.write_etc("resolv.conf", "nameserver 127.0.0.2\nnameserver 127.0.0.1\nsearch test\n"
                     "options timeout:1 attempts:1\n")
    line.a.nft("table inet slowdns {\n  chain in {\n    type filter hook input priority 0; policy accept;\n"
               "    ip daddr 127.0.0.2 udp dport 53 drop\n    ip daddr 127.0.0.2 tcp dport 53 drop\n  }\n}\n")
    # R pings A meanwhile, from a socket that asks for no receive stamps.
    start_peer6(line.r, "ping", Line.A6 if family == "ipv6" else Line.A4)
    # The kernel stamps arrivals only while some socket on the machine asks
    # for stamps; the first to ask turns that on in work deferred to its own
    # CPU, which runs once the asking task lets it. At a real-time priority
    # on one CPU pkecho keeps that work waiting, as a busy machine may, until
    # it first blocks. Beside another stamping program (a capture, another
    # pkecho) stamping is on already and this shows nothing.
    pkecho = ["chrt", "-f", "10", "taskset", "-c", last_cpu(), program("pkecho")]
    # The burst's replies wait in the socket while the lookups run; their
    # round trips are still those of the network.
    r = line.a.run(*pkecho, *args, "b.test", timeout=60)
    assert r.returncode == 0, r
    if family == "ipv6":
        source = f"b.test ({Line.B6})"
        lines = "".join(f"64 bytes from {source}: icmp_seq={s} ttl=64 time=T ms\n" for s in range(1, 6))
        assert masked(r.stdout) == f"PING b.test(b.test ({Line.B6})) 56 data bytes\n" + lines + statistics(
            "b.test", 5, 5), r
        times = [float(t) for t in re.findall(r" time=([\d.]+) ms", r.stdout)]
        assert len(times) == 5, r
    else:
        assert masked(r.stdout).endswith(statistics("b.test", 3, 3)), r
        m = re.search(r"rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)/", r.stdout)
        assert m, r
        times = [float(m.group(3))]
    assert max(times) < 500, r


@pytest.mark.parametrize(
    "family, args, delay",
    [
        # The wait of the one cycle is -W's second; the reply comes in it.
        pytest.param("ipv6", ["-c", "1"], 0.8, id="ipv6-normal"),
        pytest.param("ipv6", ["-c", "1", "-l", "1", "-W", "3"], 1.5, id="ipv6-preload"),
        pytest.param("ipv6", ["-c", "1", "-N", "name", "-W", "3"], 1.5, id="ipv6-nodeinfo"),
        pytest.param("ipv4", ["-c", "1", "-l", "1", "-W", "3"], 1.5, id="ipv4-preload"),
        # Past the drain that follows an ended wait.
        pytest.param("ipv4", ["-c", "1", "-T", "tsonly", "-W", "3"], 1.5, id="ipv4-timestamp"),
    ],
)
def test_stop_and_continue_during_a_wait_keeps_waiting(line, family, args, delay):
    silence(line, family)
    if family == "ipv4":
        target = Line.B4
        peer = start_peer4(line.b, "answer", "--delay", str(delay))
    elif "-N" in args:
        target = Line.B6
        peer = start_peer6(line.b, "nodeinfo", "--data", "686f7374", "--delay", str(delay))
    else:
        target = Line.B6
        peer = start_peer6(line.b, "echo", "--delay", str(delay))
    # R pings A meanwhile: each of its requests reaches pkecho's raw socket.
    second_prober(line.r, Line.A4 if family == "ipv4" else Line.A6)
    run = line.a.spawn(program("pkecho"), *args, target)
    # Ctrl-Z and fg while pkecho waits for the answer the peer holds back.
    peer.wait_for(r"^(request|query) ", timeout=20)
    run.send_signal(signal.SIGSTOP)
    time.sleep(0.2)
    run.send_signal(signal.SIGCONT)
    r = run.wait(timeout=30)
    assert r.returncode == 0, r
    assert masked(r.stdout).endswith(statistics(target, 1, 1)), r
    if "-N" in args:
        assert f"Reply from {Line.B6}: 20 bytes, time=Tms\n" in masked(r.stdout), r
    assert len(peer.stdout.splitlines()) == 2, peer.stdout  # ready, and the one request


@pytest.mark.parametrize(
    "family, preload",
    [
        pytest.param("ipv4", 3, id="ipv4-l3"),
        pytest.param("ipv4", 10, id="ipv4-l10"),
        pytest.param("ipv6", 3, id="ipv6-l3"),
        pytest.param("ipv6", 10, id="ipv6-l10"),
    ],
)
def test_preload_counts_replies_that_come_after_its_first_wait(line, family, preload):
    silence(line, family)
    # Every reply leaves 1.5 s after its request: the burst's first wait (1 s)
    # ends with nothing; the replies come during the next one, before the
    # statistics block.
    if family == "ipv4":
        target = Line.B4
        start_peer4(line.b, "answer", "--delay", "1.5", "--apart")
    else:
        target = Line.B6
        start_peer6(line.b, "echo", "--delay", "1.5", "--apart")
    second_prober(line.a, target)
    r = line.a.run(program("pkecho"), "-l", str(preload), "-c", str(preload), target, timeout=30)
    assert r.returncode == 0, r
    text = masked(r.stdout)
    tail = statistics(target, preload, preload)
    if family == "ipv4":
        assert text == title4() + ".\b" * preload + tail, r
    else:
        # The replies leave together, in no set order.
        assert text.startswith(TITLE_B) and text.endswith(tail), r
        lines = text[len(TITLE_B) : -len(tail)].splitlines(keepends=True)
        assert sorted(lines) == sorted(ipv6_lines(range(1, preload + 1)).splitlines(keepends=True)), r


def test_ipv6_adaptive_pause_after_a_very_late_reply_is_capped(line):
    silence(line, "ipv6")
    # The first reply comes 4 s late, in the fourth cycle's wait; the requests
    # before it get nothing. Without a cap the pause after it would be 6 s.
    start_peer6(line.b, "late-first", "4")
    second_prober(line.a, Line.B6)
    r = line.a.run(program("pkecho"), "-A", "-c", "5", Line.B6, timeout=60)
    assert r.returncode == 0, r
    text = masked(r.stdout)
    assert text.startswith(TITLE_B + ipv6_lines((1,))), r
    assert "\n5 packets transmitted, " in text, r
    # Four cycles of a 1 s wait, then at most 1 s of pause before the fifth.
    assert run_time_ms(r.stdout) < 8500, r


def test_ctrl_c_ends_an_adaptive_pause_at_once(line):
    silence(line, "ipv6")
    # Reply 1 comes 4 s late within its 10 s wait: a 6 s pause follows it.
    start_peer6(line.b, "late-first", "4")
    second_prober(line.a, Line.B6)
    run = line.a.spawn(program("pkecho"), "-A", "-W", "10", Line.B6)
    run.wait_for(r"icmp_seq=1 ", timeout=30)
    interrupted = time.monotonic()
    run.interrupt()
    r = run.wait(timeout=30)
    took = time.monotonic() - interrupted
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + ipv6_lines((1,)) + statistics(Line.B6, 1, 1), r
    assert took < 3, r
