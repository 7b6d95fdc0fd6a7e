#!/usr/bin/python3
"""pkhops benchmark (run as root with /usr/bin/python3).

On A -- R1 -- R2 -- B (veth, namespaces made here and removed afterwards):

1. Overhead of a 3-hop trace with -n, IPv4 and IPv6: the wall time of the
   trace, less the wall time of the same program with -m 0 (start-up, sockets,
   the IPv6 path-MTU probe, exit: everything but the hops), less the round
   trips of its hop lines, divided by the three hops (IPv6's 1 ms pause after
   each send before it reads is part of that overhead). The two
   runs alternate so that load on the machine weighs on both alike.
   Goal: at most 5 ms per hop (median of --runs pairs). Start-up time varies
   by several milliseconds from run to run on a busy machine, so the same is
   measured over 30 hops as well: a route loop between R1 and R2 (10.9.9.9,
   fd00:99::9) makes every hop answer, and the variation is spread over 30.
2. CPU time of a silent IPv6 reply wait (R1 drops its time-exceeded reports):
   the scheduler's on-CPU time of the process over 5 s of its wait, next to a
   plain loop that reads an error queue every millisecond for 5 s
   (bench/errqueue_poll_loop.cpp) in the same run. Goal: at most 2 % of one core.
3. Memory of a 3-hop trace: highest Pss (/proc/PID/smaps_rollup) sampled
   during the run. Goal: at most 1.5 MiB.
4. IPv6 hop times against the wire: a capture on A's link (kernel receive
   stamps, tests/e2e/hops_wire.py) gives each probe's wire round trip in the
   same run; the printed round trip of each hop is compared with it over
   the route loop. Goal: median difference at most 0.2 ms.

Usage: bench/hop_trace.py [--build-dir build/release] [--runs 40]
"""

import ctypes
import os
import re
import statistics
import subprocess
import sys
import time

from benchlib import REPO, Goals, Lab, parse_args, peak_pss, program

from hops_support import B4, B6, R1B4, R1B6, R2A4, R2A6, Path

OVERHEAD_GOAL_MS = 5.0
WIRE_GOAL_MS = 0.2
CPU_GOAL = 0.02
HOPS = 3

SILENT_R1 = """table inet t {
  chain o {
    type filter hook output priority 0;
    icmpv6 type time-exceeded drop
  }
}
"""


def enter_netns(name):
    """Moves this thread into the named network namespace: the programs it then
    starts run there without `ip netns exec` and its bind mounts, whose cost
    varies far more than what is measured."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def timed(argv):
    start = time.monotonic()
    p = subprocess.run(argv, capture_output=True, text=True)
    return time.monotonic() - start, p


def round_trips_ms(text):
    """Round trips of the hop lines (not of the path-MTU probe's local line)."""
    lines = [line for line in text.splitlines() if "?:" not in line]
    return sum(float(v) for line in lines for v in re.findall(r"(\d+\.\d{3})ms", line))


def overhead(goals, pkhops, family, target, runs, hops=HOPS):
    per_hop, bases = [], []
    for _ in range(runs):
        base, _ = timed([pkhops, "-n", "-m", "0", target])
        bases.append(base)
        wall, p = timed([pkhops, "-n", "-m", str(hops), target])
        if p.returncode != 0 or p.stdout.count("ms") < hops:
            goals.verdict(f"{family}, {hops} hops overhead", None)
            print(f"{family}: trace failed: {p.stdout!r} {p.stderr!r}")
            return None
        # IPv6 pauses 1 ms after each send; its round trips end at the
        # kernel's arrival stamp, so that pause counts as overhead here.
        own_ms = (wall - base) * 1000 - round_trips_ms(p.stdout)
        per_hop.append(own_ms / hops)
    med = statistics.median(per_hop)
    verdict = goals.at_most(f"{family}, {hops} hops overhead", med, OVERHEAD_GOAL_MS)
    print(f"{family}, {hops} hops: overhead per hop median {med:.2f} ms, min {min(per_hop):.2f}, max {max(per_hop):.2f} "
          f"over {runs} traces (-m 0 run median {statistics.median(bases) * 1000:.1f} ms subtracted; "
          f"goal <= {OVERHEAD_GOAL_MS} ms: {verdict})")
    return med


def cpu_seconds(pid):
    """Time on a CPU so far, from the scheduler's own count (nanoseconds)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def silent_wait_cpu(goals, path, pkhops, loop):
    path.r1.nft(SILENT_R1)
    proc = subprocess.Popen([pkhops, "-n", "-m", "1", B6], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)  # start-up and the first send are not the wait
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(5.0)
        c1, t1 = cpu_seconds(proc.pid), time.monotonic()
    finally:
        proc.kill()
        proc.wait()
    reference = float(subprocess.run([loop], capture_output=True, text=True, check=True).stdout)
    share = (c1 - c0) / (t1 - t0)
    verdict = goals.at_most("ipv6 silent reply wait", share, CPU_GOAL)
    print(f"ipv6 silent reply wait: {share * 100:.2f} % of one core over {t1 - t0:.1f} s "
          f"(goal <= {CPU_GOAL * 100:.0f} %: {verdict}); a plain 1 ms error-queue loop, run "
          f"right after: {reference * 100:.2f} %")


def trace_pss(goals, pkhops, family, target, runs=10):
    """A trace lasts a few milliseconds: the highest sample of several runs."""
    peak = 0
    for _ in range(runs):
        proc = subprocess.Popen([pkhops, "-n", target], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = max(peak, peak_pss(proc.pid, "pkhops", lambda: proc.poll() is None, interval=0.0005))
    verdict = goals.pss(f"{family} Pss", peak)
    print(f"{family}: peak Pss of a 3-hop trace {peak} KiB ({peak / 1024:.2f} MiB, goal <= 1.5 MiB: {verdict})")


def wire_accuracy(goals, pkhops, target, runs, hops=10):
    wire_tool = os.path.join(REPO, "tests", "e2e", "hops_wire.py")
    errors = []
    for _ in range(runs):
        wire = subprocess.Popen(["/usr/bin/python3", wire_tool, "a0", target, "30"], stdout=subprocess.PIPE, text=True)
        wire.stdout.readline()  # ready
        p = subprocess.run([pkhops, "-n", "-m", str(hops), target], capture_output=True, text=True)
        wire.send_signal(2)
        out, _ = wire.communicate(timeout=10)
        by_port = {int(a): float(b) for a, b in (line.split() for line in out.splitlines())}
        printed = [float(line.split()[-1][:-2]) for line in p.stdout.splitlines() if "?:" not in line and "ms" in line]
        for n, value in enumerate(printed, start=1):
            if 44444 + n - 1 in by_port:
                errors.append(abs(value - by_port[44444 + n - 1]))
    if not errors:
        goals.verdict("ipv6 hop times against the wire", None)
        print("ipv6 hop times against the wire: no hop matched a captured probe")
        return
    med = statistics.median(errors)
    verdict = goals.at_most("ipv6 hop times against the wire", med, WIRE_GOAL_MS)
    print(f"ipv6 hop times against the wire: median difference {med * 1000:.0f} us, max {max(errors) * 1000:.0f} us "
          f"over {len(errors)} hops (goal <= {WIRE_GOAL_MS} ms: {verdict})")


def main():
    args = parse_args(__doc__, "hop_trace", ("--runs", 40))
    pkhops = program(args.build_dir, "hop_trace", "pkhops")
    loop = program(args.build_dir, "hop_trace", "bench", "errqueue_poll_loop")
    goals = Goals("hop_trace")

    with Lab(prefix=f"pkhb{os.getpid()}") as lab:
        path = Path(lab)
        enter_netns(path.a.name)
        for target in (B4, B6):  # warm neighbour and route caches
            subprocess.run([pkhops, "-n", target], capture_output=True)
        overhead(goals, pkhops, "ipv4", B4, args.runs)
        overhead(goals, pkhops, "ipv6", B6, args.runs)
        path.r1.ip_batch([f"route add 10.9.9.9/32 via {R2A4}", f"route add fd00:99::9/128 via {R2A6}"])
        path.r2.ip_batch([f"route add 10.9.9.9/32 via {R1B4}", f"route add fd00:99::9/128 via {R1B6}"])
        overhead(goals, pkhops, "ipv4", "10.9.9.9", args.runs, hops=30)
        overhead(goals, pkhops, "ipv6", "fd00:99::9", args.runs, hops=30)
        wire_accuracy(goals, pkhops, "fd00:99::9", max(args.runs // 4, 5))
        trace_pss(goals, pkhops, "ipv4", B4)
        trace_pss(goals, pkhops, "ipv6", B6)
        silent_wait_cpu(goals, path, pkhops, loop)
    return goals.status()


if __name__ == "__main__":
    sys.exit(main())
