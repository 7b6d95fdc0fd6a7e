#!/usr/bin/python3
"""Clock-difference benchmark for pkskew (run as root with /usr/bin/python3).

On a veth pair between two namespaces it creates (A measures B):

- accuracy: B's kernel replies are dropped and tests/helpers/skew_responder
  answers with its time of day plus a known offset; for the ICMP timestamp
  mode and the IP timestamp option mode, |delta1 - offset| (and, in timestamp
  mode, |delta2 + offset|) of the summary line, with its deviation figure.
  Goal: at most 1 ms.
- speed: wall time of a whole run of fifty answered attempts against B's
  kernel, launcher included, next to the launcher alone (`nsenter --net=A
  /bin/true`). Goal: at most 100 ms.
- memory: Pss of pkskew from /proc/PID/smaps_rollup, sampled during a run
  against an address that never answers. Goal: at most 1.5 MiB.

Usage: bench/skew_accuracy.py [--build-dir build/release] [--offset 1234] [--runs 9]
"""

import os
import re
import signal
import statistics
import subprocess
import sys
import time

from benchlib import Goals, Lab, parse_args, peak_pss, program, run

from skew_support import DROP_KERNEL_REPLIES

PREFIX = f"pkskbench{os.getpid()}"
A4, B4 = "10.211.0.1", "10.211.0.2"
SILENT = "10.211.0.9"  # on the link, owned by nobody: every attempt waits its full second
ACCURACY_GOAL_MS = 1
WALL_GOAL_MS = 100
SUMMARY = re.compile(r"host=\S+ rtt=(-?\d+)\((-?\d+)\)ms/(-?\d+)ms delta=(-?\d+)ms/(-?\d+)ms ")


def build_topology(lab):
    """A measures B; returns both."""
    a, b = lab.netns("a"), lab.netns("b")
    lab.veth(a, "x0", b, "y0")
    a.addr("x0", f"{A4}/24")
    b.addr("y0", f"{B4}/24")
    lab.wait_links_up()
    return a, b


def summary(a, pkskew, *args):
    r = run(*a.exec_argv([pkskew, *args, B4]), check=False)
    m = SUMMARY.search(r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"pkskew {' '.join(args)}: status {r.returncode}, {r.stdout!r} {r.stderr!r}")
    return tuple(int(g) for g in m.groups())


def accuracy(goals, a, b, pkskew, responder_exe, offset, runs):
    b.nft(DROP_KERNEL_REPLIES)
    responder = subprocess.Popen(b.exec_argv([responder_exe, "--offset", offset]), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    try:
        if responder.stdout.readline().strip() != "ready":
            raise RuntimeError(f"responder did not start: {responder.stderr.read()}")
        for label, args in (("timestamp", []), ("option -o", ["-o"]), ("option -1", ["-1"])):
            errors, deviations = [], []
            for _ in range(runs):
                rtt, dev, minimum, d1, d2 = summary(a, pkskew, *args)
                errors.append(abs(d1 - offset))
                if not args:
                    errors.append(abs(d2 + offset))
                deviations.append(dev)
            worst = max(errors)
            verdict = goals.at_most(f"accuracy {label}", worst, ACCURACY_GOAL_MS)
            print(f"accuracy {label}: offset {offset} ms, worst |delta - offset| {worst} ms over {runs} runs, "
                  f"rtt deviation {max(deviations)} ms (goal <= {ACCURACY_GOAL_MS} ms: {verdict})")
    finally:
        responder.send_signal(signal.SIGTERM)
        responder.wait(5)
        b.run("nft", "flush", "ruleset", check=True)


def wall_time(goals, a, pkskew, runs):
    def timed(argv):
        start = time.perf_counter()
        r = run(*argv, check=False)
        return (time.perf_counter() - start) * 1000, r

    # nsenter only joins the namespace: far less start-up noise than ip netns exec.
    def enter(*cmd):
        return ["nsenter", f"--net=/run/netns/{a.name}", *cmd]

    launcher = statistics.median(timed(enter("/bin/true"))[0] for _ in range(runs))
    walls = []
    for _ in range(runs):
        ms, r = timed(enter(pkskew, B4))
        if r.returncode != 0 or r.stdout.count(".") < 50 or "host=" not in r.stdout:
            raise RuntimeError(f"pkskew against the kernel: {r.stdout!r} {r.stderr!r}")
        walls.append(ms)
    med = statistics.median(walls)
    verdict = goals.at_most("wall time", med, WALL_GOAL_MS)
    print(f"wall time: fifty answered attempts median {med:.1f} ms (max {max(walls):.1f}) over {runs} runs, "
          f"launcher alone {launcher:.1f} ms, so about {med - launcher:.1f} ms of pkskew's own "
          f"(goal <= {WALL_GOAL_MS} ms with the launcher: {verdict})")


def pss(goals, a, pkskew):
    proc = subprocess.Popen(a.exec_argv([pkskew, SILENT]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 3
    try:
        peak = peak_pss(proc.pid, "pkskew", lambda: time.monotonic() < deadline)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(5)
    verdict = goals.pss("pkskew Pss", peak)
    print(f"memory: pkskew Pss peak {peak} KiB ({peak / 1024:.2f} MiB) during a run "
          f"(goal <= 1.5 MiB: {verdict})")


def main():
    args = parse_args(__doc__, "skew_accuracy", ("--offset", 1234), ("--runs", 9))
    pkskew = program(args.build_dir, "skew_accuracy", "pkskew")
    responder = program(args.build_dir, "skew_accuracy", "tests", "skew_responder")
    goals = Goals("skew_accuracy")
    with Lab(prefix=PREFIX) as lab:
        a, b = build_topology(lab)
        a.run(pkskew, B4, check=True)  # neighbours resolved, caches warm
        accuracy(goals, a, b, pkskew, responder, args.offset, args.runs)
        wall_time(goals, a, pkskew, args.runs)
        pss(goals, a, pkskew)
    return goals.status()


if __name__ == "__main__":
    sys.exit(main())
