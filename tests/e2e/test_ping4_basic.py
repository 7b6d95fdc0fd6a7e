"""pkecho over IPv4 against a real kernel: A pings B through the router R."""

import re
import time

import pytest

from netns import Line, program
from ping4_support import masked, ordered_flood_marks, reply, run_time_ms, start_peer, statistics, title, transmitted

STATS_B = statistics(Line.B4, 3, 3)


def test_readme_demo_pings_loopback_three_times(lab):
    a = lab.netns("a")
    r = a.run(program("pkecho"), "-c", "3", "127.0.0.1")
    assert r.returncode == 0, r
    lines = "".join(reply(s, ttl=64, source="127.0.0.1") for s in (1, 2, 3))
    assert masked(r.stdout) == title(target="127.0.0.1") + lines + statistics("127.0.0.1", 3, 3), r
    assert r.stderr == ""


def test_count_three_shows_ttl_as_received(line):
    # B answers with TTL 200; R takes one off on the way back.
    line.b.sysctl("net.ipv4.ip_default_ttl", 200)
    r = line.a.run(program("pkecho"), "-c", "3", Line.B4)
    assert r.returncode == 0, r
    lines = "".join(reply(s, ttl=199) for s in (1, 2, 3))
    assert masked(r.stdout) == title() + lines + STATS_B, r
    assert re.search(r"\nrtt min/avg/max/mdev = \d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3} ms\n\n$", r.stdout), r
    assert r.stderr == ""
    # Three pauses of 200 ms, then 500 ms of collecting late replies.
    assert run_time_ms(r.stdout) >= 1100, r


@pytest.mark.parametrize(
    "args, head, body",
    [
        pytest.param([], title(), "", id="plain"),
        pytest.param(["-O"], title(), "".join(f"No reply yet for sequence {s}\n" for s in (1, 2, 3)),
                     id="outstanding"),
        # These reads wait as long as -W says; 0 must not mean "for ever".
        pytest.param(["-T", "tsonly", "-W", "0"], title(extra=40), "", id="timestamp-zero-wait"),
        pytest.param(["-l", "2", "-W", "0"], title(), "", id="preload-zero-wait"),
    ],
)
def test_black_holed_target(line, args, head, body):
    line.r.ip("route", "add", "blackhole", f"{Line.B4}/32")
    r = line.a.run(program("pkecho"), "-c", "3", *args, Line.B4, timeout=15)
    assert r.returncode == 0, r
    assert masked(r.stdout) == head + body + statistics(Line.B4, 3, 0), r


@pytest.mark.parametrize(
    "args, expected",
    [
        # One request goes out before the first stop test.
        pytest.param(["-c", "0"], title() + reply(1) + statistics(Line.B4, 1, 1), id="count-zero"),
        pytest.param(
            ["-c", "2", "-s", "0"],
            title(size=0) + reply(1, size=8) + reply(2, size=8) + statistics(Line.B4, 2, 2),
            id="size-0",
        ),
        pytest.param(
            ["-c", "2", "-s", "300"],
            title(size=300) + reply(1, size=308) + reply(2, size=308) + statistics(Line.B4, 2, 2),
            id="size-300",
        ),
        # Quiet drops the reply lines, not the line ends that a count adds.
        pytest.param(["-q", "-c", "2"], title() + "\n\n" + statistics(Line.B4, 2, 2), id="quiet"),
        pytest.param(["-a", "-c", "2"], title() + "\a" + reply(1) + "\a" + reply(2) + statistics(Line.B4, 2, 2),
                     id="audible"),
        pytest.param(["-f", "-c", "5"], title() + ".\b" * 5 + statistics(Line.B4, 5, 5), id="flood"),
        # The burst's replies show as marks; the normal loop goes on at sequence 4.
        pytest.param(["-l", "3", "-c", "5"], title() + ".\b" * 3 + reply(4) + reply(5) + statistics(Line.B4, 5, 5),
                     id="preload"),
        pytest.param(
            ["-v", "-e", "4660", "-c", "1"],
            "pkecho: sock4.fd: 3 (socktype: SOCK_RAW), sock6.fd: 4 (socktype: SOCK_RAW), hints.ai_family: AF_UNSPEC\n"
            f"\nai->ai_family: AF_INET, ai->ai_canonname: '{Line.B4}'\n"
            + title()
            + f"64 bytes from {Line.B4}: icmp_seq=1 ident=4660 ttl=63 time=T ms\n"
            + statistics(Line.B4, 1, 1),
            id="verbose",
        ),
    ],
)
def test_output_modes(line, args, expected):
    r = line.a.run(program("pkecho"), *args, Line.B4)
    assert r.returncode == 0, r
    assert ordered_flood_marks(masked(r.stdout)) == expected, r


def test_print_timestamp_prefix(line):
    r = line.a.run(program("pkecho"), "-D", "-c", "2", Line.B4)
    assert r.returncode == 0, r
    stamps = re.findall(r"^\[(\d+\.\d+)\] ", r.stdout, re.M)
    assert len(stamps) == 2, r
    assert all(abs(float(s) - time.time()) < 60 for s in stamps), r
    text = re.sub(r"^\[\d+\.\d+\] ", "", r.stdout, flags=re.M)
    assert masked(text) == title() + reply(1) + reply(2) + statistics(Line.B4, 2, 2), r


def test_flood_has_no_drain(line):
    r = line.a.run(program("pkecho"), "-f", "-c", "4", Line.B4)
    assert r.returncode == 0, r
    # Four cycles of a 25 ms pause; the 500 ms collection is skipped.
    assert run_time_ms(r.stdout) < 450, r


def test_adaptive_halves_the_pause(line):
    r = line.a.run(program("pkecho"), "-A", "-c", "5", Line.B4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == title() + "".join(reply(s) for s in range(1, 6)) + statistics(Line.B4, 5, 5), r
    # Five pauses of 100 ms (200 ms without -A) and the 500 ms drain.
    assert 1000 <= run_time_ms(r.stdout) < 1450, r


def test_deadline_ends_the_run(line):
    start = time.monotonic()
    r = line.a.run(program("pkecho"), "-w", "1.5", Line.B4)
    elapsed = time.monotonic() - start
    assert r.returncode == 0, r
    sent = transmitted(r.stdout)
    assert 3 <= sent <= 9, r
    text = masked(r.stdout)
    assert text == title() + "".join(reply(s) for s in range(1, sent + 1)) + statistics(Line.B4, sent, sent), r
    # The deadline counts from start-up; the drain adds half a second. The
    # upper bound is read from the tool's own clock: starting and ending a
    # sanitized program on a loaded machine takes seconds of its own.
    assert elapsed >= 1.9, (elapsed, r)
    assert run_time_ms(r.stdout) < 5000, r


def test_ctrl_c_drains_and_prints_statistics(line):
    run = line.a.spawn(program("pkecho"), Line.B4)
    run.wait_for(r"icmp_seq=2 ")
    run.interrupt()
    r = run.wait(timeout=10)
    assert r.returncode == 0, r
    text = masked(r.stdout)
    assert text.startswith(title()), r
    block = text[text.index("\n--- "):]
    received = text.count("icmp_seq=")
    assert received >= 2, r
    assert text == title() + "".join(reply(s) for s in range(1, received + 1)) + block, r
    # A signal landing inside a reply wait ends that receive unanswered.
    assert block in (statistics(Line.B4, received, received), statistics(Line.B4, received + 1, received)), r


@pytest.mark.parametrize(
    "args, source",
    [
        pytest.param([], f"bee.test ({Line.B4})", id="names"),
        pytest.param(["-n"], Line.B4, id="numeric"),
    ],
)
def test_host_name_from_dns(line, args, source):
    line.add_dns(host={"bee.test": [Line.B4]}, cname={"alias.test": "bee.test"})
    r = line.a.run(program("pkecho"), "-c", "2", *args, "alias.test")
    assert r.returncode == 0, r
    # The title and statistics name the canonical name; the lines the PTR name.
    expected = (title(name="bee.test") + reply(1, source=source) + reply(2, source=source)
                + statistics("bee.test", 2, 2))
    assert masked(r.stdout) == expected, r


@pytest.mark.parametrize(
    "peer_args, log_line",
    [
        pytest.param(["--duplicate"], "Failed to find sent time for seq=1", id="duplicate"),
        pytest.param(["--foreign-first"], "Mismatched ID. Expected: ID=1000, got: 1001", id="foreign-identifier"),
    ],
)
def test_replies_not_for_us_are_not_counted(line, peer_args, log_line):
    line.b.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    start_peer(line.b, "answer", *peer_args)
    env = {"PROBEKIT_LOG": "probekit::ping::ping_impl=debug", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    r = line.a.run(program("pkecho"), "-e", "1000", "-c", "2", Line.B4, env=env)
    assert r.returncode == 0, r
    assert masked(r.stdout) == title() + reply(1) + reply(2) + statistics(Line.B4, 2, 2), r
    assert log_line in r.stderr, r


def test_late_reply_is_collected_in_the_drain(line):
    # The reply comes after the 1 s wait of its cycle, while the run is already
    # draining: it is still printed (with its line end) and counted.
    line.b.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    start_peer(line.b, "answer", "--delay", "1.1")
    r = line.a.run(program("pkecho"), "-c", "1", Line.B4)
    assert r.returncode == 0, r
    assert masked(r.stdout) == title() + reply(1) + statistics(Line.B4, 1, 1), r
