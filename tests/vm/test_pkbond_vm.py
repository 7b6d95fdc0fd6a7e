"""pkbond against the real bonding driver, in a VM that boots Debian's kernel.

One boot runs every scenario below, one after another; each scenario works on
masters and veth slaves of its own, so the scenarios do not see each other's
links (except where one says so: the already-a-slave and wrong-master cases
use a slave that an earlier scenario attached). The driver has no
abi_version parameter, so pkbond takes ABI version 2: it deletes a slave's
IPv4 addresses and leaves hardware addresses to the driver.

Without the pkbond program only the boot itself is checked (with
PROBEKIT_REQUIRE_PRIVILEGE=1 the pkbond tests then fail instead of skipping).
When the VM cannot be prepared or booted, every test fails with the reason.
"""

import os
from pathlib import Path

import pytest

from vmrun import REPO_ROOT, Plan, VmError, cannot_run, run_vm

BIN = Path(os.environ.get("PROBEKIT_BIN") or REPO_ROOT / "build" / "asan")
PKBOND = BIN / "pkbond"
INIT = Path(os.environ.get("PROBEKIT_VM_INIT") or BIN / "tests" / "vm" / "pkvm_init")

VERSION_FIRST = "pkbond:v1.0.0 (Mar 17, 2025)"
ERRORS_OCCURRED = "Errors occurred while processing one or more interfaces\n"
PK_TIMEOUT = 90  # an ASan build under emulation starts slowly


def mac(n):
    return f"02:00:00:00:{n >> 8:02x}:{n & 0xFF:02x}"


def MAC(n):
    return mac(n).upper()


class Script:
    """Builds the plan; every step id is "<scenario>/<name>"."""

    def __init__(self, plan):
        self.plan = plan

    def links(self, scen, lines):
        """Links and addresses through one `ip -batch` run."""
        path = f"/pkvm/{scen}.batch"
        self.plan.write(f"{scen}/batch", path, "".join(line + "\n" for line in lines))
        self.plan.run(f"{scen}/setup", ["ip", "-batch", path])

    def ip(self, sid, *args):
        self.plan.run(sid, ["ip", *args])

    def pk(self, sid, *args, log=None):
        self.plan.run(sid, [str(PKBOND), *args], timeout=PK_TIMEOUT, env={"PROBEKIT_LOG": log} if log else None)

    def read(self, sid, path):
        self.plan.read(sid, path)


def veth(name, n, peer_up=True, addrs=()):
    lines = [f"link add {name} address {mac(n)} type veth peer name {name}p"]
    if peer_up:
        lines.append(f"link set {name}p up")
    lines.append(f"link set {name} up")
    lines += [f"addr add {a} dev {name}" + (" nodad" if ":" in a else "") for a in addrs]
    return lines


def build_plan(with_pkbond):
    plan = Plan()
    s = Script(plan)
    s.read("boot/abi", "/sys/module/bonding/parameters/abi_version")
    s.read("boot/masters", "/sys/class/net/bonding_masters")
    s.read("boot/bond0-mode", "/sys/class/net/bond0/bonding/mode")
    if not with_pkbond:
        return plan
    # IPv6 addresses would go with any link-down otherwise; the test is that
    # pkbond itself deletes only the IPv4 ones.
    plan.write("boot/keep-v6", "/proc/sys/net/ipv6/conf/default/keep_addr_on_down", "1")

    # Enslave into the bond0 that loading the driver made (balance-rr).
    s.links(
        "enslave",
        [f"link set bond0 address {mac(0x100)} mtu 1400", "link set bond0 up"]
        + veth("e1", 0x101, addrs=["10.11.0.1/24", "10.11.1.1/24", "fd00:11::1/64"]),
    )
    s.pk("enslave/run", "-v", "bond0", "e1")
    s.ip("enslave/v4", "-o", "-4", "addr", "show", "dev", "e1")
    s.read("enslave/v6", "/proc/net/if_inet6")
    s.read("enslave/slaves", "/sys/class/net/bond0/bonding/slaves")
    s.read("enslave/flags", "/sys/class/net/e1/flags")
    s.read("enslave/mtu", "/sys/class/net/e1/mtu")
    s.ip("enslave/addr", "addr", "add", "10.200.130.5/24", "dev", "bond0")
    s.pk("enslave/report", "bond0")

    # An active-backup master with two slaves: change active, detach.
    s.links(
        "ab",
        [f"link add bondB address {mac(0x200)} mtu 1400 type bond mode active-backup miimon 100", "link set bondB up"]
        + veth("b1", 0x201, addrs=["10.12.0.1/24"])
        + veth("b2", 0x202),
    )
    s.pk("ab/enslave", "--verbose", "bondB", "b1", "b2")
    s.read("ab/slaves", "/sys/class/net/bondB/bonding/slaves")
    s.read("ab/active0", "/sys/class/net/bondB/bonding/active_slave")
    s.pk("ab/change", "-v", "-c", "bondB", "b2", log="debug")
    s.read("ab/active1", "/sys/class/net/bondB/bonding/active_slave")
    s.pk("ab/change-two", "-c", "bondB", "b1", "b2")
    s.pk("ab/change-foreign", "--change-active", "bondB", "e1")
    s.pk("ab/change-mode", "-c", "bond0", "e1")
    s.read("ab/active2", "/sys/class/net/bondB/bonding/active_slave")
    s.pk("ab/change-detach", "-c", "-d", "bondB", "b1")
    s.read("ab/active3", "/sys/class/net/bondB/bonding/active_slave")
    s.read("ab/slaves3", "/sys/class/net/bondB/bonding/slaves")
    s.pk("ab/detach", "-dv", "bondB", "b2")
    s.read("ab/slaves4", "/sys/class/net/bondB/bonding/slaves")
    s.read("ab/b2-flags", "/sys/class/net/b2/flags")
    s.read("ab/b2-mtu", "/sys/class/net/b2/mtu")
    s.pk("ab/detach-again", "-d", "bondB", "b2")
    s.pk("ab/detach-foreign", "--detach", "bondB", "e1")
    s.read("ab/e1-slaves", "/sys/class/net/bond0/bonding/slaves")

    # e1 is bond0's slave: bondB may not take it.
    s.pk("already/run", "bondB", "e1")
    s.read("already/e1-flags", "/sys/class/net/e1/flags")
    s.read("already/slaves", "/sys/class/net/bondB/bonding/slaves")

    # A master that is down: every command but the report refuses.
    s.links("down", ["link add bondD address 02:00:00:00:04:00 type bond"] + veth("d1", 0x401, addrs=["10.14.0.1/24"]))
    s.pk("down/enslave", "bondD", "d1")
    s.pk("down/change", "-c", "bondD", "d1", "d1")
    s.pk("down/report", "bondD")
    s.ip("down/d1-v4", "-o", "-4", "addr", "show", "dev", "d1")
    s.read("down/d1-flags", "/sys/class/net/d1/flags")
    s.pk("down/not-master", "d1", "bondD")

    # Some slaves fail, the others are still attached.
    s.links(
        "partial",
        ["link add bondE address 02:00:00:00:05:00 type bond mode active-backup miimon 100", "link set bondE up"]
        + veth("f1", 0x501)
        + veth("f2", 0x502),
    )
    s.pk("partial/run", "bondE", "f1", "nosuch1", "../f2", "f2")
    s.read("partial/slaves", "/sys/class/net/bondE/bonding/slaves")

    # The driver's own refusal: a master may not take its own upper device.
    s.links(
        "loop",
        ["link add bondP type bond", "link add bondQ type bond", "link set bondQ master bondP", "link set bondQ up"]
        + veth("g1", 0x601),
    )
    s.pk("loop/run", "bondQ", "g1", "bondP")
    s.read("loop/slaves", "/sys/class/net/bondQ/bonding/slaves")

    # The report of every link, in the kernel's order.
    s.pk("all/run", "-a")
    s.ip("all/links", "-o", "link", "show")
    return plan


@pytest.fixture(scope="module")
def vm():
    if os.geteuid() != 0:
        cannot_run("not root: the kernel package cache and apt-get update need root")
    try:
        result = run_vm(build_plan(PKBOND.exists()), INIT, modules=["bonding", "veth"], timeout=600)
    except VmError as e:
        pytest.fail(str(e), pytrace=False)
    print(
        f"VM: boot {result.boot_seconds:.1f} s (guest clock), steps {result.steps_seconds:.1f} s, "
        f"qemu {result.wall_seconds:.1f} s in all"
    )
    return result


@pytest.fixture
def pk(vm):
    if not PKBOND.exists():
        cannot_run(f"{PKBOND} is not built")
    return vm


def setup_ok(vm, scen):
    step = vm.step(f"{scen}/setup")
    assert step.status == "exit 0", f"setup of {scen}: {step.err}"


def split_version(out):
    """The five version lines, then the rest."""
    lines = out.split("\n")
    assert lines[0] == VERSION_FIRST, out
    assert all(line.startswith("o ") for line in lines[1:5]), out
    return "\n".join(lines[5:])


def check(step, out, err="", code=0):
    assert (step.status, step.out, step.err) == (f"exit {code}", out, err)


def flags(step):
    return int(step.out, 16)


IFF_UP, IFF_MASTER, IFF_SLAVE = 0x1, 0x400, 0x800


def test_vm_boots_with_bonding_driver(vm):
    assert vm.step("boot/masters").out.split() == ["bond0"]
    assert vm.step("boot/bond0-mode").out == "balance-rr 0\n"
    # With the parameter missing pkbond takes ABI version 2; every scenario
    # below expects the behaviour of that version.
    abi = vm.step("boot/abi")
    assert abi.status.startswith("errno") or abi.out.strip() == "2", abi.out


def test_enslave_verbose_lines_and_slave_state(pk):
    setup_ok(pk, "enslave")
    rest = split_version(pk.step("enslave/run").out)
    assert rest == (
        "Interface 'e1': Disabled\n"
        "Interface 'e1': Address cleared\n"
        "Interface 'bond0': MTU is 1400\n"
        "Interface 'e1': MTU is 1500\n"
        "Interface 'e1': MTU set to 1400\n"
        f"Interface 'bond0': MAC address is {MAC(0x100)}\n"
        f"Interface 'e1': MAC address is {MAC(0x101)}\n"
        "Master interface 'bond0': Successfully added slave interface 'e1'\n"
    )
    step = pk.step("enslave/run")
    assert (step.status, step.err) == ("exit 0", "")
    # Both IPv4 addresses gone, the IPv6 one kept; the driver attached the slave
    # (a slave that is up would have been refused) and brought it up again.
    assert pk.step("enslave/v4").out == ""
    assert any(f.split()[0] == "fd000011000000000000000000000001" for f in pk.step("enslave/v6").out.splitlines())
    assert pk.step("enslave/slaves").out == "e1\n"
    assert flags(pk.step("enslave/flags")) & (IFF_SLAVE | IFF_UP) == IFF_SLAVE | IFF_UP
    assert pk.step("enslave/mtu").out == "1400\n"


def test_report_of_master_with_slave(pk):
    assert pk.step("enslave/addr").status == "exit 0"
    check(
        pk.step("enslave/report"),
        "The result of SIOCGIFFLAGS on bond0 is 1443.\n"
        "The result of SIOCGIFADDR is 0a.ffffffc8.ffffff82.05.\n"
        f"The result of SIOCGIFHWADDR is type 1  {mac(0x100)}.\n"
        "The result of SIOCGIFMETRIC is 0\n"
        "The result of SIOCGIFMTU is 1400\n",
    )


def test_enslave_two_into_active_backup(pk):
    setup_ok(pk, "ab")
    step = pk.step("ab/enslave")
    assert (step.status, step.err) == ("exit 0", "")
    assert split_version(step.out) == "".join(
        f"Interface '{s}': Disabled\n"
        f"Interface '{s}': Address cleared\n"
        "Interface 'bondB': MTU is 1400\n"
        f"Interface '{s}': MTU is 1500\n"
        f"Interface '{s}': MTU set to 1400\n"
        f"Interface 'bondB': MAC address is {MAC(0x200)}\n"
        f"Interface '{s}': MAC address is {MAC(n)}\n"
        f"Master interface 'bondB': Successfully added slave interface '{s}'\n"
        for s, n in (("b1", 0x201), ("b2", 0x202))
    )
    assert pk.step("ab/slaves").out == "b1 b2\n"
    assert pk.step("ab/active0").out == "b1\n"


def test_change_active_read_back_from_driver(pk):
    step = pk.step("ab/change")
    assert step.status == "exit 0"
    assert split_version(step.out) == "Master interface 'bondB': Active slave interface changed to 'b2'\n"
    assert "path: /sys/class/net/bondB/bonding/active_slave, contents: b2" in step.err
    assert pk.step("ab/active1").out == "b2\n"


@pytest.mark.parametrize(
    "sid, out",
    [
        ("ab/change-two", "Error: Change active slave option only accepts one slave interface argument\n"),
        # The driver refuses a slave of another master, and any active slave
        # in a mode that has none.
        (
            "ab/change-foreign",
            "Master interface 'bondB', Slave interface 'e1': Error: Failed to change active slave: "
            "Invalid argument (os error 22)\n",
        ),
        (
            "ab/change-mode",
            "Master interface 'bond0', Slave interface 'e1': Error: Failed to change active slave: "
            "Permission denied (os error 13)\n",
        ),
    ],
)
def test_change_active_refused(pk, sid, out):
    check(pk.step(sid), out, code=1)
    assert pk.step("ab/active2").out == "b2\n"


def test_change_active_wins_over_detach(pk):
    check(pk.step("ab/change-detach"), "")
    assert pk.step("ab/active3").out == "b1\n"
    assert pk.step("ab/slaves3").out == "b1 b2\n"


def test_detach_resets_mtu(pk):
    step = pk.step("ab/detach")
    assert (step.status, step.err) == ("exit 0", "")
    assert split_version(step.out) == (
        "Interface 'b2': MTU set to 1500\nMaster interface 'bondB': Successfully released slave interface 'b2'\n"
    )
    assert pk.step("ab/slaves4").out == "b1\n"
    assert flags(pk.step("ab/b2-flags")) & IFF_SLAVE == 0
    assert pk.step("ab/b2-mtu").out == "1500\n"


@pytest.mark.parametrize(
    "sid, err",
    [
        (
            "ab/detach-again",
            "Master interface 'bondB', Slave interface 'b2': Error: Detach failed: "
            "Invalid operation: Specified slave interface 'b2' is not a slave device\n",
        ),
        (
            "ab/detach-foreign",
            "Master interface 'bondB', Slave interface 'e1': Error: Detach failed: "
            "Master interface 'bondB': Failed to release slave interface 'e1': Invalid argument (os error 22)\n",
        ),
    ],
)
def test_detach_failures(pk, sid, err):
    check(pk.step(sid), ERRORS_OCCURRED, err, code=1)
    assert pk.step("ab/e1-slaves").out == "e1\n"


def test_already_a_slave_is_left_alone(pk):
    check(
        pk.step("already/run"),
        ERRORS_OCCURRED,
        "Master interface 'bondB', Slave interface 'e1': Error: Add failed: "
        "Invalid operation: Specified slave interface 'e1' is already a slave device\n",
        code=1,
    )
    assert flags(pk.step("already/e1-flags")) & (IFF_SLAVE | IFF_UP) == IFF_SLAVE | IFF_UP
    assert pk.step("already/slaves").out == "b1\n"


@pytest.mark.parametrize("sid", ["down/enslave", "down/change"])
def test_master_down_refuses_before_touching_slaves(pk, sid):
    setup_ok(pk, "down")
    check(pk.step(sid), "Invalid operation: Specified master interface 'bondD' is not enabled\n", code=1)
    assert pk.step("down/d1-v4").out.split()[3] == "10.14.0.1/24"
    assert flags(pk.step("down/d1-flags")) & (IFF_UP | IFF_SLAVE) == IFF_UP


def test_master_down_still_reported(pk):
    check(
        pk.step("down/report"),
        "The result of SIOCGIFFLAGS on bondD is 1402.\n"
        "The result of SIOCGIFADDR is 00.00.00.00.\n"
        "The result of SIOCGIFHWADDR is type 1  02:00:00:00:04:00.\n"
        "The result of SIOCGIFMETRIC is 0\n"
        "The result of SIOCGIFMTU is 1500\n",
    )


def test_first_name_not_a_master(pk):
    check(pk.step("down/not-master"), "Master 'd1': Error: handshake with driver failed. Aborting\n", code=1)


def test_failed_slaves_do_not_stop_the_others(pk):
    setup_ok(pk, "partial")
    check(
        pk.step("partial/run"),
        ERRORS_OCCURRED,
        "".join(
            f"Master interface 'bondE', Slave interface '{s}': Error: Add failed: Slave interface '{s}' not found\n"
            for s in ("nosuch1", "../f2")
        ),
        code=1,
    )
    assert pk.step("partial/slaves").out == "f1 f2\n"


def test_driver_refusal_in_the_slave_loop(pk):
    setup_ok(pk, "loop")
    check(
        pk.step("loop/run"),
        ERRORS_OCCURRED,
        "Master interface 'bondQ', Slave interface 'bondP': Error: Add failed: "
        "Master interface 'bondQ': Failed to add slave interface 'bondP': Device or resource busy (os error 16)\n",
        code=1,
    )
    assert pk.step("loop/slaves").out == "g1\n"


def test_all_interfaces_in_kernel_order(pk):
    step = pk.step("all/run")
    assert (step.status, step.err) == ("exit 0", "")
    names = [line.split(": ")[1].split("@")[0] for line in pk.step("all/links").out.splitlines()]
    prefix = "The result of SIOCGIFFLAGS on "
    reported = [line[len(prefix) :].rsplit(" is ", 1)[0] for line in step.out.splitlines() if line.startswith(prefix)]
    assert reported == names
    # bond0's report in the list is the one its own report gave.
    start = step.out.index(prefix + "bond0 ")
    assert step.out[start:].startswith(pk.step("enslave/report").out)
