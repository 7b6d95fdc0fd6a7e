#!/usr/bin/python3
"""Echo round-trip benchmark for pkecho (run as root with /usr/bin/python3).

On veth pairs between namespaces it creates, it compares the median round trip
that `pkecho -c N` reports with the median kernel round trip of a minimal
raw-socket echo loop (bench/raw_echo_loop.cpp), for IPv4 and IPv6, and reports
the memory of `pkecho -c 5 127.0.0.1` as its proportional set size (Pss, from
/proc/PID/smaps_rollup sampled while it runs) with the largest mappings.

Both loops pause 200 ms per cycle, so a round trip starts from an idle CPU in
both. They run at the same time on two identical veth pairs, half a cycle
apart and pinned to the same CPU: whatever else the machine does then
(compilers, other tests) and however deeply that CPU sleeps weigh on both
medians alike, instead of on whichever ran during a busy spell or woke on a
sleepier core.

Goals: median ratio <= 1.2 per family, Pss <= 1.5 MiB.

Usage: bench/echo_rtt.py [--build-dir build/release] [--count 200]
"""

import os
import re
import subprocess
import sys

from benchlib import (PSS_GOAL_KIB, Goals, Lab, median_ratio, parse_args, peak_pss, program, side_by_side,
                      twin_pairs)

PREFIX = f"pkbench{os.getpid()}"
A4, B4 = "10.210.0.1", "10.210.0.2"
A6, B6 = "fd00:210::1", "fd00:210::2"
PAUSE_MS = 200  # pkecho's normal loop pauses this long between cycles
RATIO_GOAL = 1.2


def raw_values(text):
    return [float(line) for line in text.split() if line != "lost"]


def pkecho_values(text):
    return [float(t) for t in re.findall(r" time=([0-9.]+) ms", text)]


def compare(goals, label, ns_a, ns_c, pkecho, raw, pk_args, family, target, count):
    """Runs both loops side by side; the ratio of their medians, or None."""
    pk_proc, base_out, _ = side_by_side(ns_a.exec_argv([pkecho, *pk_args, "-c", count]),
                                        ns_c.exec_argv([raw, family, target, count, PAUSE_MS]), PAUSE_MS)
    pk = pkecho_values(pk_proc.stdout)
    if pk_proc.returncode != 0 or not pk:
        err = pk_proc.stderr.strip()
        goals.verdict(f"{label} ratio", None)
        print(f"{label}: engine not available" + (f" ({err})" if err else ""))
        return None
    return median_ratio(goals, label, "pkecho", pk, raw_values(base_out), RATIO_GOAL)


def smaps_by_file(pid):
    """Pss of each mapping of pid in KiB, summed by mapped file (or [anon] and the like):
    where the figure of the sampler lies, not a figure of its own."""
    by_name = {}
    name = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(maxsplit=6)
            if "-" in head[0] and not head[0].endswith(":"):
                name = head[5].strip() if len(head) > 5 else "[anon]"
            elif head[0] == "Pss:":
                by_name[name] = by_name.get(name, 0) + int(head[1])
    return by_name


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def memory(ns, pkecho):
    """Pss of `pkecho -c 5 127.0.0.1` in namespace A, sampled while it runs.

    Pss counts each shared page by its share, so the C library weighs what it
    costs this process alone. Returns the largest sample in KiB, the mappings
    behind it, and the largest resident size (VmHWM) for comparison.
    """
    proc = subprocess.Popen(ns.exec_argv([pkecho, "-c", "5", "127.0.0.1"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = {"peak": 0, "mappings": {}, "hwm": 0}

    def each(pid, kib):
        try:
            seen["hwm"] = max(seen["hwm"], vm_hwm_kib(pid))
            if kib > seen["peak"]:
                seen["peak"], seen["mappings"] = kib, smaps_by_file(pid)
        except (OSError, ValueError):
            pass  # it ended between the two reads

    peak = peak_pss(proc.pid, "pkecho", lambda: proc.poll() is None, each=each)
    return peak, seen["mappings"], seen["hwm"]


def main():
    args = parse_args(__doc__, "echo_rtt", ("--count", 200))
    pkecho = program(args.build_dir, "echo_rtt", "pkecho")
    raw = program(args.build_dir, "echo_rtt", "bench", "raw_echo_loop")
    goals = Goals("echo_rtt")

    with Lab(prefix=PREFIX) as lab:
        # pkecho runs from A to B, the raw loop from C to D.
        ns_a, ns_c = twin_pairs(lab, (f"{A4}/24", f"{A6}/64"), (f"{B4}/24", f"{B6}/64"))
        # Resolve neighbours and warm caches before anything is measured.
        for ns in (ns_a, ns_c):
            for family, target in (("4", B4), ("6", B6)):
                ns.run(raw, family, target, "5", "10", check=True)

        ratios = [compare(goals, "ipv4", ns_a, ns_c, pkecho, raw, [B4], "4", B4, args.count),
                  compare(goals, "ipv6", ns_a, ns_c, pkecho, raw, ["-6", B6], "6", B6, args.count)]

        pss, mappings, hwm = memory(ns_a, pkecho)
        verdict = goals.pss("pkecho Pss", pss)
        shown = ", ".join(f"{r:.3f}" if r is not None else "n/a" for r in ratios)
        print(f"memory: pkecho -c 5 127.0.0.1 Pss {pss} KiB ({pss / 1024:.2f} MiB, goal <= "
              f"{PSS_GOAL_KIB / 1024:.1f} MiB: {verdict}) beside round-trip ratios ipv4, ipv6 {shown}; "
              f"peak RSS {hwm} KiB")
        for name, kib in sorted(mappings.items(), key=lambda item: -item[1])[:6]:
            print(f"  {kib:6d} KiB  {name or '[anon]'}")
    return goals.status()


if __name__ == "__main__":
    sys.exit(main())
