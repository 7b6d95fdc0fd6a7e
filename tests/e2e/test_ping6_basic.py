"""pkecho over IPv6 against a real kernel: A pings B through the router R."""

import os

import pytest

from netns import Line, program
from ping6_support import TITLE_B, log_messages, masked, reply, run_time_ms, statistics


def test_count_three_to_literal(line):
    r = line.a.run(program("pkecho"), "-c", "3", "-t", "9", Line.B6)
    assert r.returncode == 0, r
    # The hop limit shown is the one sent with, not the one the reply arrived with.
    assert masked(r.stdout) == TITLE_B + reply(1, 9) + reply(2, 9) + reply(3, 9) + statistics(Line.B6, 3, 3), r
    assert r.stderr == ""
    # Three cycles of 200 ms and no 500 ms collection of late replies afterwards.
    assert 600 <= run_time_ms(r.stdout) < 1100, r


@pytest.mark.parametrize(
    "args, lines",
    [
        # Quiet prints no reply line, but a count still ends each counted reply's line.
        pytest.param(["-q", "-c", "2"], "\n\n", id="quiet-count"),
        pytest.param(["-q", "-w", "0.5"], "", id="quiet-deadline"),
        pytest.param(["-v", "-e", "4660", "-c", "1"], "64 bytes from {b}: icmp_seq=1 ident=4660 ttl=64 time=T ms\n",
                     id="verbose-ident"),
    ],
)  # fmt: skip
def test_reply_line_forms(line, args, lines):
    r = line.a.run(program("pkecho"), *args, Line.B6)
    assert r.returncode == 0, r
    # -v puts its start-up lines ahead of the title.
    assert TITLE_B + lines.format(b=Line.B6) + "\n--- " in masked(r.stdout), r


@pytest.mark.parametrize(
    "args, records, title, source",
    [
        pytest.param(
            ["six.test"],
            dict(aaaa={"six.test": [Line.B6]}, ptr={Line.B6: "bee.test"}),
            f"PING six.test(six.test ({Line.B6})) 56 data bytes\n",
            f"bee.test ({Line.B6})",
            id="aaaa-only",
        ),
        pytest.param(
            ["-6", "dual.test"],
            dict(a={"dual.test": [Line.B4]}, aaaa={"dual.test": [Line.B6]}),
            f"PING dual.test(dual.test ({Line.B6})) 56 data bytes\n",
            f"{Line.B6} ({Line.B6})",
            id="forced-ipv6",
        ),
        pytest.param(
            ["localhost"],
            dict(hosts="127.0.0.1 localhost\n::1 localhost\n"),
            "PING localhost(localhost (::1)) 56 data bytes\n",
            "localhost (::1)",
            id="localhost-aaaa-first",
        ),
    ],
)
def test_host_names(line, args, records, title, source):
    line.add_dns(**records)
    r = line.a.run(program("pkecho"), "-c", "2", *args)
    assert r.returncode == 0, r
    name = args[-1]
    expected = title + reply(1, source=source) + reply(2, source=source) + statistics(name, 2, 2)
    assert masked(r.stdout) == expected, r


@pytest.mark.parametrize("by_name", [False, True], ids=["literal", "host-name"])
def test_link_local_source_names_the_interface(line, by_name):
    router = next(a for a in line.r.addresses(Line.RA_IF) if a.startswith("fe80:"))
    if by_name:
        line.add_dns(aaaa={"rl.test": [router]}, ptr={router: "router.test"})
        target, part, source = "rl.test", f"rl.test(rl.test ({router}))", f"router.test ({router}%{Line.A_IF})"
    else:
        target, part, source = router, f"{router}({router})", f"{router}%{Line.A_IF}"
    r = line.a.run(program("pkecho"), "-c", "1", "-I", Line.A_IF, target)
    assert r.returncode == 0, r
    # The run sends from a0's own link-local address.
    own = next(a for a in line.a.addresses(Line.A_IF) if a.startswith("fe80:"))
    title = f"PING {part} from {own} {Line.A_IF} 56 data bytes\n"
    assert masked(r.stdout) == title + reply(1, source=source) + statistics(target, 1, 1), r


def test_flood(line):
    r = line.a.run(program("pkecho"), "-f", "-c", "5", Line.B6)
    assert r.returncode == 0, r
    assert masked(r.stdout) == TITLE_B + ".\b" * 5 + statistics(Line.B6, 5, 5), r


def test_preload_reads_its_burst_before_the_count_ends_it(line):
    r = line.a.run(program("pkecho"), "-l", "3", "-c", "2", Line.B6)
    assert r.returncode == 0, r
    # Three requests in the burst; the count is reached at once, but the
    # phase still reads the three replies, then ends after the 1 s pause.
    assert masked(r.stdout) == TITLE_B + reply(1) + reply(2) + reply(3) + statistics(Line.B6, 3, 3), r
    assert run_time_ms(r.stdout) >= 1000, r


@pytest.mark.parametrize("wait", ["0.3", "0"])
def test_outstanding_with_silent_target(line, wait):
    line.b.sysctl("net.ipv6.icmp.echo_ignore_all", 1)
    # -W 0 must not mean "wait for ever".
    env = dict(os.environ, PROBEKIT_LOG="warn")
    r = line.a.run(program("pkecho"), "-O", "-W", wait, "-c", "3", Line.B6, timeout=10, env=env)
    assert r.returncode == 0, r
    no_reply = "".join(f"No reply yet for sequence {s}\n" for s in (1, 2, 3))
    assert masked(r.stdout) == TITLE_B + no_reply + statistics(Line.B6, 3, 0), r
    # Every expired wait warns once, with two blanks after the colon.
    assert log_messages(r.stderr, "WARN") == ["Receive error:  Resource temporarily unavailable (os error 11)"] * 3, r


@pytest.mark.parametrize("mode", ["echo", "nodeinfo"])
def test_ctrl_c_prints_statistics(line, mode):
    args = ["-N", "name"] if mode == "nodeinfo" else []
    run = line.a.spawn(program("pkecho"), *args, Line.B6)
    if mode == "echo":
        run.wait_for(r"icmp_seq=2 ")
    else:
        run.wait_for_line()
    run.interrupt()
    r = run.wait(timeout=10)
    assert r.returncode == 0, r
    text = masked(r.stdout)
    assert text.startswith(TITLE_B), r
    block = text[text.index("\n--- ") :]
    if mode == "echo":
        received = text.count("icmp_seq=")
        assert received >= 2, r
        # A signal landing inside a reply wait ends that receive unanswered.
        assert block in (statistics(Line.B6, received, received), statistics(Line.B6, received + 1, received)), r
    else:
        # The query in progress finishes its wait and pause first; no responder.
        # On a loaded machine the signal may land before the first query leaves.
        assert block in (statistics(Line.B6, 1, 0), statistics(Line.B6, 0, 0)), r
