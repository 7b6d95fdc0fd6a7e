"""The namespace fixtures themselves: forwarding, pinned neighbours, signals, teardown."""

import json
from pathlib import Path

import pytest

from netns import NETNS_ETC, Lab, Line, cannot_run, privilege_problem, run

PY = "/usr/bin/python3"

# Answers each UDP datagram with its text and the sender's address; prints
# "ready" once bound.
UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 7007))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data + b" " + peer[0].removeprefix("::ffff:").encode(), peer)
"""

# Sends one datagram and prints the reply and who sent it.
UDP_ASK = """
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"hello", (sys.argv[1], 7007))
data, peer = s.recvfrom(2048)
print(data.decode(), peer[0])
"""

WAIT_FOR_SIGINT = """
import signal, sys, time
got = []
signal.signal(signal.SIGINT, lambda *a: got.append(1))
print("waiting", flush=True)
while not got:
    time.sleep(0.01)
print("interrupted")
sys.exit(3)
"""


@pytest.mark.parametrize("target", [Line.B4, Line.B6])
def test_line_forwards_between_a_and_b(line, target):
    server = line.b.spawn(PY, "-c", UDP_ECHO)
    server.wait_for("^ready$")
    r = line.a.run(PY, "-c", UDP_ASK, target, timeout=10)
    source = Line.A6 if ":" in target else Line.A4
    # Routed by R, not masqueraded: B sees A's own address.
    assert (r.returncode, r.stdout) == (0, f"hello {source} {target}\n"), r


def test_line_settings(line):
    assert line.r.run("sysctl", "-n", "net.ipv4.ip_forward", "net.ipv6.conf.all.forwarding",
                      "net.ipv4.conf.ra.send_redirects", "net.ipv4.icmp_ratelimit").stdout.split() == ["1", "1", "0", "0"]  # fmt: skip
    assert line.a.run("sysctl", "-n", "net.ipv4.ip_forward").stdout.split() == ["0"]
    neigh = json.loads(line.a.ip("-j", "neigh", "show", "dev", Line.A_IF).stdout)
    pinned = {n["dst"] for n in neigh if "PERMANENT" in n.get("state", [])}
    assert {Line.RA4, Line.RA6} <= pinned
    for ns in (line.a, line.r, line.b):
        for link in ns.links():
            assert link["operstate"] in ("UP", "UNKNOWN"), (ns, link)


def test_bridge_pins_neighbours_across_it(lab):
    hosts = [lab.netns(f"h{i}") for i in range(2)]
    sw = lab.netns("sw")
    for i, h in enumerate(hosts):
        lab.veth(h, "e0", sw, f"p{i}")
        h.addr("e0", f"10.9.0.{i + 1}/24")
    lab.bridge(sw, "br0", "p0", "p1")
    lab.settle()
    neigh = json.loads(hosts[0].ip("-j", "neigh", "show", "dev", "e0").stdout)
    by_dst = {n["dst"]: n["lladdr"] for n in neigh}
    assert by_dst["10.9.0.2"] == hosts[1].mac("e0")


def test_interrupt_reaches_the_program(lab):
    ns = lab.netns("h")
    bg = ns.spawn(PY, "-c", WAIT_FOR_SIGINT)
    assert bg.wait_for_line() == "waiting"
    bg.interrupt()
    r = bg.wait(10)
    assert (r.returncode, r.stdout) == (3, "waiting\ninterrupted\n"), r


def test_resolver_files_stay_inside_the_namespace(lab):
    ns = lab.netns("h")
    r = ns.run("cat", "/etc/resolv.conf", "/etc/hosts")
    assert r.stdout.startswith("nameserver 127.0.0.1\n"), r
    assert "localhost" in r.stdout


def test_teardown_even_after_a_failure():
    reason = privilege_problem()
    if reason:
        cannot_run(reason)
    names = []
    with pytest.raises(RuntimeError):
        with Lab() as lab:
            ns = lab.netns("h")
            lab.dns(ns, a={"x.test": ["10.0.0.1"]})
            names.append(ns.name)
            raise RuntimeError("test failed")
    assert names[0] not in run(["ip", "netns", "list"]).stdout
    assert not (NETNS_ETC / names[0]).exists()
    assert not Path(lab.tmp).exists()
    # dnsmasq went with it.
    assert all(bg.proc.poll() is not None for bg in lab._background) or not lab._background
