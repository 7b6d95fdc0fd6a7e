#!/usr/bin/python3
"""Echo round-trip benchmark for pkecho (run as root with /usr/bin/python3).

On veth pairs between namespaces it creates, it compares the median round trip
that `pkecho -c N` reports with the median kernel round trip of a minimal
raw-socket echo loop (bench/raw_echo_loop.cpp), for IPv4 and IPv6, and reports
the peak resident set size of `pkecho -c 5 127.0.0.1`.

Both loops pause 200 ms per cycle, so a round trip starts from an idle CPU in
both. They run at the same time on two identical veth pairs, half a cycle
apart and pinned to the same CPU: whatever else the machine does then
(compilers, other tests) and however deeply that CPU sleeps weigh on both
medians alike, instead of on whichever ran during a busy spell or woke on a
sleepier core.

Goals: median ratio <= 1.2 per family, peak RSS <= 3 MiB.

Usage: bench/echo_rtt.py [--build-dir build/release] [--count 200]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = f"pkbench{os.getpid()}"
# pkecho runs from A to B, the raw loop from C to D; the pairs are identical.
NS_A, NS_B, NS_C, NS_D = (f"{PREFIX}{x}" for x in "abcd")
ALL_NS = (NS_A, NS_B, NS_C, NS_D)
A4, B4 = "10.210.0.1", "10.210.0.2"
A6, B6 = "fd00:210::1", "fd00:210::2"
PAUSE_MS = 200  # pkecho's normal loop pauses this long between cycles
RATIO_GOAL = 1.2
CPU = max(os.sched_getaffinity(0))  # both loops run here
RSS_GOAL_KIB = 3 * 1024


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def sysctl(ns, *settings):
    for s in settings:
        run(*in_ns(ns, "sysctl", "-qw", s))


def build_topology():
    for ns in ALL_NS:
        run("ip", "netns", "add", ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        sysctl(ns, "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
               "net.ipv6.conf.all.dad_transmits=0", "net.ipv6.conf.default.dad_transmits=0",
               "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
               "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0")
    links = []
    for near, far in ((NS_A, NS_B), (NS_C, NS_D)):
        run("ip", "link", "add", "x0", "netns", near, "type", "veth", "peer", "name", "y0", "netns", far)
        for ns, dev, v4, v6 in ((near, "x0", A4, A6), (far, "y0", B4, B6)):
            run(*in_ns(ns, "ip", "addr", "add", f"{v4}/24", "dev", dev))
            run(*in_ns(ns, "ip", "addr", "add", f"{v6}/64", "dev", dev, "nodad"))
            run(*in_ns(ns, "ip", "link", "set", dev, "up"))
            links.append((ns, dev))
    deadline = time.monotonic() + 10
    for ns, dev in links:
        while " UP " not in run(*in_ns(ns, "ip", "-br", "link", "show", dev)).stdout + " ":
            if time.monotonic() > deadline:
                raise RuntimeError(f"{dev} in {ns} did not come up")
            time.sleep(0.05)


def teardown():
    for ns in ALL_NS:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def build_raw_loop(build_dir):
    src = os.path.join(REPO, "bench", "raw_echo_loop.cpp")
    out_dir = os.path.join(build_dir, "bench")
    exe = os.path.join(out_dir, "raw_echo_loop")
    os.makedirs(out_dir, exist_ok=True)
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        run("c++", "-O2", "-std=c++20", "-o", exe, src)
    return exe


def pinned(argv):
    return ["taskset", "-c", str(CPU), *argv]


def raw_command(exe, family, target, count):
    return pinned(in_ns(NS_C, exe, family, target, str(count), str(PAUSE_MS)))


def raw_values(text):
    return [float(line) for line in text.split() if line != "lost"]


def pkecho_values(text):
    return [float(t) for t in re.findall(r" time=([0-9.]+) ms", text)]


def compare(label, pkecho, raw, pk_args, family, target, count):
    """Runs both loops side by side; the ratio of their medians, or None."""
    base_proc = subprocess.Popen(raw_command(raw, family, target, count), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    time.sleep(PAUSE_MS / 2000)
    pk_proc = subprocess.run(pinned(in_ns(NS_A, pkecho, *pk_args, "-c", str(count))), capture_output=True,
                             text=True)
    base_out, _ = base_proc.communicate()
    pk = pkecho_values(pk_proc.stdout)
    if pk_proc.returncode != 0 or not pk:
        err = pk_proc.stderr.strip()
        print(f"{label}: engine not available" + (f" ({err})" if err else ""))
        return None
    base = raw_values(base_out)
    pk_med, raw_med = statistics.median(pk), statistics.median(base)
    ratio = pk_med / raw_med
    verdict = "ok" if ratio <= RATIO_GOAL else "ABOVE GOAL"
    print(f"{label}: pkecho median {pk_med * 1000:.1f} us over {len(pk)} replies, "
          f"raw loop median {raw_med * 1000:.1f} us over {len(base)} replies, "
          f"ratio {ratio:.3f} (goal <= {RATIO_GOAL}: {verdict})")
    return ratio


def peak_rss(pkecho):
    """Peak RSS of `pkecho -c 5 127.0.0.1` in namespace A, in KiB.

    wait4's ru_maxrss keeps the high-water mark of the image that exec'd the
    program (the launcher), so it is an upper bound; VmHWM, polled until the
    process ends, is pkecho's own image alone.
    """
    proc = subprocess.Popen(in_ns(NS_A, pkecho, "-c", "5", "127.0.0.1"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = f"/proc/{proc.pid}/status"
    hwm = 0
    while True:
        try:
            with open(status) as f:
                fields = dict(line.split(":", 1) for line in f)
            # Until ip has exec'd pkecho the numbers are the launcher's.
            if fields["Name"].strip() == "pkecho":
                hwm = max(hwm, int(fields["VmHWM"].split()[0]))
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass
        pid, _, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = 0
            return hwm, usage.ru_maxrss
        time.sleep(0.005)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--count", type=int, default=200)
    args = ap.parse_args()

    if os.geteuid() != 0:
        sys.exit("echo_rtt: run as root")
    pkecho = os.path.join(args.build_dir, "pkecho")
    if not os.path.exists(pkecho):
        sys.exit(f"echo_rtt: {pkecho} missing; build it first: cmake --preset release && "
                 "cmake --build --preset release")
    if shutil.which("c++") is None:
        sys.exit("echo_rtt: no C++ compiler for the raw loop")
    raw = build_raw_loop(args.build_dir)

    try:
        build_topology()
        # Resolve neighbours and warm caches before anything is measured.
        for ns in (NS_A, NS_C):
            for family, target in (("4", B4), ("6", B6)):
                run(*in_ns(ns, raw, family, target, "5", "10"))

        compare("ipv4", pkecho, raw, [B4], "4", B4, args.count)
        compare("ipv6", pkecho, raw, ["-6", B6], "6", B6, args.count)

        hwm, maxrss = peak_rss(pkecho)
        verdict = "not measured" if hwm == 0 else "ok" if hwm <= RSS_GOAL_KIB else "ABOVE GOAL"
        print(f"rss: pkecho -c 5 127.0.0.1 peak {hwm} KiB ({hwm / 1024:.2f} MiB, goal <= 3 MiB: {verdict}); "
              f"wait4 ru_maxrss {maxrss} KiB including the launcher")
    finally:
        teardown()


if __name__ == "__main__":
    main()
