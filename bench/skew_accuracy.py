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

Usage: bench/skew_accuracy.py [--build-dir build/release] [--offset 1234] [--runs 5]
"""

import os
import re
import signal
import statistics
import subprocess
import sys
import time

from benchlib import (REPO, add_namespaces, del_namespaces, in_ns, named_pss_kib, parse_args, program,
                      pss_verdict, run, wait_links_up)

sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from skew_support import DROP_KERNEL_REPLIES  # noqa: E402

PREFIX = f"pkskbench{os.getpid()}"
NS_A, NS_B = f"{PREFIX}a", f"{PREFIX}b"
A4, B4 = "10.211.0.1", "10.211.0.2"
SILENT = "10.211.0.9"  # on the link, owned by nobody: every attempt waits its full second
ACCURACY_GOAL_MS = 1
WALL_GOAL_MS = 100
SUMMARY = re.compile(r"host=\S+ rtt=(-?\d+)\((-?\d+)\)ms/(-?\d+)ms delta=(-?\d+)ms/(-?\d+)ms ")


def build_topology():
    add_namespaces((NS_A, NS_B), "net.ipv4.icmp_ratelimit=0")
    run("ip", "link", "add", "x0", "netns", NS_A, "type", "veth", "peer", "name", "y0", "netns", NS_B)
    for ns, dev, addr in ((NS_A, "x0", A4), (NS_B, "y0", B4)):
        run(*in_ns(ns, "ip", "addr", "add", f"{addr}/24", "dev", dev))
        run(*in_ns(ns, "ip", "link", "set", dev, "up"))
    wait_links_up(((NS_A, "x0"), (NS_B, "y0")))


def summary(pkskew, *args):
    r = run(*in_ns(NS_A, pkskew, *args, B4), check=False)
    m = SUMMARY.search(r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"pkskew {' '.join(args)}: status {r.returncode}, {r.stdout!r} {r.stderr!r}")
    return tuple(int(g) for g in m.groups())


def accuracy(pkskew, responder_exe, offset, runs):
    run(*in_ns(NS_B, "nft", "-f", "-"), input=DROP_KERNEL_REPLIES)
    responder = subprocess.Popen(in_ns(NS_B, responder_exe, "--offset", str(offset)), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    try:
        if responder.stdout.readline().strip() != "ready":
            raise RuntimeError(f"responder did not start: {responder.stderr.read()}")
        worst_all = 0
        for label, args in (("timestamp", []), ("option -o", ["-o"]), ("option -1", ["-1"])):
            errors, deviations = [], []
            for _ in range(runs):
                rtt, dev, minimum, d1, d2 = summary(pkskew, *args)
                errors.append(abs(d1 - offset))
                if not args:
                    errors.append(abs(d2 + offset))
                deviations.append(dev)
            worst = max(errors)
            worst_all = max(worst_all, worst)
            verdict = "ok" if worst <= ACCURACY_GOAL_MS else "ABOVE GOAL"
            print(f"accuracy {label}: offset {offset} ms, worst |delta - offset| {worst} ms over {runs} runs, "
                  f"rtt deviation {max(deviations)} ms (goal <= {ACCURACY_GOAL_MS} ms: {verdict})")
        return worst_all
    finally:
        responder.send_signal(signal.SIGTERM)
        responder.wait(5)
        run(*in_ns(NS_B, "nft", "flush", "ruleset"))


def wall_time(pkskew, runs):
    def timed(argv):
        start = time.perf_counter()
        r = run(*argv, check=False)
        return (time.perf_counter() - start) * 1000, r

    # nsenter only joins the namespace: far less start-up noise than ip netns exec.
    def enter(*cmd):
        return ["nsenter", f"--net=/run/netns/{NS_A}", *cmd]

    launcher = statistics.median(timed(enter("/bin/true"))[0] for _ in range(runs))
    walls = []
    for _ in range(runs):
        ms, r = timed(enter(pkskew, B4))
        if r.returncode != 0 or r.stdout.count(".") < 50 or "host=" not in r.stdout:
            raise RuntimeError(f"pkskew against the kernel: {r.stdout!r} {r.stderr!r}")
        walls.append(ms)
    med = statistics.median(walls)
    verdict = "ok" if med <= WALL_GOAL_MS else "ABOVE GOAL"
    print(f"wall time: fifty answered attempts median {med:.1f} ms (max {max(walls):.1f}) over {runs} runs, "
          f"launcher alone {launcher:.1f} ms, so about {med - launcher:.1f} ms of pkskew's own "
          f"(goal <= {WALL_GOAL_MS} ms with the launcher: {verdict})")


def pss(pkskew):
    proc = subprocess.Popen(in_ns(NS_A, pkskew, SILENT), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    deadline = time.monotonic() + 3
    try:
        while time.monotonic() < deadline:
            peak = max(peak, named_pss_kib(proc.pid, "pkskew") or 0)
            time.sleep(0.01)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(5)
    verdict = pss_verdict(peak)
    print(f"memory: pkskew Pss peak {peak} KiB ({peak / 1024:.2f} MiB) during a run "
          f"(goal <= 1.5 MiB: {verdict})")


def main():
    args = parse_args(__doc__, "skew_accuracy", ("--offset", 1234), ("--runs", 9))
    pkskew = program(args.build_dir, "skew_accuracy", "pkskew")
    responder = program(args.build_dir, "skew_accuracy", "tests", "skew_responder")
    try:
        build_topology()
        run(*in_ns(NS_A, pkskew, B4))  # neighbours resolved, caches warm
        accuracy(pkskew, responder, args.offset, args.runs)
        wall_time(pkskew, args.runs)
        pss(pkskew)
    finally:
        del_namespaces((NS_A, NS_B))


if __name__ == "__main__":
    main()
