#!/usr/bin/python3
"""Traffic of other programs beside a pkhops run, started in the tracer's own
namespace: every few milliseconds one UDP datagram from a socket of its own
for each "ADDRESS,PORT,TTL" argument (TTL 0: the default). Their ICMP answers
reach pkhops's raw receiver and quote the same destinations and ports as its
probes, but another source port.

Usage: hops_foreign.py INTERVAL_MS ADDRESS,PORT,TTL...
"""

import socket
import sys
import time


def main():
    interval = float(sys.argv[1]) / 1000
    targets = []
    for arg in sys.argv[2:]:
        address, port, ttl = arg.rsplit(",", 2)
        targets.append((address, int(port), int(ttl)))
    while True:
        for address, port, ttl in targets:
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                if ttl:
                    if family == socket.AF_INET:
                        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
                    else:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
                try:
                    s.sendto(b"x" * 32, (address, port))
                except OSError:
                    pass
        print("sent", flush=True)
        time.sleep(interval)


if __name__ == "__main__":
    main()
