#!/usr/bin/python3
"""Report benchmark for pkbond (run as root with /usr/bin/python3).

In a namespace of its own it creates veth pairs until the namespace holds
2000, then 8000 links, with one IPv4 address on every second link, and times
`pkbond -a` beside `ip -d address show` on the same namespace (medians of a few
runs taken in turns, output to /dev/null). It also samples the Pss of `pkbond -a` during a
run at 2000 links, and of the plain report of one interface with its run
time's threads started.

There is no bonding driver here, so the one-interface figure is taken from
`pkbond lo`: start-up, run time, netlink connection and the master check, held
just after the run time has started (its next log record blocks on a full
pipe) and sampled there.

Goals: pkbond -a at most 3 times ip's wall time at 2000 links; 8000 links at
most 5 times the 2000-link time; Pss of the one-interface run at most 1.5 MiB.

Usage: bench/bond_report.py [--build-dir build/release] [--runs 5]
"""

import argparse
import fcntl
import os
import statistics
import subprocess
import sys
import threading
import time

import benchlib
from benchlib import PSS_GOAL_KIB, pss_kib

NS = f"pkbondbench{os.getpid()}"
F_SETPIPE_SZ = 1031


def run(*cmd, check=True, **kw):
    return benchlib.run(*cmd, check=check, text=False, **kw)


def in_ns(*cmd):
    return benchlib.in_ns(NS, *cmd)


def grow_to(links, have):
    """Adds veth pairs until the namespace holds `links` links (lo included)."""
    cmds = []
    k = have
    while k + 2 <= links:
        n = k // 2
        cmds.append(f"link add v{n} type veth peer name w{n}")
        cmds.append(f"addr add 10.{(n >> 8) & 255}.{n & 255}.1/24 dev v{n}")
        k += 2
    subprocess.run(["ip", "-n", NS, "-batch", "-"], input="\n".join(cmds) + "\n", text=True, check=True)
    return k


def once(argv):
    t0 = time.perf_counter()
    subprocess.run(in_ns(*argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def walls(a, b, runs):
    """Median wall times of two commands, run in turns after one warm-up each,
    so that a busy spell of the machine weighs on both alike."""
    once(a)
    once(b)
    ta, tb = [], []
    for _ in range(runs):
        ta.append(once(a))
        tb.append(once(b))
    return statistics.median(ta), statistics.median(tb)


def pss_during(argv):
    """Largest Pss seen while the program runs."""
    p = subprocess.Popen(in_ns(*argv), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    peak = 0
    drained = threading.Thread(target=lambda: p.stdout.read())
    drained.start()
    while p.poll() is None:
        v = pss_kib(p.pid)
        if v:
            peak = max(peak, v)
    drained.join()
    return peak


def pss_after_runtime_start(pkbond):
    """Pss of `pkbond lo` held at its second log record, just after the run time started."""
    env = dict(os.environ, PROBEKIT_LOG="probekit::tools::bondset::main=info", PROBEKIT_LOG_STYLE="never")
    probe = run(*in_ns(pkbond, "lo"), check=False, env=env).stderr
    first = len(probe.split(b"\n", 1)[0]) + 1
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    os.write(w, b"x" * (4096 - first))
    p = subprocess.Popen(in_ns(pkbond, "lo"), stdout=subprocess.DEVNULL, stderr=w, env=env)
    os.close(w)
    time.sleep(0.5)  # blocked writing its second record by now
    value = pss_kib(p.pid)
    threads = len(os.listdir(f"/proc/{p.pid}/task"))
    while os.read(r, 65536):
        pass
    p.wait()
    os.close(r)
    return value, threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build/release")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    pkbond = os.path.abspath(os.path.join(args.build_dir, "pkbond"))
    run("ip", "netns", "add", NS)
    ok = True
    try:
        run(*in_ns("ip", "link", "set", "lo", "up"))
        have = 1
        results = {}
        for links in (2000, 8000):
            have = grow_to(links, have)
            t_pk, t_ip = walls([pkbond, "-a"], ["ip", "-d", "address", "show"], args.runs)
            results[links] = t_pk
            print(f"{have} links: pkbond -a {t_pk * 1000:.1f} ms, ip -d address show {t_ip * 1000:.1f} ms, "
                  f"ratio {t_pk / t_ip:.2f}")
            if links == 2000:
                ok &= t_pk <= 3 * t_ip
                peak = pss_during([pkbond, "-a"])
                print(f"{have} links: pkbond -a peak Pss {peak} KiB")
        growth = results[8000] / results[2000]
        print(f"8000/2000 links time ratio {growth:.2f} (goal <= 5)")
        ok &= growth <= 5
        value, threads = pss_after_runtime_start(pkbond)
        print(f"pkbond lo with its run time started ({threads} threads): Pss {value} KiB (goal <= {PSS_GOAL_KIB})")
        ok &= value is not None and value <= PSS_GOAL_KIB
    finally:
        run("ip", "netns", "del", NS, check=False)
    print("goals met" if ok else "goals NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
