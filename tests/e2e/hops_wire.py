#!/usr/bin/python3
"""Wire round trips of pkhops's IPv6 probes, seen from the tracer's own link:
an AF_PACKET capture on IFACE with the kernel's receive stamps. For each UDP
probe to DESTINATION the time it left, for each ICMPv6 error quoting one the
time the error came in; prints "PORT RTT_MS" lines for the first error per
probe once SIGTERM or SIGINT arrives (or after SECONDS), after reading every
frame already queued on its socket: the tracer may have ended before this
script caught up with it.

Usage: hops_wire.py IFACE DESTINATION SECONDS
"""

import ipaddress
import signal
import socket
import struct
import sys
import time

from wire_capture import ETH_P_ALL, SO_TIMESTAMPNS, kernel_stamp, wait_for_stamping


def main():
    iface, destination, seconds = sys.argv[1], ipaddress.ip_address(sys.argv[2]).packed, float(sys.argv[3])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    wait_for_stamping()
    s.settimeout(0.05)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    sent, answered = {}, {}
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while True:
        if stop or time.monotonic() >= end:
            s.setblocking(False)
        try:
            frame, anc, _, _ = s.recvmsg(2048, 64)
        except (TimeoutError, socket.timeout, InterruptedError):
            continue
        except BlockingIOError:
            break
        stamp = kernel_stamp(anc)
        if stamp is None or len(frame) < 14 + 40 or frame[12:14] != b"\x86\xdd":
            continue
        ip = frame[14:]
        next_header = ip[6]
        if next_header == 17 and ip[24:40] == destination and len(ip) >= 48:
            port = struct.unpack("!H", ip[42:44])[0]
            sent.setdefault(port, stamp)
        elif next_header == 58 and len(ip) >= 40 + 8 + 48 and ip[40] in (1, 3):
            quoted = ip[48:]
            if quoted[6] == 17 and quoted[24:40] == destination:
                port = struct.unpack("!H", quoted[42:44])[0]
                answered.setdefault(port, stamp)
    for port, at in sorted(answered.items()):
        if port in sent:
            print(f"{port} {(at - sent[port]) * 1000:.4f}", flush=True)


if __name__ == "__main__":
    main()
