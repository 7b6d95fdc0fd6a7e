#!/usr/bin/python3
"""ARP probe benchmark for pkneigh (run as root with /usr/bin/python3).

On two identical veth pairs between namespaces it creates:

- reply latency: the median time that `pkneigh -c N` prints against the peer's
  kernel, beside the median ARP round trip of a minimal packet-socket loop
  (bench/raw_arp_loop.cpp) run at the same time on the other pair, half a
  cycle apart and pinned to the same CPU, so that whatever else the machine
  does weighs on both alike. Goal: ratio <= 1.2.
- CPU time of `pkneigh -c 10` against a silent address (ten one-second
  receive phases), from wait4's rusage: goal under 1% of one core.
- memory: Pss from /proc/PID/smaps_rollup sampled during that run, the
  largest sample: goal <= 1.5 MiB.

Usage: bench/neigh_rtt.py [--build-dir build/release] [--count 20]
"""

import os
import re
import shutil
import subprocess
import sys
import time

from benchlib import (add_namespaces, build_loop, del_namespaces, in_ns, median_ratio, parse_args, pinned,
                      program, pss_verdict, named_pss_kib, run, wait_links_up)

PREFIX = f"pknb{os.getpid()}"
# pkneigh runs from A to B, the raw loop from C to D; the pairs are identical.
NS_A, NS_B, NS_C, NS_D = (f"{PREFIX}{x}" for x in "abcd")
ALL_NS = (NS_A, NS_B, NS_C, NS_D)
A4, B4, SILENT4 = "10.211.0.1", "10.211.0.2", "10.211.0.99"
CYCLE_MS = 1000  # pkneigh's default interval
RATIO_GOAL = 1.2
CPU_GOAL = 0.01


def build_topology():
    add_namespaces(ALL_NS, "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
    links = []
    for near, far in ((NS_A, NS_B), (NS_C, NS_D)):
        run("ip", "link", "add", "x0", "netns", near, "type", "veth", "peer", "name", "y0", "netns", far)
        for ns, dev, v4 in ((near, "x0", A4), (far, "y0", B4)):
            run(*in_ns(ns, "ip", "addr", "add", f"{v4}/24", "dev", dev))
            run(*in_ns(ns, "ip", "link", "set", dev, "up"))
            links.append((ns, dev))
    wait_links_up(links)


def latency(pkneigh, raw, count):
    base_proc = subprocess.Popen(pinned(in_ns(NS_C, raw, "x0", B4, str(count), str(CYCLE_MS))),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(CYCLE_MS / 2000)
    pk_proc = run(*pinned(in_ns(NS_A, pkneigh, "-c", str(count), B4)), check=False)
    base_out, base_err = base_proc.communicate()
    pk = [float(t) for t in re.findall(r"  ([0-9.]+)ms$", pk_proc.stdout, re.M)]
    base = [float(v) for v in base_out.split() if v != "lost"]
    if not pk or not base:
        print(f"latency: no figures (pkneigh: {pk_proc.stderr.strip()!r}, raw loop: {base_err.strip()!r})")
        return
    median_ratio("latency", "pkneigh", pk, base, RATIO_GOAL)


def silent_run(pkneigh):
    """CPU seconds and wall seconds of `pkneigh -c 10` at a silent address, and its largest Pss in KiB."""
    start = time.monotonic()
    proc = subprocess.Popen(in_ns(NS_A, pkneigh, "-c", "10", SILENT4),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pss = 0
    while True:
        pss = max(pss, named_pss_kib(proc.pid, "pkneigh") or 0)
        pid, _, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = 0
            return usage.ru_utime + usage.ru_stime, time.monotonic() - start, pss
        time.sleep(0.05)


def main():
    args = parse_args(__doc__, "neigh_rtt", ("--count", 20))
    pkneigh = program(args.build_dir, "neigh_rtt", "pkneigh")
    if shutil.which("c++") is None:
        sys.exit("neigh_rtt: no C++ compiler for the raw loop")
    raw = build_loop(args.build_dir, "raw_arp_loop")

    try:
        build_topology()
        run(*in_ns(NS_C, raw, "x0", B4, "2", "10"))
        latency(pkneigh, raw, args.count)

        cpu, wall, pss = silent_run(pkneigh)
        share = cpu / wall
        verdict = "ok" if share < CPU_GOAL else "ABOVE GOAL"
        print(f"cpu: pkneigh -c 10 at a silent address used {cpu * 1000:.1f} ms of CPU in {wall:.2f} s "
              f"({share * 100:.3f}% of one core, launcher included; goal < 1%: {verdict})")
        verdict = pss_verdict(pss)
        print(f"memory: pkneigh Pss at most {pss} KiB ({pss / 1024:.2f} MiB, goal <= 1.5 MiB: {verdict})")
    finally:
        del_namespaces(ALL_NS)


if __name__ == "__main__":
    main()
