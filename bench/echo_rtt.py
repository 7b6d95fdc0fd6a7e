#!/usr/bin/python3
"""Echo round-trip benchmark for pkecho (run as root with /usr/bin/python3).

On a veth pair between two namespaces it creates, it compares the median round
trip that `pkecho -c N` reports with the median kernel round trip of a minimal
raw-socket echo loop (bench/raw_echo_loop.cpp), for IPv4 and IPv6, and reports
the peak resident set size of `pkecho -c 5 127.0.0.1`.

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
NS_A, NS_B = f"{PREFIX}a", f"{PREFIX}b"
A4, B4 = "10.210.0.1", "10.210.0.2"
A6, B6 = "fd00:210::1", "fd00:210::2"
PAUSE_MS = 200  # pkecho's normal loop pauses this long between cycles
RATIO_GOAL = 1.2
RSS_GOAL_KIB = 3 * 1024


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def sysctl(ns, *settings):
    for s in settings:
        run(*in_ns(ns, "sysctl", "-qw", s))


def build_topology():
    for ns in (NS_A, NS_B):
        run("ip", "netns", "add", ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        sysctl(ns, "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
               "net.ipv6.conf.all.dad_transmits=0", "net.ipv6.conf.default.dad_transmits=0",
               "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
               "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0")
    run("ip", "link", "add", "a0", "netns", NS_A, "type", "veth", "peer", "name", "b0", "netns", NS_B)
    for ns, dev, v4, v6 in ((NS_A, "a0", A4, A6), (NS_B, "b0", B4, B6)):
        run(*in_ns(ns, "ip", "addr", "add", f"{v4}/24", "dev", dev))
        run(*in_ns(ns, "ip", "addr", "add", f"{v6}/64", "dev", dev, "nodad"))
        run(*in_ns(ns, "ip", "link", "set", dev, "up"))
    deadline = time.monotonic() + 10
    for ns, dev in ((NS_A, "a0"), (NS_B, "b0")):
        while " UP " not in run(*in_ns(ns, "ip", "-br", "link", "show", dev)).stdout + " ":
            if time.monotonic() > deadline:
                raise RuntimeError(f"{dev} did not come up")
            time.sleep(0.05)


def teardown():
    for ns in (NS_A, NS_B):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def build_raw_loop(build_dir):
    src = os.path.join(REPO, "bench", "raw_echo_loop.cpp")
    out_dir = os.path.join(build_dir, "bench")
    exe = os.path.join(out_dir, "raw_echo_loop")
    os.makedirs(out_dir, exist_ok=True)
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        run("c++", "-O2", "-std=c++20", "-o", exe, src)
    return exe


def raw_rtts(exe, family, target, count):
    out = run(*in_ns(NS_A, exe, family, target, str(count), str(PAUSE_MS))).stdout
    return [float(line) for line in out.split() if line != "lost"]


def pkecho_rtts(pkecho, args, count):
    proc = run(*in_ns(NS_A, pkecho, *args, "-c", str(count)), check=False)
    times = [float(t) for t in re.findall(r" time=([0-9.]+) ms", proc.stdout)]
    return proc.returncode, times, proc.stderr.strip()


def compare(label, pkecho, raw, pk_args, family, target, count):
    rc, pk, err = pkecho_rtts(pkecho, pk_args, count)
    if rc != 0 or not pk:
        print(f"{label}: engine not available" + (f" ({err})" if err else ""))
        return None
    base = raw_rtts(raw, family, target, count)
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
    real = os.path.realpath(pkecho)
    while True:
        try:
            if os.path.realpath(f"/proc/{proc.pid}/exe") == real:
                with open(status) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            hwm = max(hwm, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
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
        raw_rtts(raw, "4", B4, 5)
        raw_rtts(raw, "6", B6, 5)

        compare("ipv4", pkecho, raw, [B4], "4", B4, args.count)
        compare("ipv6", pkecho, raw, ["-6", B6], "6", B6, args.count)

        hwm, maxrss = peak_rss(pkecho)
        verdict = "ok" if hwm <= RSS_GOAL_KIB else "ABOVE GOAL"
        print(f"rss: pkecho -c 5 127.0.0.1 peak {hwm} KiB ({hwm / 1024:.2f} MiB, goal <= 3 MiB: {verdict}); "
              f"wait4 ru_maxrss {maxrss} KiB including the launcher")
    finally:
        teardown()


if __name__ == "__main__":
    main()
