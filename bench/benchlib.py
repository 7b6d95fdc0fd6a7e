"""Pieces the benchmark scripts share: namespaces, programs, Pss samples, medians."""

import argparse
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CPU = max(os.sched_getaffinity(0))  # measured loops are pinned here together
PSS_GOAL_KIB = 1536


def run(*cmd, check=True, text=True, **kw):
    return subprocess.run(cmd, check=check, text=text, capture_output=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def pinned(argv):
    return ["taskset", "-c", str(CPU), *argv]


def add_namespaces(names, *sysctls):
    for ns in names:
        run("ip", "netns", "add", ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        for s in sysctls:
            run(*in_ns(ns, "sysctl", "-qw", s))


def del_namespaces(names):
    for ns in names:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def wait_links_up(links, timeout=10):
    """Waits until every (namespace, device) reports UP."""
    deadline = time.monotonic() + timeout
    for ns, dev in links:
        while " UP " not in run(*in_ns(ns, "ip", "-br", "link", "show", dev)).stdout + " ":
            if time.monotonic() > deadline:
                raise RuntimeError(f"{dev} in {ns} did not come up")
            time.sleep(0.05)


def build_loop(build_dir, name):
    """bench/<name>.cpp compiled into <build_dir>/bench when it is newer."""
    src = os.path.join(REPO, "bench", f"{name}.cpp")
    out_dir = os.path.join(build_dir, "bench")
    exe = os.path.join(out_dir, name)
    os.makedirs(out_dir, exist_ok=True)
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        run("c++", "-O2", "-std=c++20", "-o", exe, src)
    return exe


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
    """The built program at build_dir/parts; exits when it is missing."""
    exe = os.path.abspath(os.path.join(build_dir, *parts))
    if not os.path.exists(exe):
        sys.exit(f"{script}: {exe} missing; build it first: cmake --preset release && "
                 "cmake --build --preset release")
    return exe


def pss_kib(pid):
    """Pss of pid in KiB from /proc/PID/smaps_rollup, or None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def named_pss_kib(pid, name):
    """Pss of pid once it runs `name`: until the launcher has exec'd it the numbers are the launcher's."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() != name:
                return None
    except OSError:
        return None
    return pss_kib(pid)


def pss_verdict(kib, goal=PSS_GOAL_KIB):
    return "not measured" if not kib else "ok" if kib <= goal else "ABOVE GOAL"


def median_ratio(label, prog, values, base, goal):
    """Prints the median of values against the raw loop's median; returns their ratio."""
    med, raw_med = statistics.median(values), statistics.median(base)
    ratio = med / raw_med
    verdict = "ok" if ratio <= goal else "ABOVE GOAL"
    print(f"{label}: {prog} median {med * 1000:.1f} us over {len(values)} replies, "
          f"raw loop median {raw_med * 1000:.1f} us over {len(base)} replies, "
          f"ratio {ratio:.3f} (goal <= {goal}: {verdict})")
    return ratio
