"""pkbond's link and address operations against this machine's kernel.

No bonding driver here, so the operations run through the bond_link_ops helper
on veth pairs inside a namespace of the test's own; the reports and the master
checks run through pkbond itself (test_bond_cli.py).
"""

import json
import re

import pytest

from netns import helper


@pytest.fixture
def host(lab):
    """One namespace with the veth pair v0 -- v1 and a second pair m0 -- m1."""
    ns = lab.netns("h")
    ns.ip_batch([
        "link add v0 type veth peer name v1",
        "link add m0 type veth peer name m1",
    ])
    return ns


def ops(ns, *args):
    return ns.run(helper("bond_link_ops"), *args)


def ipv4_of(ns, ifname):
    info = json.loads(ns.ip("-j", "addr", "show", "dev", ifname).stdout)[0]
    return [(a["local"], a["prefixlen"], a.get("broadcast")) for a in info.get("addr_info", []) if a["family"] == "inet"]


def ipv6_of(ns, ifname):
    info = json.loads(ns.ip("-j", "addr", "show", "dev", ifname).stdout)[0]
    return [a["local"] for a in info.get("addr_info", []) if a["family"] == "inet6"]


def link_of(ns, ifname):
    return json.loads(ns.ip("-j", "link", "show", "dev", ifname).stdout)[0]


def test_lookup_index_flags_mtu_and_mac(host):
    link = link_of(host, "v0")
    r = ops(host, "index", "v0")
    assert r.stdout == f"index {link['ifindex']}\n", r
    r = ops(host, "-v", "mtu", "v0")
    assert r.stdout == "Interface 'v0': MTU is 1500\nmtu 1500\n", r
    r = ops(host, "-v", "mac", "v0")
    mac = link["address"].upper()
    assert r.stdout == f"Interface 'v0': MAC address is {mac}\nmac {mac}\n", r
    # The whole flags word, bits above the low 16 (IFF_LOWER_UP) included.
    host.link_up("v0", "v1")
    host.lab.wait_links_up()
    r = ops(host, "flags", "v0")
    flags = int(r.stdout.split()[1], 16)
    sys_flags = int(host.run("cat", "/sys/class/net/v0/flags", check=True).stdout, 16)
    # sysfs shows the configured flags; the kernel adds RUNNING and LOWER_UP from the link state.
    assert flags & ~0x10040 == sys_flags, r
    assert flags & 0x10040 == 0x10040, f"RUNNING or LOWER_UP missing from {flags:#x}"


def test_tunnel_has_no_hardware_address(host):
    r = ops(host, "mac", "lo")
    assert r.stdout == "mac 00:00:00:00:00:00\n", r
    host.ip("tuntap", "add", "dev", "tn0", "mode", "tun")
    r = ops(host, "-v", "mac", "tn0")
    assert (r.returncode, r.stdout) == (1, "error NoHardwareAddress\n"), r


@pytest.mark.parametrize("op", [
    ["index"], ["flags"], ["mtu"], ["mac"], ["up"], ["down"], ["clear"], ["ip"], ["show"],
    ["set-mtu", "1400"], ["set-mac", "02:00:00:00:00:09"],
])
def test_unknown_name_is_enodev(host, op):
    r = ops(host, "-v", op[0], "nope0", *op[1:])
    assert r.returncode == 1, r
    assert r.stdout == 'error Kernel { errno: 19, text: "No such device (os error 19)" }\n', r


def test_set_mtu_mac_up_and_down(host):
    r = ops(host, "-v", "set-mtu", "v0", "1400")
    assert r.stdout == "Interface 'v0': MTU set to 1400\nok\n", r
    assert link_of(host, "v0")["mtu"] == 1400
    r = ops(host, "-v", "set-mac", "v0", "02:aa:bb:cc:dd:0e")
    assert r.stdout == "Interface 'v0': MAC address set to 02:AA:BB:CC:DD:0E\nok\n", r
    assert link_of(host, "v0")["address"] == "02:aa:bb:cc:dd:0e"
    r = ops(host, "-v", "up", "v0")
    assert r.stdout == "Interface 'v0': Enabled\nok\n", r
    assert "UP" in link_of(host, "v0")["flags"]
    for _ in range(2):  # down on a link that is already down succeeds too
        r = ops(host, "-v", "down", "v0")
        assert r.stdout == "Interface 'v0': Disabled\nok\n", r
        assert "UP" not in link_of(host, "v0")["flags"]
    r = ops(host, "set-mtu", "v0", "70000")
    assert r.returncode == 1 and r.stdout == 'error Kernel { errno: 22, text: "Invalid argument (os error 22)" }\n', r


def test_clear_deletes_ipv4_and_keeps_ipv6(host):
    host.addr("v0", "10.7.0.1/24", "10.8.0.1/16", "fd00:7::1/64")
    host.ip("addr", "add", "10.9.0.1", "peer", "10.9.0.2/32", "dev", "v0")
    # An address of another link stays where it is.
    host.addr("v1", "10.7.0.2/24")
    r = ops(host, "-v", "clear", "v0")
    assert r.stdout == "Interface 'v0': Address cleared\nok\n", r
    assert ipv4_of(host, "v0") == []
    assert "fd00:7::1" in ipv6_of(host, "v0")
    assert [a[0] for a in ipv4_of(host, "v1")] == ["10.7.0.2"]
    # Nothing left to delete: still a success.
    r = ops(host, "clear", "v0")
    assert r.stdout == "ok\n", r


def test_copy_gives_the_slave_the_masters_ipv4_addresses(host):
    host.addr("m0", "10.1.0.1/24", "10.2.0.1/32", "fd00:1::1/64")
    host.addr("v0", "10.9.9.9/24", "fd00:9::9/64")
    r = ops(host, "-v", "copy", "m0", "v0")
    assert r.stdout == (
        "Interface 'v0': Address cleared\n"
        "Interface 'v0': Set IP address to 10.1.0.1\n"
        "Interface 'v0': Set IP address to 10.2.0.1\n"
        "ok\n"
    ), r
    assert ipv4_of(host, "v0") == [("10.1.0.1", 24, "10.1.0.255"), ("10.2.0.1", 32, "10.2.0.1")]
    assert "fd00:9::9" in ipv6_of(host, "v0") and "fd00:1::1" not in ipv6_of(host, "v0")
    # The master keeps its own.
    assert [a[0] for a in ipv4_of(host, "m0")] == ["10.1.0.1", "10.2.0.1"]
    # A second copy finds the addresses already there: the kernel refuses the
    # add only after the clearing, so none of the slave's stay.
    r = ops(host, "copy", "m0", "v0")
    assert r.stdout == "ok\n", r


def test_interface_ip_is_the_first_ipv4_address_of_that_link(host):
    host.addr("v0", "fd00:5::1/64", "10.5.0.1/24", "10.5.0.2/24")
    host.addr("v1", "10.6.0.1/24")
    assert ops(host, "ip", "v0").stdout == "ip 10.5.0.1\n"
    assert ops(host, "ip", "m0").stdout == "ip 0.0.0.0\n"
    assert ops(host, "ip", "lo").stdout == "ip 127.0.0.1\n"


def test_address_lookups_after_one_left_unread_stay_with_their_own_links(host):
    # v0's dump spans many answers and is left after its first address; the
    # lookups of the links after it must still get their own answers.
    host.ip_batch([f"addr add 10.7.{k >> 8}.{k & 255}/32 dev v0" for k in range(1, 600)])
    host.addr("v1", "10.6.0.1/24")
    host.addr("m1", "10.8.0.1/24")
    r = ops(host, "show")
    assert r.returncode == 0, r
    addr_line = {
        m.group(1): m.group(2)
        for m in re.finditer(r"SIOCGIFFLAGS on (\S+) is \w+\.\nThe result of SIOCGIFADDR is (\S+)\n", r.stdout)
    }
    assert addr_line == {"lo": "7f.00.00.01.", "v0": "0a.07.00.01.", "v1": "0a.06.00.01.",
                         "m0": "00.00.00.00.", "m1": "0a.08.00.01."}
    assert ops(host, "ip", "v1").stdout == "ip 10.6.0.1\n"


def test_show_reports_every_link_in_kernel_order(host):
    host.addr("v0", "192.168.1.10/24", "fd00:2::1/64")
    host.addr("m0", "10.0.0.128/8")
    host.ip("tuntap", "add", "dev", "tn0", "mode", "tun")
    r = ops(host, "show")
    assert r.returncode == 0, r
    reports = re.split(r"(?=The result of SIOCGIFFLAGS)", r.stdout.removesuffix("ok\n"))[1:]
    links = json.loads(host.ip("-j", "link", "show").stdout)
    assert [re.match(r"The result of SIOCGIFFLAGS on (\S+) is", rep).group(1) for rep in reports] == [
        l["ifname"] for l in links
    ]
    by_name = dict(zip((l["ifname"] for l in links), reports))
    assert by_name["v0"].splitlines()[1] == "The result of SIOCGIFADDR is ffffffc0.ffffffa8.01.0a."
    assert by_name["m0"].splitlines()[1] == "The result of SIOCGIFADDR is 0a.00.00.ffffff80."
    assert by_name["v1"].splitlines()[1] == "The result of SIOCGIFADDR is 00.00.00.00."
    assert by_name["lo"] == (
        "The result of SIOCGIFFLAGS on lo is 49.\n"
        "The result of SIOCGIFADDR is 7f.00.00.01.\n"
        "The result of SIOCGIFHWADDR is type 772  00:00:00:00:00:00.\n"
        "The result of SIOCGIFMETRIC is 0\n"
        "The result of SIOCGIFMTU is 65536\n"
    )
    mac = link_of(host, "v1")["address"]
    assert by_name["v1"] == (
        "The result of SIOCGIFFLAGS on v1 is 1002.\n"
        "The result of SIOCGIFADDR is 00.00.00.00.\n"
        f"The result of SIOCGIFHWADDR is type 1  {mac}.\n"
        "The result of SIOCGIFMETRIC is 0\n"
        "The result of SIOCGIFMTU is 1500\n"
    )
    # A tunnel without a hardware address gives no hardware-address line.
    assert by_name["tn0"].splitlines() == [
        "The result of SIOCGIFFLAGS on tn0 is 1090.",
        "The result of SIOCGIFADDR is 00.00.00.00.",
        "The result of SIOCGIFMETRIC is 0",
        "The result of SIOCGIFMTU is 1500",
    ]
