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
import subprocess
import sys
import time

from benchlib import Goals, Lab, median_ratio, parse_args, peak_pss, program, side_by_side, twin_pairs

PREFIX = f"pknb{os.getpid()}"
A4, B4, SILENT4 = "10.211.0.1", "10.211.0.2", "10.211.0.99"
CYCLE_MS = 1000  # pkneigh's default interval
RATIO_GOAL = 1.2
CPU_GOAL = 0.01
NO_IPV6 = {"net.ipv6.conf.all.disable_ipv6": "1", "net.ipv6.conf.default.disable_ipv6": "1"}


def latency(goals, ns_a, ns_c, pkneigh, raw, count):
    pk_proc, base_out, base_err = side_by_side(ns_a.exec_argv([pkneigh, "-c", count, B4]),
                                               ns_c.exec_argv([raw, "x0", B4, count, CYCLE_MS]), CYCLE_MS)
    pk = [float(t) for t in re.findall(r"  ([0-9.]+)ms$", pk_proc.stdout, re.M)]
    base = [float(v) for v in base_out.split() if v != "lost"]
    if not pk or not base:
        print(f"latency: pkneigh said {pk_proc.stderr.strip()!r}, the raw loop {base_err.strip()!r}")
    median_ratio(goals, "latency", "pkneigh", pk, base, RATIO_GOAL)


def silent_run(ns, pkneigh):
    """CPU seconds and wall seconds of `pkneigh -c 10` at a silent address, and its largest Pss in KiB."""
    start = time.monotonic()
    proc = subprocess.Popen(ns.exec_argv([pkneigh, "-c", "10", SILENT4]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    usage = []

    def running():
        pid, _, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid != proc.pid:
            return True
        proc.returncode = 0
        usage.append(ru)
        return False

    pss = peak_pss(proc.pid, "pkneigh", running, interval=0.05)
    return usage[0].ru_utime + usage[0].ru_stime, time.monotonic() - start, pss


def main():
    args = parse_args(__doc__, "neigh_rtt", ("--count", 20))
    pkneigh = program(args.build_dir, "neigh_rtt", "pkneigh")
    raw = program(args.build_dir, "neigh_rtt", "bench", "raw_arp_loop")
    goals = Goals("neigh_rtt")

    with Lab(prefix=PREFIX) as lab:
        # pkneigh runs from A to B, the raw loop from C to D.
        ns_a, ns_c = twin_pairs(lab, (f"{A4}/24",), (f"{B4}/24",), NO_IPV6)
        ns_c.run(raw, "x0", B4, "2", "10", check=True)
        latency(goals, ns_a, ns_c, pkneigh, raw, args.count)

        cpu, wall, pss = silent_run(ns_a, pkneigh)
        share = cpu / wall
        verdict = goals.below("cpu share", share, CPU_GOAL)
        print(f"cpu: pkneigh -c 10 at a silent address used {cpu * 1000:.1f} ms of CPU in {wall:.2f} s "
              f"({share * 100:.3f}% of one core, launcher included; goal < 1%: {verdict})")
        verdict = goals.pss("pkneigh Pss", pss)
        print(f"memory: pkneigh Pss at most {pss} KiB ({pss / 1024:.2f} MiB, goal <= 1.5 MiB: {verdict})")
    return goals.status()


if __name__ == "__main__":
    sys.exit(main())
