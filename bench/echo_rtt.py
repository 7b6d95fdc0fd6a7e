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
import shutil
import subprocess
import sys
import time

from benchlib import (PSS_GOAL_KIB, add_namespaces, build_loop, del_namespaces, in_ns, median_ratio,
                      parse_args, pinned, program, pss_kib, pss_verdict, run, wait_links_up)

PREFIX = f"pkbench{os.getpid()}"
# pkecho runs from A to B, the raw loop from C to D; the pairs are identical.
NS_A, NS_B, NS_C, NS_D = (f"{PREFIX}{x}" for x in "abcd")
ALL_NS = (NS_A, NS_B, NS_C, NS_D)
A4, B4 = "10.210.0.1", "10.210.0.2"
A6, B6 = "fd00:210::1", "fd00:210::2"
PAUSE_MS = 200  # pkecho's normal loop pauses this long between cycles
RATIO_GOAL = 1.2


def build_topology():
    add_namespaces(ALL_NS, "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
                   "net.ipv6.conf.all.dad_transmits=0", "net.ipv6.conf.default.dad_transmits=0",
                   "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
                   "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0")
    links = []
    for near, far in ((NS_A, NS_B), (NS_C, NS_D)):
        run("ip", "link", "add", "x0", "netns", near, "type", "veth", "peer", "name", "y0", "netns", far)
        for ns, dev, v4, v6 in ((near, "x0", A4, A6), (far, "y0", B4, B6)):
            run(*in_ns(ns, "ip", "addr", "add", f"{v4}/24", "dev", dev))
            run(*in_ns(ns, "ip", "addr", "add", f"{v6}/64", "dev", dev, "nodad"))
            run(*in_ns(ns, "ip", "link", "set", dev, "up"))
            links.append((ns, dev))
    wait_links_up(links)


def raw_command(exe, family, target, count):
    return pinned(in_ns(NS_C, exe, family, target, str(count), str(PAUSE_MS)))


def raw_values(text):
    return [float(line) for line in text.split() if line != "lost"]


def pkecho_values(text):
    return [float(t) for t in re.findall(r" time=([0-9.]+) ms", text)]


def compare(label, pkecho, raw, pk_args, family, target, count):
    """Runs both loops side by side; the ratio of their medians, or None."""
    base_proc = subprocess.Popen(raw_command(raw, family, target, count), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    time.sleep(PAUSE_MS / 2000)
    pk_proc = subprocess.run(pinned(in_ns(NS_A, pkecho, *pk_args, "-c", str(count))), capture_output=True,
                             text=True)
    base_out, _ = base_proc.communicate()
    pk = pkecho_values(pk_proc.stdout)
    if pk_proc.returncode != 0 or not pk:
        err = pk_proc.stderr.strip()
        print(f"{label}: engine not available" + (f" ({err})" if err else ""))
        return None
    base = raw_values(base_out)
    ratio = median_ratio(label, "pkecho", pk, base, RATIO_GOAL)
    return ratio


def smaps_pss(pid):
    """Pss of each mapping of pid in KiB, summed by mapped file (or [anon] and the like)."""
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


def memory(pkecho):
    """Pss of `pkecho -c 5 127.0.0.1` in namespace A, sampled while it runs.

    Pss counts each shared page by its share, so the C library weighs what it
    costs this process alone. Returns the largest sample in KiB, the mappings
    behind it, and the largest resident size (VmHWM) for comparison.
    """
    proc = subprocess.Popen(in_ns(NS_A, pkecho, "-c", "5", "127.0.0.1"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak, mappings, hwm = 0, {}, 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
            # Until ip has exec'd pkecho the numbers are the launcher's.
            if fields["Name"].strip() == "pkecho":
                hwm = max(hwm, int(fields["VmHWM"].split()[0]))
                pss = pss_kib(proc.pid) or 0
                if pss > peak:
                    peak, mappings = pss, smaps_pss(proc.pid)
        except (FileNotFoundError, ProcessLookupError, KeyError, ValueError):
            pass
        time.sleep(0.01)
    return peak, mappings, hwm


def main():
    args = parse_args(__doc__, "echo_rtt", ("--count", 200))
    pkecho = program(args.build_dir, "echo_rtt", "pkecho")
    if shutil.which("c++") is None:
        sys.exit("echo_rtt: no C++ compiler for the raw loop")
    raw = build_loop(args.build_dir, "raw_echo_loop")

    try:
        build_topology()
        # Resolve neighbours and warm caches before anything is measured.
        for ns in (NS_A, NS_C):
            for family, target in (("4", B4), ("6", B6)):
                run(*in_ns(ns, raw, family, target, "5", "10"))

        ratios = [compare("ipv4", pkecho, raw, [B4], "4", B4, args.count),
                  compare("ipv6", pkecho, raw, ["-6", B6], "6", B6, args.count)]

        pss, mappings, hwm = memory(pkecho)
        verdict = pss_verdict(pss)
        shown = ", ".join(f"{r:.3f}" if r is not None else "n/a" for r in ratios)
        print(f"memory: pkecho -c 5 127.0.0.1 Pss {pss} KiB ({pss / 1024:.2f} MiB, goal <= "
              f"{PSS_GOAL_KIB / 1024:.1f} MiB: {verdict}) beside round-trip ratios ipv4, ipv6 {shown}; "
              f"peak RSS {hwm} KiB")
        for name, kib in sorted(mappings.items(), key=lambda item: -item[1])[:6]:
            print(f"  {kib:6d} KiB  {name or '[anon]'}")
    finally:
        del_namespaces(ALL_NS)


if __name__ == "__main__":
    main()
