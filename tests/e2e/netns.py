"""Network-namespace fixtures for the end-to-end tests.

Everything a test builds lives in namespaces named after a prefix unique to
the test ("pk" + pid + "x" + counter), so tests run in parallel without
colliding, and `Lab.close()` (called by the `lab` fixture even when the test
fails) kills what was started, deletes the namespaces and their
/etc/netns/NAME directories.

    def test_something(line):             # A -- R -- B, see Line
        line.add_dns(a={"b.test": [Line.B4]})
        r = line.a.run(program("pkecho"), "-c", "1", "b.test")
        assert r.returncode == 0, r

    def test_other(lab):                  # build your own
        h = lab.netns("h")
        p = lab.netns("p")
        lab.veth(h, "h0", p, "p0")
        h.addr("h0", "10.9.0.1/24", "fd00:9::1/64")
        p.addr("p0", "10.9.0.2/24", "fd00:9::2/64")
        lab.settle()                      # links UP, neighbours pinned

Every namespace gets, when it is made: lo up, ICMP rate limits off, IPv6 DAD
and router advertisements off, and an /etc/netns/NAME/resolv.conf and hosts
of its own, so nothing run inside resolves through the host's resolver (which
points off this machine). `Lab.dns` replaces them with a dnsmasq of its own.
"""

from __future__ import annotations

import ipaddress
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

NETNS_ETC = Path("/etc/netns")
DEFAULT_TIMEOUT = 30.0

# Applied in every namespace before any interface exists, so "default" also
# covers the interfaces made later.
NAMESPACE_SYSCTLS = {
    "net.ipv4.icmp_ratelimit": "0",
    "net.ipv6.icmp.ratelimit": "0",
    "net.ipv4.icmp_msgs_per_sec": "100000",
    "net.ipv4.icmp_msgs_burst": "100000",
    "net.ipv6.conf.all.accept_dad": "0",
    "net.ipv6.conf.default.accept_dad": "0",
    "net.ipv6.conf.all.dad_transmits": "0",
    "net.ipv6.conf.default.dad_transmits": "0",
    "net.ipv6.conf.all.accept_ra": "0",
    "net.ipv6.conf.default.accept_ra": "0",
}

ROUTER_SYSCTLS = {
    "net.ipv4.ip_forward": "1",
    "net.ipv6.conf.all.forwarding": "1",
    "net.ipv4.conf.all.send_redirects": "0",
    "net.ipv4.conf.default.send_redirects": "0",
}

# A lookup that cannot reach a server fails fast instead of after c-ares' and
# glibc's default 5 s tries.
RESOLV_OPTIONS = "options timeout:1 attempts:2\n"
DEFAULT_HOSTS = "127.0.0.1 localhost\n::1 localhost\n"

_counter = itertools.count(1)


# ---------------------------------------------------------------- programs


def privilege_required() -> bool:
    """Whether a test that cannot run here must fail rather than skip: CI sets
    PROBEKIT_REQUIRE_PRIVILEGE=1, so that a run in which nothing could be tested
    is never green."""
    return os.environ.get("PROBEKIT_REQUIRE_PRIVILEGE", "") not in ("", "0")


def cannot_run(reason: str) -> None:
    """Skips the test with the reason, or fails it with the reason when
    PROBEKIT_REQUIRE_PRIVILEGE is set."""
    if privilege_required():
        pytest.fail(f"{reason} (PROBEKIT_REQUIRE_PRIVILEGE is set)", pytrace=False)
    pytest.skip(reason)


def _locate(var: str, name: str) -> str:
    root = os.environ.get(var)
    if not root:
        cannot_run(f"{var} is not set (run through CTest or set it to the build directory)")
    path = Path(root) / name
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail(f"{path} is not built ({var}={root})")
    return str(path)


def program(name: str) -> str:
    """Path of a built tool (pkecho, ...) in $PROBEKIT_BIN."""
    return _locate("PROBEKIT_BIN", name)


def helper(name: str) -> str:
    """Path of a built test helper program (tests/helpers/NAME.cpp) in $PROBEKIT_HELPERS."""
    return _locate("PROBEKIT_HELPERS", name)


def privilege_problem() -> str | None:
    """Why namespace tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, /etc/netns)"
    try:
        status = Path("/proc/self/status").read_text()
        cap_eff = int(re.search(r"^CapEff:\s*([0-9a-f]+)", status, re.M).group(1), 16)
    except (OSError, AttributeError, ValueError):
        return "cannot read the process capabilities"
    for bit, name in ((12, "CAP_NET_ADMIN"), (21, "CAP_SYS_ADMIN")):
        if not cap_eff & (1 << bit):
            return f"needs {name} for network namespaces"
    if shutil.which("ip") is None:
        return "iproute2 (ip) is not installed"
    return None


# ---------------------------------------------------------------- processes


@dataclass(repr=False)
class Result:
    """Outcome of a finished command; str(result) shows everything for assert messages."""

    argv: list[str]
    returncode: int
    stdout: str
    stderr: str
    stdout_bytes: bytes = field(repr=False, default=b"")

    def __str__(self) -> str:
        return (
            f"{' '.join(self.argv)}\n  status {self.returncode}\n"
            f"  stdout: {self.stdout!r}\n  stderr: {self.stderr!r}"
        )

    __repr__ = __str__

    def check(self) -> "Result":
        if self.returncode != 0:
            raise AssertionError(f"command failed: {self}")
        return self


def _decode(data: bytes) -> str:
    # No newline translation: tests compare output byte for byte.
    return data.decode("utf-8", errors="replace")


def run(argv, *, timeout=DEFAULT_TIMEOUT, check=False, input=None, env=None) -> Result:
    """Runs argv (in the current namespace) to completion, capturing its output."""
    argv = [str(a) for a in argv]
    if isinstance(input, str):
        input = input.encode()
    try:
        p = subprocess.run(argv, input=input, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(
            f"timed out after {timeout} s: {' '.join(argv)}\n"
            f"  stdout so far: {_decode(e.stdout or b'')!r}\n  stderr so far: {_decode(e.stderr or b'')!r}"
        ) from None
    r = Result(argv, p.returncode, _decode(p.stdout), _decode(p.stderr), p.stdout)
    return r.check() if check else r


class Background:
    """A program running in the background, with its output collected as it comes.

    Started through `Netns.spawn`; `ip netns exec` execs the program itself, so
    `pid` and the signals sent here reach the program.
    """

    def __init__(self, argv: list[str], env=None, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE):
        """stderr: collected by default, or a descriptor of the caller's."""
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.pid = self.proc.pid
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True)]
        if self.proc.stderr is not None:
            self._readers.append(threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True))
        for t in self._readers:
            t.start()

    def _pump(self, pipe, buf: bytearray):
        while chunk := pipe.read1(65536):
            with self._cond:
                buf.extend(chunk)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stdout(self) -> str:
        with self._cond:
            return _decode(bytes(self._out))

    @property
    def stderr(self) -> str:
        with self._cond:
            return _decode(bytes(self._err))

    def wait_until(self, found, what: str, *, stream: str = "stdout", timeout: float = 10.0):
        """Waits until found(output so far) gives something other than None and
        returns it; what names the awaited output in the failure message."""
        buf = self._out if stream == "stdout" else self._err
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = found(_decode(bytes(buf)))
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        f"{what} not seen on {stream} of {' '.join(self.argv)} "
                        f"(exited: {self.proc.poll()})\n  stdout: {self.stdout!r}\n  stderr: {self.stderr!r}"
                    )
                self._cond.wait(min(left, 0.1))

    def wait_for(self, pattern: str, *, stream: str = "stdout", timeout: float = 10.0) -> re.Match:
        """Waits until the output so far matches the regular expression pattern."""
        rx = re.compile(pattern, re.M)
        return self.wait_until(rx.search, repr(pattern), stream=stream, timeout=timeout)

    def wait_for_count(self, pattern: str, count: int, *, stream: str = "stdout", timeout: float = 20.0) -> list[str]:
        """Waits until count lines match the regular expression pattern and
        returns the lines that match so far: a helper writes its line about an
        event after the event, so the line may come after the tool has ended."""
        rx = re.compile(pattern)

        def lines(text: str) -> list[str] | None:
            matching = [line for line in text.splitlines() if rx.search(line)]
            return matching if len(matching) >= count else None

        return self.wait_until(lines, f"{count} lines matching {pattern!r}", stream=stream, timeout=timeout)

    def wait_for_line(self, *, stream: str = "stdout", timeout: float = 10.0) -> str:
        """Waits for the first complete line and returns it (without the newline)."""
        return self.wait_for(r"^.*\n", stream=stream, timeout=timeout).group(0)[:-1]

    def send_signal(self, sig: int) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def interrupt(self) -> None:
        """Ctrl-C: SIGINT to the program."""
        self.send_signal(signal.SIGINT)

    def wait(self, timeout: float = DEFAULT_TIMEOUT) -> Result:
        """Waits for the exit and returns the whole output."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(
                f"still running after {timeout} s: {' '.join(self.argv)}\n"
                f"  stdout: {self.stdout!r}\n  stderr: {self.stderr!r}"
            ) from None
        for t in self._readers:
            t.join(5)
        with self._cond:
            out = bytes(self._out)
        return Result(self.argv, self.proc.returncode, _decode(out), self.stderr, out)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self, timeout: float = 3.0) -> None:
        """SIGTERM, then SIGKILL if it does not end in time."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        for t in self._readers:
            t.join(1)


# ---------------------------------------------------------------- namespaces


class Netns:
    """One network namespace of a Lab. Made by `Lab.netns`."""

    def __init__(self, lab: "Lab", name: str):
        self.lab = lab
        self.name = name

    def __repr__(self) -> str:
        return f"Netns({self.name})"

    # -- running programs
    def exec_argv(self, argv) -> list[str]:
        return ["ip", "netns", "exec", self.name, *[str(a) for a in argv]]

    def run(self, *argv, timeout=DEFAULT_TIMEOUT, check=False, input=None, env=None) -> Result:
        """Runs a program inside the namespace to completion; output is captured."""
        return run(self.exec_argv(argv), timeout=timeout, check=check, input=input, env=env)

    def spawn(self, *argv, env=None, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE) -> Background:
        """Starts a program inside the namespace in the background (killed at teardown)."""
        bg = Background(self.exec_argv(argv), env=env, stdin=stdin, stderr=stderr)
        self.lab._background.append(bg)
        return bg

    # -- configuration
    def ip(self, *args, check=True, input=None) -> Result:
        """`ip -n NAME args...`; raises on failure unless check=False."""
        return run(["ip", "-n", self.name, *args], check=check, input=input)

    def ip_batch(self, commands: list[str]) -> None:
        """Several ip commands ("addr add ...", one per item) in one process."""
        if commands:
            run(["ip", "-n", self.name, "-batch", "-"], input="\n".join(commands) + "\n", check=True)

    def sysctl(self, settings: dict[str, str] | str, value=None) -> None:
        """sysctl("net.ipv4.ip_default_ttl", 255) or sysctl({key: value, ...})."""
        if isinstance(settings, str):
            settings = {settings: value}
        args = [f"{k}={v}" for k, v in settings.items()]
        self.run("sysctl", "-q", "-w", *args, check=True)

    def addr(self, ifname: str, *cidrs: str) -> None:
        """Adds addresses ("10.0.1.2/24", "fd00:1::2/64"); IPv6 ones without DAD."""
        cmds = []
        for c in cidrs:
            nodad = " nodad" if ":" in c else ""
            cmds.append(f"addr add {c} dev {ifname}{nodad}")
        self.ip_batch(cmds)

    def route(self, dest: str, *args: str) -> None:
        """`ip route add DEST args...`, e.g. route("default", "via", "10.0.1.1") or
        route("10.0.9.0/24", "dev", "a0"), route("unreachable", "10.0.9.0/24");
        "-6" is added when an argument is an IPv6 address."""
        words = [dest, *args]
        family = ["-6"] if any(":" in w for w in words) else []
        self.ip(*family, "route", "add", *words)

    def link_up(self, *ifnames: str) -> None:
        self.ip_batch([f"link set {i} up" for i in ifnames])

    def link_down(self, *ifnames: str) -> None:
        self.ip_batch([f"link set {i} down" for i in ifnames])

    def set_mtu(self, ifname: str, mtu: int) -> None:
        self.ip("link", "set", ifname, "mtu", str(mtu))

    def neigh(self, address: str, lladdr: str, dev: str) -> None:
        """A permanent neighbour entry."""
        self.ip("neigh", "replace", address, "lladdr", lladdr, "dev", dev, "nud", "permanent")

    def nft(self, ruleset: str) -> None:
        """Loads an nftables ruleset text (`nft -f -`) in the namespace."""
        self.run("nft", "-f", "-", input=ruleset, check=True)

    def make_router(self) -> None:
        """Forwards IPv4 and IPv6 and sends no redirects (on every interface, present and future)."""
        settings = dict(ROUTER_SYSCTLS)
        for link in self.links():
            if link["ifname"] != "lo":
                settings[f"net.ipv4.conf.{link['ifname']}.send_redirects"] = "0"
        self.sysctl(settings)

    # -- inspection
    def links(self) -> list[dict]:
        """`ip -d -j link` of the namespace."""
        # ip writes control characters of link names into its JSON unescaped.
        return json.loads(self.ip("-d", "-j", "link", "show").stdout or "[]", strict=False)

    def mac(self, ifname: str) -> str:
        return json.loads(self.ip("-j", "link", "show", "dev", ifname).stdout, strict=False)[0]["address"]

    def addresses(self, ifname: str) -> list[str]:
        """Addresses on an interface (IPv4 and IPv6, link-local included), without prefix length."""
        info = json.loads(self.ip("-j", "addr", "show", "dev", ifname).stdout, strict=False)
        return [a["local"] for a in info[0].get("addr_info", [])] if info else []

    # -- /etc/netns files that `ip netns exec` mounts over /etc
    def etc_path(self, filename: str) -> Path:
        return NETNS_ETC / self.name / filename

    def write_etc(self, filename: str, text: str) -> None:
        """Writes /etc/netns/NAME/filename (e.g. "hosts", "resolv.conf")."""
        path = self.etc_path(filename)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@dataclass
class Veth:
    ns1: Netns
    if1: str
    ns2: Netns
    if2: str


class DnsServer:
    """dnsmasq on 127.0.0.1:53 inside a namespace. Made by `Lab.dns`."""

    def __init__(self, ns: Netns, bg: Background, log: Path, argv: list[str]):
        self.ns = ns
        self.bg = bg
        self.log = log
        self.argv = argv

    def queries(self) -> list[str]:
        """Queries seen so far, e.g. "query[A] b.test from 127.0.0.1"."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return re.findall(r"query\[.*", text)

    def stop(self) -> None:
        self.bg.stop()


class Lab:
    """The namespaces, links and processes of one test. Use as the `lab` fixture or
    as a context manager; everything is removed on close."""

    def __init__(self, prefix: str | None = None):
        self.prefix = prefix or f"pk{os.getpid()}x{next(_counter)}"
        self.namespaces: list[Netns] = []
        self.veths: list[Veth] = []
        self._background: list[Background] = []
        self.tmp = Path(tempfile.mkdtemp(prefix=f"{self.prefix}-"))

    def __enter__(self) -> "Lab":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- building
    def netns(self, role: str, *, router: bool = False) -> Netns:
        """A new namespace named PREFIX+role with the standard settings (module docstring)."""
        ns = Netns(self, self.prefix + role)
        run(["ip", "netns", "add", ns.name], check=True)
        self.namespaces.append(ns)
        ns.write_etc("resolv.conf", "nameserver 127.0.0.1\n" + RESOLV_OPTIONS)
        ns.write_etc("hosts", DEFAULT_HOSTS)
        ns.ip("link", "set", "lo", "up")
        settings = dict(NAMESPACE_SYSCTLS)
        if router:
            settings.update(ROUTER_SYSCTLS)
        ns.sysctl(settings)
        return ns

    def veth(self, ns1: Netns, if1: str, ns2: Netns, if2: str, *, mtu: int | None = None, up: bool = True) -> Veth:
        """A veth pair made directly inside its two namespaces (nothing shows on the host)."""
        args = ["ip", "link", "add", if1, "netns", ns1.name]
        if mtu:
            args += ["mtu", str(mtu)]
        args += ["type", "veth", "peer", "name", if2, "netns", ns2.name]
        if mtu:
            args += ["mtu", str(mtu)]
        run(args, check=True)
        if up:
            ns1.link_up(if1)
            ns2.link_up(if2)
        v = Veth(ns1, if1, ns2, if2)
        self.veths.append(v)
        return v

    def bridge(self, ns: Netns, name: str, *ports: str) -> None:
        """A bridge without STP or forwarding delay, up, with the given ports of ns."""
        ns.ip("link", "add", name, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        ns.ip_batch([f"link set {p} master {name}" for p in ports] + [f"link set {name} up"])

    def wait_links_up(self, timeout: float = 10.0) -> None:
        """Waits until every administratively up link but lo is operationally UP
        (a port-less bridge counts when UNKNOWN); packets sent before are lost.
        Bring up links that cannot reach UP (a tun nobody reads) afterwards."""
        deadline = time.monotonic() + timeout
        while True:
            waiting = []
            for ns in self.namespaces:
                for link in ns.links():
                    if link["ifname"] == "lo" or "UP" not in link.get("flags", []):
                        continue
                    state = link.get("operstate")
                    if state == "UP" or (state == "UNKNOWN" and link.get("linkinfo", {}).get("info_kind") != "veth"):
                        continue
                    waiting.append(f"{ns.name}/{link['ifname']}={state}")
            if not waiting:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"links not up after {timeout} s: {', '.join(waiting)}")
            time.sleep(0.05)

    def pin_neighbours(self) -> None:
        """Permanent neighbour entries (IPv4 and IPv6, link-local included) between
        every two interfaces that share a link: the two ends of a veth pair, or
        all interfaces attached through one bridge. Call after adding addresses."""
        # Union-find over (namespace, interface): veth peers and bridge ports
        # are joined with their peer or bridge.
        parent: dict[tuple[str, str], tuple[str, str]] = {}

        def find(x):
            parent.setdefault(x, x)
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        def join(x, y):
            parent[find(x)] = find(y)

        ns_by_name = {ns.name: ns for ns in self.namespaces}
        enslaved = set()
        for v in self.veths:
            join((v.ns1.name, v.if1), (v.ns2.name, v.if2))
        for ns in self.namespaces:
            for link in ns.links():
                if "master" in link:
                    join((ns.name, link["ifname"]), (ns.name, link["master"]))
                    enslaved.add((ns.name, link["ifname"]))

        segments: dict[tuple[str, str], list[tuple[str, str]]] = {}
        for end in list(parent):
            if end not in enslaved:
                segments.setdefault(find(end), []).append(end)

        info = {}
        for ends in segments.values():
            for nsname, ifname in ends:
                ns = ns_by_name[nsname]
                info[(nsname, ifname)] = (ns.mac(ifname), ns.addresses(ifname))
        for ends in segments.values():
            for me in ends:
                cmds = []
                for other in ends:
                    if other == me:
                        continue
                    mac, addrs = info[other]
                    cmds += [f"neigh replace {a} lladdr {mac} dev {me[1]} nud permanent" for a in addrs]
                ns_by_name[me[0]].ip_batch(cmds)

    def settle(self) -> None:
        """wait_links_up() and pin_neighbours(): the network is ready for probes."""
        self.wait_links_up()
        self.pin_neighbours()

    # -- DNS
    def dns(
        self,
        ns: Netns,
        *,
        a: dict[str, list[str]] | None = None,
        aaaa: dict[str, list[str]] | None = None,
        host: dict[str, list[str]] | None = None,
        cname: dict[str, str] | None = None,
        ptr: dict[str, str] | None = None,
        hosts: str = "",
        search: str = "test",
        domains: tuple[str, ...] = ("test",),
    ) -> DnsServer:
        """Starts dnsmasq on 127.0.0.1:53 in ns and points ns's resolver at it.

        a / aaaa: name -> addresses, answered exactly in the given order with
            duplicates kept (dnsmasq --address; the name's subdomains answer too).
            dnsmasq does not follow a CNAME into these names: a CNAME to one
            answers an A query with the CNAME alone.
        host: name -> IPv4/IPv6 addresses (--host-record): a CNAME is followed
            into them, and each address gets its PTR record too; dnsmasq
            de-duplicates and rotates several addresses, so give one per family.
        cname: alias -> target (target should be a `host` name).
        ptr: address -> name.
        hosts: the namespace's hosts file (empty: none of the host's entries).
        search: the resolv.conf search list (pinned so that the machine's own
            host name never adds a search domain).
        domains: answered locally, so unknown names give NXDOMAIN; the reverse
            zones are always local (a missing PTR is NXDOMAIN, not a time-out).
        """
        if shutil.which("dnsmasq") is None:
            cannot_run("dnsmasq is not installed (Debian package dnsmasq-base)")
        pidfile = self.tmp / f"dnsmasq-{ns.name}.pid"
        log = self.tmp / f"dnsmasq-{ns.name}.log"
        argv = [
            "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
            f"--pid-file={pidfile}", f"--log-facility={log}", "--log-queries",
        ]  # fmt: skip
        # dnsmasq answers --address entries in the reverse of their order.
        for records in (a or {}, aaaa or {}):
            for name, addrs in records.items():
                argv += [f"--address=/{name}/{ip}" for ip in reversed(addrs)]
        for name, addrs in (host or {}).items():
            argv.append(f"--host-record={','.join([name, *addrs])}")
        for alias, target in (cname or {}).items():
            argv.append(f"--cname={alias},{target}")
        for ip, name in (ptr or {}).items():
            argv.append(f"--ptr-record={ipaddress.ip_address(ip).reverse_pointer},{name}")
        for d in (*domains, "in-addr.arpa", "ip6.arpa"):
            argv.append(f"--local=/{d}/")

        ns.write_etc("resolv.conf", f"nameserver 127.0.0.1\nsearch {search}\n" + RESOLV_OPTIONS)
        ns.write_etc("hosts", hosts)
        bg = ns.spawn(*argv)
        server = DnsServer(ns, bg, log, argv)
        deadline = time.monotonic() + 10
        while True:
            if bg.proc.poll() is not None:
                raise AssertionError(f"dnsmasq ended with {bg.proc.returncode}: {bg.stderr!r}\n  {' '.join(argv)}")
            listening = ns.run("ss", "-H", "-l", "-n", "-u", "sport = :53").stdout
            if "127.0.0.1:53" in listening:
                return server
            if time.monotonic() > deadline:
                raise AssertionError(f"dnsmasq not listening after 10 s: {bg.stderr!r}")
            time.sleep(0.02)

    # -- teardown
    def close(self) -> None:
        """Stops background programs, deletes the namespaces and their /etc/netns files."""
        errors = []
        for bg in reversed(self._background):
            try:
                bg.stop()
            except Exception as e:  # keep tearing down
                errors.append(f"stop {bg.argv}: {e}")
        self._background.clear()
        for ns in reversed(self.namespaces):
            r = run(["ip", "netns", "del", ns.name])
            if r.returncode != 0:
                errors.append(str(r))
            shutil.rmtree(NETNS_ETC / ns.name, ignore_errors=True)
        self.namespaces.clear()
        shutil.rmtree(self.tmp, ignore_errors=True)
        if errors:
            raise AssertionError("teardown: " + "; ".join(errors))


# ---------------------------------------------------------------- A -- R -- B


class Line:
    """Three namespaces in a row, A -- R -- B, R forwarding IPv4 and IPv6:

        A  a0  10.0.1.2/24  fd00:1::2/64 --- ra  10.0.1.1/24  fd00:1::1/64  R
        R  rb  10.0.2.1/24  fd00:2::1/64 --- b0  10.0.2.2/24  fd00:2::2/64  B

    A and B route everything (default, IPv4 and IPv6) through R. Links are UP and
    neighbour entries pinned when it is returned. The constants below name the
    addresses; `lab` builds more (extra addresses: `line.b.addr("b0", ...)`,
    routes: `line.r.route("unreachable", "10.0.9.0/24")`, MTU: `line.r.set_mtu("rb", 1280)`,
    rules: `line.r.nft(...)`).
    """

    A4, A6 = "10.0.1.2", "fd00:1::2"
    RA4, RA6 = "10.0.1.1", "fd00:1::1"
    RB4, RB6 = "10.0.2.1", "fd00:2::1"
    B4, B6 = "10.0.2.2", "fd00:2::2"
    A_IF, RA_IF, RB_IF, B_IF = "a0", "ra", "rb", "b0"

    def __init__(self, lab: Lab, *, mtu: int | None = None):
        self.lab = lab
        self.a = lab.netns("a")
        self.r = lab.netns("r", router=True)
        self.b = lab.netns("b")
        lab.veth(self.a, self.A_IF, self.r, self.RA_IF, mtu=mtu)
        lab.veth(self.r, self.RB_IF, self.b, self.B_IF, mtu=mtu)
        self.a.addr(self.A_IF, f"{self.A4}/24", f"{self.A6}/64")
        self.r.addr(self.RA_IF, f"{self.RA4}/24", f"{self.RA6}/64")
        self.r.addr(self.RB_IF, f"{self.RB4}/24", f"{self.RB6}/64")
        self.b.addr(self.B_IF, f"{self.B4}/24", f"{self.B6}/64")
        self.a.ip_batch([f"route add default via {self.RA4}", f"route add default via {self.RA6}"])
        self.b.ip_batch([f"route add default via {self.RB4}", f"route add default via {self.RB6}"])
        lab.settle()
        self.dns_server: DnsServer | None = None

    def add_dns(self, **records) -> DnsServer:
        """dnsmasq in A with the records of `Lab.dns` (same keywords)."""
        self.dns_server = self.lab.dns(self.a, **records)
        return self.dns_server
