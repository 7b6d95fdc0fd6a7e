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

import fcntl
import os
import statistics
import subprocess
import sys
import threading
import time

from benchlib import PSS_GOAL_KIB, Goals, Lab, parse_args, peak_pss, program, pss_kib, run

PREFIX = f"pkbondbench{os.getpid()}"
F_SETPIPE_SZ = 1031
RATIO_GOAL = 3
GROWTH_GOAL = 5


def grow_to(ns, links, have):
    """Adds veth pairs until the namespace holds `links` links (lo included)."""
    cmds = []
    k = have
    while k + 2 <= links:
        n = k // 2
        cmds.append(f"link add v{n} type veth peer name w{n}")
        cmds.append(f"addr add 10.{(n >> 8) & 255}.{n & 255}.1/24 dev v{n}")
        k += 2
    # Thousands of links take longer than the test helpers' time limit for one command.
    run("ip", "-n", ns.name, "-batch", "-", input="\n".join(cmds) + "\n")
    return k


def once(ns, argv):
    t0 = time.perf_counter()
    subprocess.run(ns.exec_argv(argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def walls(ns, a, b, runs):
    """Median wall times of two commands, run in turns after one warm-up each,
    so that a busy spell of the machine weighs on both alike."""
    once(ns, a)
    once(ns, b)
    ta, tb = [], []
    for _ in range(runs):
        ta.append(once(ns, a))
        tb.append(once(ns, b))
    return statistics.median(ta), statistics.median(tb)


def pss_during(ns, argv):
    """Largest Pss seen while the program runs."""
    p = subprocess.Popen(ns.exec_argv(argv), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    drained = threading.Thread(target=lambda: p.stdout.read())
    drained.start()
    peak = peak_pss(p.pid, os.path.basename(argv[0]), lambda: p.poll() is None, interval=0)
    drained.join()
    return peak


def pss_after_runtime_start(ns, pkbond):
    """Pss of `pkbond lo` held at its second log record, just after the run time started."""
    env = dict(os.environ, PROBEKIT_LOG="probekit::tools::bondset::main=info", PROBEKIT_LOG_STYLE="never")
    probe = run(*ns.exec_argv([pkbond, "lo"]), check=False, text=False, env=env).stderr
    first = len(probe.split(b"\n", 1)[0]) + 1
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    os.write(w, b"x" * (4096 - first))
    p = subprocess.Popen(ns.exec_argv([pkbond, "lo"]), stdout=subprocess.DEVNULL, stderr=w, env=env)
    os.close(w)
    time.sleep(0.5)  # blocked writing its second record by now
    value = pss_kib(p.pid, "pkbond")
    threads = len(os.listdir(f"/proc/{p.pid}/task"))
    while os.read(r, 65536):
        pass
    p.wait()
    os.close(r)
    return value, threads


def main():
    args = parse_args(__doc__, "bond_report", ("--runs", 5))
    pkbond = program(args.build_dir, "bond_report", "pkbond")
    goals = Goals("bond_report")
    with Lab(prefix=PREFIX) as lab:
        ns = lab.netns("a")
        have = 1
        results = {}
        for links in (2000, 8000):
            have = grow_to(ns, links, have)
            t_pk, t_ip = walls(ns, [pkbond, "-a"], ["ip", "-d", "address", "show"], args.runs)
            results[links] = t_pk
            ratio = t_pk / t_ip
            goal = f" (goal <= {RATIO_GOAL}: {goals.at_most('2000 links ratio', ratio, RATIO_GOAL)})" \
                if links == 2000 else ""
            print(f"{have} links: pkbond -a {t_pk * 1000:.1f} ms, ip -d address show {t_ip * 1000:.1f} ms, "
                  f"ratio {ratio:.2f}{goal}")
            if links == 2000:
                print(f"{have} links: pkbond -a peak Pss {pss_during(ns, [pkbond, '-a'])} KiB (no goal)")
        growth = results[8000] / results[2000]
        verdict = goals.at_most("8000/2000 links time ratio", growth, GROWTH_GOAL)
        print(f"8000/2000 links time ratio {growth:.2f} (goal <= {GROWTH_GOAL}: {verdict})")
        value, threads = pss_after_runtime_start(ns, pkbond)
        verdict = goals.pss("pkbond lo Pss", value)
        print(f"pkbond lo with its run time started ({threads} threads): Pss {value} KiB "
              f"(goal <= {PSS_GOAL_KIB}: {verdict})")
    return goals.status()


if __name__ == "__main__":
    sys.exit(main())
