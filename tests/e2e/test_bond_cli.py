"""pkbond itself against this machine's kernel, which has no bonding driver:
reports, the master checks, the texts, exit statuses and start-up failures."""

import json
import re

import pytest

from netns import program

VERSION_FIRST = "pkbond:v1.0.0 (Mar 17, 2025)\n"
USAGE = (
    "\n"
    "Usage: pkbond [-f] <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -d   <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -c   <master-if> <slave-if>\n"
    "       pkbond --help\n"
)
LO_REPORT = (
    "The result of SIOCGIFFLAGS on lo is 49.\n"
    "The result of SIOCGIFADDR is 7f.00.00.01.\n"
    "The result of SIOCGIFHWADDR is type 772  00:00:00:00:00:00.\n"
    "The result of SIOCGIFMETRIC is 0\n"
    "The result of SIOCGIFMTU is 65536\n"
)


@pytest.fixture
def host(lab):
    ns = lab.netns("b")
    ns.ip_batch(["link add e0 type veth peer name e1"])
    return ns


def pkbond(ns, *args, env=None):
    return ns.run(program("pkbond"), *args, env=env)


def version_lines(text):
    lines = text.splitlines(keepends=True)
    assert lines[0] == VERSION_FIRST
    assert all(line.startswith("o ") for line in lines[1:5])
    return "".join(lines[:5])


def test_all_interfaces_reports_every_link(host):
    host.addr("e0", "192.168.1.10/24", "fd00:3::1/64")
    host.link_up("e0", "e1")
    host.lab.wait_links_up()
    for args in (["-a"], ["--all-interfaces"], ["-a", "-d"], ["-a", "-c"], ["-a", "-d", "-c"]):
        r = pkbond(host, *args)
        assert (r.returncode, r.stderr) == (0, ""), r
        names = re.findall(r"The result of SIOCGIFFLAGS on (\S+) is", r.stdout)
        assert names == [l["ifname"] for l in json.loads(host.ip("-j", "link", "show").stdout)], r
        assert r.stdout.startswith(LO_REPORT), r
    mac = host.mac("e0")
    # Up, running, broadcast, multicast: 1043; carrier lies above the low 16 bits.
    assert (
        "The result of SIOCGIFFLAGS on e0 is 1043.\n"
        "The result of SIOCGIFADDR is ffffffc0.ffffffa8.01.0a.\n"
        f"The result of SIOCGIFHWADDR is type 1  {mac}.\n"
        "The result of SIOCGIFMETRIC is 0\n"
        "The result of SIOCGIFMTU is 1500\n"
    ) in r.stdout


def test_all_interfaces_over_a_dump_of_many_answers(host):
    # Enough links for the link dump to come in many datagrams, each paused
    # while the address lookups of its links run.
    cmds = []
    for n in range(80):
        cmds.append(f"link add x{n} type veth peer name y{n}")
        cmds.append(f"addr add fd00:8::{n + 1}/64 dev x{n} nodad")
        cmds.append(f"addr add 10.8.{n}.{128 + n}/24 dev x{n}")
    host.ip_batch(cmds)
    r = pkbond(host, "-a")
    assert (r.returncode, r.stderr) == (0, ""), r
    links = json.loads(host.ip("-j", "addr", "show").stdout)
    got = re.findall(r"The result of SIOCGIFFLAGS on (\S+) is [0-9a-f]+\.\nThe result of SIOCGIFADDR is (\S+)\n", r.stdout)
    want = []
    for link in links:
        v4 = [a["local"] for a in link.get("addr_info", []) if a["family"] == "inet"]
        octets = [int(x) for x in (v4[0] if v4 else "0.0.0.0").split(".")]
        want.append((link["ifname"], "".join(f"{o:02x}." if o < 0x80 else f"ffffff{o:02x}." for o in octets)))
    assert len(want) == 163
    assert got == want


@pytest.mark.parametrize("args, text", [
    (["-a", "lo"], "Error: -a option does not accept interface arguments\n"),
    (["e0"], "Master 'e0': Error: handshake with driver failed. Aborting\n"),
    (["-c", "e0"], "Master 'e0': Error: handshake with driver failed. Aborting\n"),
    (["lo", "e1"], "Master 'lo': Error: handshake with driver failed. Aborting\n"),
    (["-d", "e0", "e1"], "Master 'e0': Error: handshake with driver failed. Aborting\n"),
    (["-c", "nope0", "e1"], "Master 'nope0': Error: handshake with driver failed. Aborting\n"),
    (["../e0", "e1"], "Master '../e0': Error: handshake with driver failed. Aborting\n"),
    (["a/b", "e1"], "Master 'a/b': Error: handshake with driver failed. Aborting\n"),
    ([], USAGE + "\nNo interface specified\n"),
])
def test_failures_go_to_standard_output_with_status_1(host, args, text):
    r = pkbond(host, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, text, ""), r


def test_failure_is_also_an_error_record(host):
    r = pkbond(host, "e0", env={"PROBEKIT_LOG": "info", "PATH": "/usr/bin:/bin"})
    assert r.returncode == 1, r
    assert r.stdout == "Master 'e0': Error: handshake with driver failed. Aborting\n"
    heads = re.findall(r"^\[[-0-9 :]+ (\w+) src/tools/bondset/main\.cpp:\d+\] (.*)$", r.stderr, re.M)
    assert heads == [
        ("INFO", "create new runtime"),
        ("INFO", "create new network interface"),
        ("ERROR", "Master 'e0': Error: handshake with driver failed. Aborting"),
    ], r


def test_parsed_record_is_logged_at_debug(host):
    r = pkbond(host, "-d", "bond0", "eth1", env={"PROBEKIT_LOG": "probekit::tools::bondset::config=debug"})
    assert re.search(
        r"^\[[-0-9 :]+ DEBUG src/tools/bondset/config\.cpp:\d+\] opt_args: BondsetConfig \{ all_interfaces: false, "
        r"change_active: false, detach: true, force: false, help: false, usage: false, verbose: false, "
        r'version: false, interfaces: \["bond0", "eth1"\] \}$',
        r.stderr, re.M), r


@pytest.mark.parametrize("args, tail", [
    (["-V", "-u", "-h", "bond0"], ""),
    (["--version"], ""),
    (["-v", "-u"], USAGE + "\n"),
    (["-v", "-h"], USAGE + "\n" + "\n       To create a bond device"),
])
def test_version_lines_first(host, args, tail):
    r = pkbond(host, *args)
    assert (r.returncode, r.stderr) == (0, ""), r
    rest = r.stdout[len(version_lines(r.stdout)):]
    assert rest.startswith(tail) and (tail or rest == ""), r


def test_usage_and_help(host):
    r = pkbond(host, "-u", "-h")
    assert (r.returncode, r.stdout) == (0, USAGE + "\n"), r
    r = pkbond(host, "--help")
    assert r.returncode == 0, r
    assert r.stdout.startswith(USAGE + "\n\n       To create a bond device, simply follow these three steps :\n")
    assert r.stdout.endswith("       # pkbond {-h|--help}    This message\n\n\n"), r


def test_verbose_run_prints_version_then_runs(host):
    r = pkbond(host, "-v", "lo")
    assert r.returncode == 1, r
    assert r.stdout == version_lines(r.stdout) + "Master 'lo': Error: handshake with driver failed. Aborting\n"


@pytest.mark.parametrize("args, message", [
    (["-d", "-d", "bond0", "eth0"], "error: the argument '--detach' cannot be used multiple times\n"),
    (["--bogus"], "error: unexpected argument '--bogus' found\n"),
])
def test_rejected_command_line(host, args, message):
    r = pkbond(host, *args)
    assert r.returncode == 2, r
    assert r.stdout == ""
    assert r.stderr.startswith(message), r
    assert r.stderr.endswith("\n\nUsage: pkbond [OPTIONS] [INTERFACES]...\n"), r


def test_runtime_that_cannot_start_ends_with_101(host):
    # An unprivileged user limited to one task cannot start a worker thread.
    r = host.run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "prlimit", "--nproc=1", program("pkbond"), "-a")
    assert r.returncode == 101, r
    assert r.stdout == ""
    assert r.stderr == (
        "pkbond: cannot create the asynchronous run time: Resource temporarily unavailable (os error 11)\n"
    ), r
