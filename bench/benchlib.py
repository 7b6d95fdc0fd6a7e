"""Pieces every benchmark shares: its command line, the built programs, the
namespaces (the end-to-end tests' Lab), one Pss sampler, medians, and goals.

Goals: every benchmark prints each figure beside its goal through `Goals`, and
exits with status 1 when a goal is missed or its figure could not be taken.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CPU = max(os.sched_getaffinity(0))  # measured loops are pinned here together
PSS_GOAL_KIB = 1536

# Namespaces are built the way the end-to-end tests build them.
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from netns import Lab  # noqa: E402,F401


def run(*cmd, check=True, text=True, **kw):
    return subprocess.run(cmd, check=check, text=text, capture_output=True, **kw)


def pinned(argv):
    return ["taskset", "-c", str(CPU), *argv]


def twin_pairs(lab, near_addrs, far_addrs, sysctls=None):
    """Two identical veth pairs: A -- B for the program, C -- D for its raw loop.
    x0 in A and C holds near_addrs, y0 in B and D far_addrs. Returns A and C
    once the links are up."""
    sources = []
    for near_role, far_role in (("a", "b"), ("c", "d")):
        near, far = lab.netns(near_role), lab.netns(far_role)
        if sysctls:
            near.sysctl(sysctls)
            far.sysctl(sysctls)
        lab.veth(near, "x0", far, "y0")
        near.addr("x0", *near_addrs)
        far.addr("y0", *far_addrs)
        sources.append(near)
    lab.wait_links_up()
    return sources


def side_by_side(program_argv, raw_argv, cycle_ms):
    """Runs the raw loop and the program at the same time, half a cycle apart and
    pinned to the same CPU, so that whatever else the machine does then weighs on
    both alike. Returns the program's CompletedProcess and the loop's stdout and stderr."""
    raw = subprocess.Popen(pinned(raw_argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(cycle_ms / 2000)
    done = subprocess.run(pinned(program_argv), capture_output=True, text=True)
    raw_out, raw_err = raw.communicate()
    return done, raw_out, raw_err


def parse_args(doc, script, *options):
    """--build-dir plus (flag, default) integer options; exits unless run as root."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    for flag, default in options:
        ap.add_argument(flag, type=int, default=default)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit(f"{script}: run as root")
    return args


def program(build_dir, script, *parts):
    """The built program at build_dir/parts (a raw loop: "bench", NAME); exits when it is missing."""
    exe = os.path.abspath(os.path.join(build_dir, *parts))
    if not os.path.exists(exe):
        sys.exit(f"{script}: {exe} missing; build it first: cmake --preset release && "
                 "cmake --build --preset release")
    return exe


def pss_kib(pid, name):
    """Pss of pid in KiB from /proc/PID/smaps_rollup, or None when it cannot be read
    or pid does not run `name` yet: until a launcher has exec'd it the numbers are
    the launcher's."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() != name:
                return None
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def peak_pss(pid, name, running, interval=0.01, each=None):
    """Largest Pss (KiB) of pid running `name`, sampled every `interval` seconds
    while running() is true; 0 when no sample was taken. each(pid, kib) sees
    every sample taken."""
    peak = 0
    while running():
        kib = pss_kib(pid, name)
        if kib is not None:
            peak = max(peak, kib)
            if each:
                each(pid, kib)
        if interval:
            time.sleep(interval)
    return peak


class Goals:
    """The verdicts of one benchmark: each check returns the word printed beside its figure."""

    def __init__(self, script):
        self.script = script
        self.missed = []

    def verdict(self, what, met):
        """met is True, False, or None when the figure could not be taken."""
        if met is None:
            self.missed.append(f"{what} (not measured)")
            return "NOT MEASURED"
        if not met:
            self.missed.append(what)
            return "ABOVE GOAL"
        return "ok"

    def at_most(self, what, value, goal):
        return self.verdict(what, None if value is None else value <= goal)

    def below(self, what, value, goal):
        return self.verdict(what, None if value is None else value < goal)

    def pss(self, what, kib):
        """A Pss figure in KiB against PSS_GOAL_KIB; 0 or None means no sample was taken."""
        return self.verdict(what, kib <= PSS_GOAL_KIB if kib else None)

    def status(self):
        """Prints the outcome; the exit status: 1 when a goal was missed."""
        if self.missed:
            print(f"{self.script}: goals NOT met: {'; '.join(self.missed)}")
            return 1
        print(f"{self.script}: goals met")
        return 0


def median_ratio(goals, label, prog, values, base, goal):
    """Prints the median of values against the raw loop's median; returns their ratio."""
    if not values or not base:
        goals.verdict(f"{label} ratio", None)
        print(f"{label}: no figures ({len(values)} from {prog}, {len(base)} from the raw loop)")
        return None
    med, raw_med = statistics.median(values), statistics.median(base)
    ratio = med / raw_med
    verdict = goals.at_most(f"{label} ratio", ratio, goal)
    print(f"{label}: {prog} median {med * 1000:.1f} us over {len(values)} replies, "
          f"raw loop median {raw_med * 1000:.1f} us over {len(base)} replies, "
          f"ratio {ratio:.3f} (goal <= {goal}: {verdict})")
    return ratio
