"""pkecho over IPv4 when things go wrong: ICMP errors from the router, start-up
failures and the command line's exit statuses."""

import shutil

import pytest

from netns import Line, cannot_run, program, run
from ping4_support import masked, statistics, title


@pytest.mark.parametrize(
    "args, route, body, errors",
    [
        pytest.param(["-t", "1"], None, title(), 3, id="time-exceeded"),
        pytest.param([], "unreachable", title(), 3, id="destination-unreachable"),
        pytest.param([], "prohibit", title(), 3, id="administratively-prohibited"),
        # Flood waits 10 ms per request and has no drain: on a loaded machine
        # the last request's error may come after the statistics block.
        pytest.param(["-f", "-t", "1"], None, title() + "...", (2, 3), id="flood"),
        pytest.param(["-T", "tsonly", "-t", "1"], None, title(extra=40), 3, id="timestamp-mode"),
        # The count is reached by the burst, which still reads all its answers.
        pytest.param(["-l", "3", "-t", "1"], None, title(), 3, id="preload"),
    ],
)
def test_icmp_errors_are_counted(line, args, route, body, errors):
    # Unreachable answers share a rate limit with the router's other errors.
    line.r.sysctl("net.ipv4.icmp_ratemask", 0)
    if route:
        line.r.route(route, f"{Line.B4}/32")
    # -O prints nothing for a counted error: only time-outs are outstanding.
    r = line.a.run(program("pkecho"), "-O", "-c", "3", *args, Line.B4)
    assert r.returncode == 0, r
    counts = errors if isinstance(errors, tuple) else (errors,)
    assert masked(r.stdout) in [body + statistics(Line.B4, 3, 0, errors=n) for n in counts], r
    assert r.stderr == ""


@pytest.mark.parametrize(
    "args, records, message",
    [
        pytest.param(["nosuch.test"], {}, "nosuch.test: Name or service not known", id="unknown-host"),
        pytest.param(["-4", "six.test"], dict(aaaa={"six.test": [Line.B6]}), "Failed to lookup A address",
                     id="forced-a-lookup-fails"),
        pytest.param(["-6", "four.test"], dict(a={"four.test": [Line.B4]}), "Failed to lookup AAAA address",
                     id="forced-aaaa-lookup-fails"),
        pytest.param(["-4", Line.B6], None, f"{Line.B6}: Address family for hostname not supported",
                     id="ipv6-literal-with-ipv4-option"),
        # -R implies IPv4.
        pytest.param(["-R", Line.B6], None, f"{Line.B6}: Address family for hostname not supported",
                     id="ipv6-literal-with-record-route"),
        pytest.param(["-6", Line.B4], None, f"{Line.B4}: Address family for hostname not supported",
                     id="ipv4-literal-with-ipv6-option"),
        pytest.param(["-N", "name", Line.B4], None, f"{Line.B4}: Address family for hostname not supported",
                     id="nodeinfo-needs-ipv6-literal"),
        pytest.param(["-I", "nosuch0", Line.B4], None, "Failed to bind to interface", id="no-such-interface"),
        pytest.param(["-B", Line.B4, Line.B4], None, "Failed to bind to strict source", id="source-not-local"),
    ],
)
def test_start_up_failures(line, args, records, message):
    if records is not None:
        line.add_dns(**records)
    r = line.a.run(program("pkecho"), "-c", "1", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pkecho: {message}\n"), r


@pytest.mark.parametrize("target", [Line.B4, Line.B6], ids=["ipv4", "ipv6"])
def test_payload_beyond_a_datagram_is_a_send_failure(line, target):
    # Refused like the kernel refuses an oversized datagram, without first
    # trying to allocate the request.
    env = {"PROBEKIT_LOG": "error", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    r = line.a.run(program("pkecho"), "-c", "2", "-s", str(2**64 - 1), target, env=env)
    assert r.returncode == 0, r
    assert "bytes from" not in r.stdout, r
    # The normal loop ends at the failed send; the statistics still follow.
    assert "\n1 packets transmitted, 0 received, 100.0% packet loss, time " in r.stdout, r
    assert "Failed to send ICMP request: Message too long (os error 90)" in r.stderr, r


@pytest.mark.parametrize("target", [Line.B4, Line.B6], ids=["ipv4", "ipv6"])
def test_raw_socket_refused(line, target):
    if shutil.which("capsh") is None:
        cannot_run("capsh is not installed (Debian package libcap2-bin)")
    without_raw = ["capsh", "--drop=cap_net_raw", "--", "-c", 'exec "$0" "$@"']
    # The same confinement really makes a raw socket fail with EPERM.
    probe = "import socket; socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)"
    check = line.a.run(*without_raw, "/usr/bin/python3", "-c", probe)
    assert check.returncode != 0 and "[Errno 1] Operation not permitted" in check.stderr, check

    r = line.a.run(*without_raw, program("pkecho"), "-c", "1", target)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "pkecho: socket: Operation not permitted\n"), r


MISSING_DESTINATION = (
    "error: the following required arguments were not provided:\n"
    "  <DESTINATION>\n"
    "\n"
    "Usage: pkecho [OPTIONS] <DESTINATION>\n"
    "\n"
    "For more information, try '--help'.\n"
)


@pytest.mark.parametrize(
    "args, status, stdout, stderr",
    [
        pytest.param(["-V"], 0, "pkecho from probekit 1.0.0\n", "", id="version"),
        pytest.param([], 2, "", MISSING_DESTINATION, id="missing-destination"),
    ],
)
def test_command_line_exit_statuses(args, status, stdout, stderr):
    # Nothing here reaches the network: the parser ends the run first.
    r = run([program("pkecho"), *args])
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr), r


def test_help_exit_status():
    r = run([program("pkecho"), "-h"])
    assert r.returncode == 0, r
    assert "Usage: pkecho [OPTIONS] [DESTINATION]" in r.stdout, r
    assert r.stderr == ""
