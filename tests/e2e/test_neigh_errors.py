"""pkneigh's set-up failures, Ctrl-C and a missing privilege, each with its message and status."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from neigh_support import (  # noqa: F401  (pair is a fixture)
    PEER_SCRIPT,
    H4,
    P4,
    SILENT4,
    banner,
    masked,
    pair,
    reply,
    start_peer,
    summary,
)
from netns import cannot_run, program


NOT_PERMITTED = "pkneigh: Operation not permitted\nTry running with sudo or as root user\n"


@pytest.mark.parametrize(
    "args, stderr, status",
    [
        pytest.param(["-I", "nosuch", P4], "pkneigh: Interface nosuch not found\n", 1, id="no-such-device"),
        pytest.param(["-I", "h0x", P4], "pkneigh: Interface h0x not found\n", 1, id="device-name-exact"),
        pytest.param(["-s", "not-an-address", P4], "pkneigh: invalid source not-an-address\n", 2, id="bad-source"),
        pytest.param(["-I", "x0", P4], "pkneigh: Interface x0 has no IPv4 address\n", 1, id="no-ipv4"),
        pytest.param(["-A", "-I", "h0", P4], "pkneigh: bind: Cannot assign requested address\n", 2, id="answer-bind"),
        pytest.param(["-I", "t0", "10.8.0.2"], "pkneigh: Interface t0 has no MAC address\n", 1, id="no-mac"),
        # The source check comes before the hardware address check.
        pytest.param(["-I", "t0", "-s", "bad", "10.8.0.2"], "pkneigh: invalid source bad\n", 2, id="order"),
        pytest.param(["-U", P4], "pkneigh: Target IP address 10.7.0.2 is not on interface h0\n", 1,
                     id="unsolicited-foreign"),
        pytest.param(["::1"], "pkneigh: Failed to resolve target '::1': Invalid IPv4 address: ::1\n", 1,
                     id="ipv6-literal"),
        pytest.param([], None, 2, id="no-destination"),
        pytest.param(["-A", P4], None, 2, id="answer-without-device"),
        pytest.param(["-c", "-1", P4], None, 2, id="negative-count"),
        pytest.param(["-i", "1.5", P4], None, 2, id="fractional-interval"),
    ],
)
def test_setup_failures(pair, args, stderr, status):
    pair.lab.veth(pair.h, "x0", pair.p, "x1")
    pair.h.ip("tuntap", "add", "dev", "t0", "mode", "tun")
    pair.h.addr("t0", "10.8.0.1/24")
    pair.h.link_up("t0")
    r = pair.h.run(program("pkneigh"), *args)
    assert r.returncode == status, r
    assert r.stdout == "", r
    if stderr is None:
        assert r.stderr.startswith("error: "), r
    else:
        assert r.stderr == stderr, r


@pytest.mark.parametrize(
    "args, ifname, stderr, status",
    [
        pytest.param(["-I", "lo", "-A", "192.0.2.1"], "lo", "pkneigh: bind: Cannot assign requested address\n", 2,
                     id="answer-bind"),
        pytest.param(["-I", "t0", "10.8.0.2"], "t0", "pkneigh: Interface t0 has no MAC address\n", 1, id="no-mac"),
        pytest.param(["-U", P4], "h0", "pkneigh: Target IP address 10.7.0.2 is not on interface h0\n", 1,
                     id="unsolicited-foreign"),
    ],
)
def test_source_warning_comes_before_a_later_setup_failure(pair, args, ifname, stderr, status):
    pair.h.ip("tuntap", "add", "dev", "t0", "mode", "tun")
    pair.h.addr("t0", "10.8.0.1/24")
    pair.h.link_up("t0")
    r = pair.h.run(program("pkneigh"), "-s", "10.1.1.1", *args)
    assert r.returncode == status, r
    assert r.stdout == f"Warning: Source IP 10.1.1.1 may not be reachable via interface {ifname}\n", r
    assert r.stderr == stderr, r


def test_no_suitable_interface(lab):
    h = lab.netns("h")
    p = lab.netns("p")
    lab.veth(h, "h0", p, "p0", up=False)
    h.addr("h0", f"{H4}/24")
    r = h.run(program("pkneigh"), P4)
    assert r.returncode == 1, r
    assert r.stderr == (
        "pkneigh: No suitable network interface found for target 10.7.0.2\n"
        "Try specifying an interface with -I option\n"
    ), r


def test_unknown_name(pair):
    pair.lab.dns(pair.h, a={"peer.test": [P4]})
    r = pair.h.run(program("pkneigh"), "nosuch.test")
    assert r.returncode == 1, r
    assert r.stderr == "pkneigh: Failed to resolve target 'nosuch.test': Failed to lookup A address\n", r


def test_without_raw_socket_privilege(pair):
    if shutil.which("capsh") is None:
        cannot_run("capsh is not installed (Debian package libcap2-bin)")
    without_raw = ["capsh", "--drop=cap_net_raw", "--", "-c", 'exec "$0" "$@"']
    r = pair.h.run(*without_raw, program("pkneigh"), "-c", "1", P4)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NOT_PERMITTED), r


def wait_in_poll(pid: int, timeout: float = 5.0) -> None:
    """Waits until the main thread of pid sleeps in a poll, so a signal cuts that wait short."""
    deadline = time.monotonic() + timeout
    while "poll" not in Path(f"/proc/{pid}/wchan").read_text():
        assert time.monotonic() < deadline, f"{pid} never waited in a poll"
        time.sleep(0.005)


def test_ctrl_c_collects_late_replies_then_summarises(pair):
    # The peer holds its answer until after the interrupt, so it can only
    # arrive inside the 100 ms late window.
    pair.p.sysctl("net.ipv4.conf.p0.arp_ignore", 8)
    peer = pair.p.spawn("/usr/bin/python3", PEER_SCRIPT, "answer", "p0", P4, "--hold", stdin=subprocess.PIPE)
    peer.wait_for(r"^ready$")
    # The error record tells when the interrupt has cut the wait short.
    run = pair.h.spawn(program("pkneigh"), "-i", "5", P4, env={**os.environ, "PROBEKIT_LOG": "error"})
    run.wait_for(r"^NEIGHPROBE ")
    peer.wait_for(r"^holding$")
    wait_in_poll(run.pid)
    run.interrupt()
    run.wait_for(r"Failed to receive packet: Interrupted system call \(os error 4\)$", stream="stderr")
    peer.proc.stdin.write(b"go\n")
    peer.proc.stdin.flush()
    r = run.wait(timeout=10)
    assert r.returncode == 0, r
    assert r.stdout == banner() + reply(pair.p_mac).replace("Tms", "(late)") + summary(1, 1, 1), r


def test_ctrl_c_ends_the_list_of_targets(pair):
    pair.lab.dns(pair.h, a={"two.test": [SILENT4, P4]})
    peer = start_peer(pair.p, "capture", "p0")
    run = pair.h.spawn(program("pkneigh"), "-i", "3", "two.test")
    run.wait_for(r"^NEIGHPROBE ")
    peer.wait_for(r"^frame ")
    run.interrupt()
    r = run.wait(timeout=10)
    # The silent first target failed; the second was never probed.
    assert r.returncode == 1, r
    assert r.stdout.startswith(banner(target=SILENT4)) and banner() not in r.stdout, r
    assert r.stdout.endswith("Received 0 response(s)\n"), r
