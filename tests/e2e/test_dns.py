"""Name resolution through the namespace's own dnsmasq and hosts file.

resolve_probe (tests/helpers) calls the helpers and prints "name X",
"addr X", "answer TYPE DATA", "error X" and "cause X" lines.
"""

import os
import re

import pytest

from netns import Lab, Line, cannot_run, helper, privilege_problem, program
from ping6_support import masked, statistics

HOSTS = (
    # A lookups read the hosts file first, for the name as typed; CNAME
    # queries never do, so typed.test shows the DNS canonical name with the
    # hosts file address.
    "10.0.4.4 typed.test\n"
    "10.0.4.5 hostsonly.test\n"
    "fd00:4::5 hostsonly.test\n"
)

RECORDS = dict(
    host={
        "target.test": ["10.0.3.1"],
        "six.test": ["fd00:3::6"],
        "dual.test": ["10.0.3.2", "fd00:3::2"],
    },
    cname={
        "alias.test": "target.test",
        "chain.test": "alias.test",
        "typed.test": "target.test",
        "v6alias.test": "six.test",
        # dnsmasq does not chase into --address names: an A query for
        # dangle.test answers the CNAME alone, while one for the canonical
        # name would find 10.0.5.5.
        "dangle.test": "elsewhere.test",
    },
    a={
        "elsewhere.test": ["10.0.5.5"],
        "dups.test": ["10.0.6.1", "10.0.6.1", "10.0.6.2", "10.0.6.1"],
        "multi.test": ["10.0.7.1", "10.0.7.2"],
    },
    aaaa={"multi.test": ["fd00:7::1", "fd00:7::2"]},
    ptr={"10.0.8.1": "named.test", "fd00:8::1": "named6.test"},
    hosts=HOSTS,
)

NO_DATA = "DNS server returned answer with no data"
NOT_FOUND = "Domain name not found"


@pytest.fixture(scope="module")
def dns_lab():
    """One namespace with dnsmasq holding RECORDS, shared by the read-only tests here."""
    reason = privilege_problem()
    if reason:
        cannot_run(reason)
    with Lab() as lab:
        ns = lab.netns("h")
        server = lab.dns(ns, **RECORDS)
        yield ns, server


def probe(dns_lab, *args, log=None):
    ns, _ = dns_lab
    env = dict(os.environ, PROBEKIT_LOG=log) if log else None
    return ns.run(helper("resolve_probe"), *args, env=env, timeout=20)


def lines(*items):
    return "".join(f"{i}\n" for i in items)


@pytest.mark.parametrize(
    "target, status, expected",
    [
        # No CNAME: the name as typed.
        ("target.test", 0, lines("name target.test", "addr 10.0.3.1")),
        # The CNAME target without its trailing dot.
        ("alias.test", 0, lines("name target.test", "addr 10.0.3.1")),
        # The first record of the CNAME answer, not the end of the chain.
        ("chain.test", 0, lines("name alias.test", "addr 10.0.3.1")),
        # A for the name as typed (hosts file), display name from DNS.
        ("typed.test", 0, lines("name target.test", "addr 10.0.4.4")),
        ("hostsonly.test", 0, lines("name hostsonly.test", "addr 10.0.4.5")),
        # Adjacent duplicates go, separated ones stay.
        ("dups.test", 0, lines("name dups.test", "addr 10.0.6.1", "addr 10.0.6.2", "addr 10.0.6.1")),
        # The A query succeeds with the CNAME alone.
        ("dangle.test", 1, lines("error No IP addresses found for dangle.test")),
        ("v6alias.test", 1, lines("error No IP addresses found for v6alias.test")),
        # The A query itself fails.
        ("six.test", 1, lines("error Failed to lookup A address", f"cause {NO_DATA}")),
        ("nosuch.test", 1, lines("error Failed to lookup A address", f"cause {NOT_FOUND}")),
        # Literals never reach the resolver.
        ("10.0.3.1", 0, lines("name 10.0.3.1", "addr 10.0.3.1")),
        ("::1", 1, lines("error Invalid IPv4 address: ::1")),
        ("FD00:3:0::2", 1, lines("error Invalid IPv4 address: FD00:3:0::2")),
    ],
)
def test_resolve_ipv4_addr(dns_lab, target, status, expected):
    r = probe(dns_lab, "ipv4", target)
    assert (r.returncode, r.stdout) == (status, expected), r


@pytest.mark.parametrize(
    "name, types, status, expected",
    [
        # Each lookup appends to the same list: AAAA after A.
        ("multi.test", ["A", "AAAA"], 0,
         lines("addr 10.0.7.1", "addr 10.0.7.2", "addr fd00:7::1", "addr fd00:7::2")),
        ("dual.test", ["AAAA", "A"], 0, lines("addr fd00:3::2", "addr 10.0.3.2")),
        # No de-duplication at this level.
        ("dups.test", ["A"], 0, lines("addr 10.0.6.1", "addr 10.0.6.1", "addr 10.0.6.2", "addr 10.0.6.1")),
        # The CNAME records of the answer are skipped.
        ("chain.test", ["A"], 0, lines("addr 10.0.3.1")),
        ("hostsonly.test", ["AAAA", "A"], 0, lines("addr fd00:4::5", "addr 10.0.4.5")),
        ("dangle.test", ["A"], 0, ""),
        # A failed lookup leaves the list as it was.
        ("target.test", ["A", "AAAA"], 1,
         lines("addr 10.0.3.1", "error Failed to lookup AAAA address", f"cause {NO_DATA}")),
        ("nosuch.test", ["AAAA"], 1, lines("error Failed to lookup AAAA address", f"cause {NOT_FOUND}")),
    ],
)  # fmt: skip
def test_lookup_and_extend_ips(dns_lab, name, types, status, expected):
    r = probe(dns_lab, "lookup", name, *types)
    assert (r.returncode, r.stdout) == (status, expected), r


@pytest.mark.parametrize(
    "name, rtype, status, expected",
    [
        # CNAME data in absolute form.
        ("chain.test", "CNAME", 0, lines("answer CNAME alias.test.")),
        ("chain.test", "A", 0,
         lines("answer CNAME alias.test.", "answer CNAME target.test.", "answer A 10.0.3.1")),
        ("dual.test", "AAAA", 0, lines("answer AAAA fd00:3::2")),
        ("target.test", "CNAME", 1, lines(f"error {NO_DATA}")),
        # CNAME queries go to DNS only, even for a name in the hosts file.
        ("hostsonly.test", "CNAME", 1, lines(f"error {NOT_FOUND}")),
    ],
)  # fmt: skip
def test_resolver_query(dns_lab, name, rtype, status, expected):
    r = probe(dns_lab, "query", name, rtype)
    assert (r.returncode, r.stdout) == (status, expected), r


@pytest.mark.parametrize(
    "address, status, expected, record",
    [
        ("10.0.8.1", 0, "name named.test\n", "reverse DNS lookup: 10.0.8.1 -> named.test"),
        ("fd00:8::1", 0, "name named6.test\n", "reverse DNS lookup: fd00:8::1 -> named6.test"),
        # The form as given comes back, not a normalised one.
        ("FD00:8:0::1", 0, "name named6.test\n", "reverse DNS lookup: FD00:8:0::1 -> named6.test"),
        # host records give their PTR too.
        ("10.0.3.1", 0, "name target.test\n", "reverse DNS lookup: 10.0.3.1 -> target.test"),
        # No PTR: the input itself; the code is EAI_NONAME.
        ("10.0.9.9", 0, "name 10.0.9.9\n", "getnameinfo failed: -2"),
        ("FD00:9::9", 0, "name FD00:9::9\n", "getnameinfo failed: -2"),
        ("nonsense", 1, "error Invalid IP address\n", None),
    ],
)
def test_reverse_dns_lookup(dns_lab, address, status, expected, record):
    r = probe(dns_lab, "reverse", address, log="probekit::common::dns=debug")
    assert (r.returncode, r.stdout) == (status, expected), r
    records = re.findall(r"^\[\S+ \S+ DEBUG src/common/dns.cpp:\d+\] (.*)$", r.stderr, re.M)
    assert records == ([record] if record else []), r


def test_target_kind_records_and_no_dns_for_literals(dns_lab):
    _, server = dns_lab
    before = len(server.queries())
    r = probe(dns_lab, "ipv4", "10.0.3.1", log="info")
    assert r.returncode == 0, r
    assert re.fullmatch(r"\[\S+ \S+ INFO src/common/dns.cpp:\d+\] Target is an IP address: 10.0.3.1\n", r.stderr), r
    assert server.queries()[before:] == []

    r = probe(dns_lab, "ipv4", "::ffff:10.0.3.1", log="info")
    assert r.stdout == "error Invalid IPv4 address: ::ffff:10.0.3.1\n", r
    assert r.stderr.endswith("] Target is an IP address: ::ffff:10.0.3.1\n"), r
    assert server.queries()[before:] == []

    r = probe(dns_lab, "ipv4", "alias.test", log="info")
    assert r.returncode == 0, r
    assert re.fullmatch(r"\[\S+ \S+ INFO src/common/dns.cpp:\d+\] Target is a domain name: alias.test\n", r.stderr), r
    # One CNAME query, then the A query for the name as typed.
    assert server.queries()[before:] == ["query[CNAME] alias.test from 127.0.0.1", "query[A] alias.test from 127.0.0.1"]


def test_hosts_file_answers_without_dns(dns_lab):
    _, server = dns_lab
    before = len(server.queries())
    r = probe(dns_lab, "lookup", "hostsonly.test", "A", "AAAA")
    assert r.stdout == lines("addr 10.0.4.5", "addr fd00:4::5"), r
    assert server.queries()[before:] == []


def test_unreachable_server_fails_the_lookup(lab):
    # The namespace's default resolv.conf names 127.0.0.1, where nothing listens.
    ns = lab.netns("h")
    r = ns.run(helper("resolve_probe"), "ipv4", "target.test", timeout=20)
    assert r.returncode == 1, r
    assert r.stdout.startswith("error Failed to lookup A address\ncause "), r


# ---------------------------------------------------------------- pkecho's start-up lookups

SOCKET_LINE = (
    "pkecho: sock4.fd: 3 (socktype: SOCK_RAW), sock6.fd: 4 (socktype: SOCK_RAW), hints.ai_family: AF_UNSPEC\n\n"
)


@pytest.mark.parametrize(
    "args, family, target, queries",
    [
        pytest.param([], "AF_INET", Line.B4, ["CNAME", "A", "AAAA"], id="both-families"),
        pytest.param([], "AF_INET6", Line.B6, ["CNAME", "A", "AAAA"], id="aaaa-only"),
        pytest.param(["-4"], "AF_INET", Line.B4, ["CNAME", "A"], id="forced-ipv4"),
        pytest.param(["-6"], "AF_INET6", Line.B6, ["CNAME", "AAAA"], id="forced-ipv6"),
    ],
)  # fmt: skip
def test_pkecho_asks_for_the_canonical_name_once(line, args, family, target, queries):
    """-v shows the canonical name in its family line; the one CNAME answer
    also names the title and the statistics."""
    records = {"host": {"bee.test": [target]}, "cname": {"alias.test": "bee.test"}}
    server = line.add_dns(**records)
    # R pings A beside the run: its requests reach pkecho's raw sockets too.
    prober = line.r.spawn(program("pkecho"), Line.A4 if family == "AF_INET" else Line.A6)
    prober.wait_for(r"^PING ")
    r = line.a.run(program("pkecho"), "-v", "-n", "-e", "4660", "-c", "1", *args, "alias.test")
    prober.stop()
    assert r.returncode == 0, r
    if family == "AF_INET":
        head = f"PING bee.test ({target}) 56(84) bytes of data.\n"
        ttl = 63
    else:
        head = f"PING bee.test(bee.test ({target})) 56 data bytes\n"
        ttl = 64
    expected = (
        SOCKET_LINE
        + f"ai->ai_family: {family}, ai->ai_canonname: 'bee.test'\n"
        + head
        + f"64 bytes from {target}: icmp_seq=1 ident=4660 ttl={ttl} time=T ms\n"
        + statistics("bee.test", 1, 1)
    )
    assert masked(r.stdout) == expected, r
    assert server.queries() == [f"query[{q}] alias.test from 127.0.0.1" for q in queries]
