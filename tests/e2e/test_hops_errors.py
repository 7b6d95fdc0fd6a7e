"""pkhops start-up failures, the command line, Ctrl-C and a missing raw-socket privilege."""

import re
import shutil

import pytest

from hops_support import B4, B6, PMTU_LINE, R1A4, R1A6, Path, hop, masked, resume
from netns import cannot_run, program

USAGE_TAIL = "\n\nFor more information, try '--help'.\n"


@pytest.fixture
def path(lab):
    return Path(lab)


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["-4", "2001:db8::1"], "IPv6 address specified but -4 option used", id="ipv6-literal-with-4"),
        pytest.param(["-6", "192.0.2.1"], "IPv4 address specified but -6 option used", id="ipv4-literal-with-6"),
        pytest.param(["-4", "-6", "192.0.2.1"], "IPv4 address specified but -6 option used", id="ipv4-literal-both"),
        pytest.param(["fe80::1%nosuch0"], "Unknown interface in destination: nosuch0", id="unknown-zone"),
        pytest.param(["nosuch.test"], "Failed to resolve nosuch.test", id="unknown-name"),
    ],
)
def test_start_up_failure_is_silent_unless_logged(path, args, message):
    path.lab.dns(path.a)
    quiet = path.a.run(program("pkhops"), *args)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (1, "", ""), quiet
    logged = path.a.run(program("pkhops"), *args, env={"PROBEKIT_LOG": "error"})
    assert logged.returncode == 1 and logged.stdout == "", logged
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR src/hopscan/main\.cpp:\d+\] Error: "
                        + re.escape(message) + r"(\n.*)*\n", logged.stderr), logged


@pytest.mark.parametrize(
    "args, stream, text, status",
    [
        pytest.param([], "stderr", "error: the following required arguments were not provided:\n  <DESTINATION>\n\n"
                     "Usage: pkhops [OPTIONS] <DESTINATION>" + USAGE_TAIL, 2, id="no-destination"),
        pytest.param(["-m", "256", "h"], "stderr",
                     "error: invalid value '256' for '-m <HOPS>': 256 is not in 0..=255" + USAGE_TAIL, 2, id="hops"),
        pytest.param(["-p", "65536", "h"], "stderr",
                     "error: invalid value '65536' for '-p <PORT>': 65536 is not in 0..=65535" + USAGE_TAIL, 2,
                     id="port"),
        pytest.param(["-V"], "stdout", "pkhops from probekit 1.0.0\n", 0, id="version"),
    ],
)
def test_command_line(lab, args, stream, text, status):
    ns = lab.netns("a")
    r = ns.run(program("pkhops"), *args)
    assert r.returncode == status, r
    assert (r.stdout if stream == "stdout" else r.stderr) == text, r
    assert (r.stderr if stream == "stdout" else r.stdout) == "", r


@pytest.mark.parametrize(
    "target, first",
    [pytest.param(B4, hop(1, R1A4), id="ipv4"), pytest.param(B6, PMTU_LINE + hop(1, R1A6), id="ipv6")],
)
def test_ctrl_c_prints_a_bare_line_end(path, target, first):
    path.r2.route("blackhole", f"{target}/{32 if '.' in target else 128}")
    bg = path.a.spawn(program("pkhops"), "-n", target)
    bg.wait_for(r"^ 1:  .*\n")
    bg.interrupt()
    r = bg.wait(timeout=15)
    assert (r.returncode, masked(r.stdout), r.stderr) == (1, first + "\n", ""), r


def test_without_raw_socket_privilege(path):
    if shutil.which("capsh") is None:
        cannot_run("capsh is not installed (Debian package libcap2-bin)")
    without_raw = ["capsh", "--drop=cap_net_raw", "--", "-c", 'exec "$0" "$@"']
    # IPv4 needs its raw ICMP receiver, even when no probe is to be sent.
    for args in (["-n", B4], ["-n", "-m", "0", B4]):
        r = path.a.run(*without_raw, program("pkhops"), *args)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", ""), r
    # IPv6 reads the UDP socket's error queue and needs no privilege.
    r = path.a.run(*without_raw, program("pkhops"), "-n", B6)
    expected = PMTU_LINE + hop(1, R1A6) + hop(2, "fd00:12::2") + hop(3, B6, " reached") + resume(hops=3, back=1)
    assert (r.returncode, masked(r.stdout)) == (0, expected), r
