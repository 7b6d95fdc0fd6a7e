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

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = f"pkskbench{os.getpid()}"
NS_A, NS_B = f"{PREFIX}a", f"{PREFIX}b"
A4, B4 = "10.211.0.1", "10.211.0.2"
SILENT = "10.211.0.9"  # blackholed in A
ACCURACY_GOAL_MS = 1
WALL_GOAL_MS = 100
PSS_GOAL_KIB = 1536
DROP_KERNEL_REPLIES = """
table inet skew {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type { echo-reply, timestamp-reply } meta mark != 42 drop
  }
}
"""
SUMMARY = re.compile(r"host=\S+ rtt=(-?\d+)\((-?\d+)\)ms/(-?\d+)ms delta=(-?\d+)ms/(-?\d+)ms ")


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def build_topology():
    for ns in (NS_A, NS_B):
        run("ip", "netns", "add", ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        run(*in_ns(ns, "sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"))
    run("ip", "link", "add", "x0", "netns", NS_A, "type", "veth", "peer", "name", "y0", "netns", NS_B)
    for ns, dev, addr in ((NS_A, "x0", A4), (NS_B, "y0", B4)):
        run(*in_ns(ns, "ip", "addr", "add", f"{addr}/24", "dev", dev))
        run(*in_ns(ns, "ip", "link", "set", dev, "up"))
    run(*in_ns(NS_A, "ip", "route", "add", "blackhole", f"{SILENT}/32"))
    deadline = time.monotonic() + 10
    for ns, dev in ((NS_A, "x0"), (NS_B, "y0")):
        while " UP " not in run(*in_ns(ns, "ip", "-br", "link", "show", dev)).stdout + " ":
            if time.monotonic() > deadline:
                raise RuntimeError(f"{dev} in {ns} did not come up")
            time.sleep(0.05)


def teardown():
    for ns in (NS_A, NS_B):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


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
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    name = f.readline().split(":", 1)[1].strip()
                # Until ip has exec'd pkskew the numbers are the launcher's.
                if name == "pkskew":
                    with open(f"/proc/{proc.pid}/smaps_rollup") as f:
                        m = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
                    if m:
                        peak = max(peak, int(m.group(1)))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
            time.sleep(0.01)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(5)
    verdict = "not measured" if peak == 0 else "ok" if peak <= PSS_GOAL_KIB else "ABOVE GOAL"
    print(f"memory: pkskew Pss peak {peak} KiB ({peak / 1024:.2f} MiB) during a run "
          f"(goal <= 1.5 MiB: {verdict})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--offset", type=int, default=1234)
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("skew_accuracy: run as root")
    pkskew = os.path.join(args.build_dir, "pkskew")
    responder = os.path.join(args.build_dir, "tests", "skew_responder")
    for exe in (pkskew, responder):
        if not os.path.exists(exe):
            sys.exit(f"skew_accuracy: {exe} missing; build first: cmake --preset release && "
                     "cmake --build --preset release")
    try:
        build_topology()
        run(*in_ns(NS_A, pkskew, B4))  # neighbours resolved, caches warm
        accuracy(pkskew, responder, args.offset, args.runs)
        wall_time(pkskew, args.runs)
        pss(pkskew)
    finally:
        teardown()


if __name__ == "__main__":
    main()
