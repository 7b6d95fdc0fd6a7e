#!/usr/bin/python3
"""Answers of its own to pkhops's probes, from a router's namespace: it reads
the UDP datagrams to PORTS that come in on IFACE (AF_PACKET) and sends ICMP
errors about them with forged sources. The router must keep its own answers
to these probes (nft), so that only the forged ones reach the tracer.

    hops_forge.py damaged IFACE PORTS FROM
        IPv4 probes that arrive with TTL 1: a port unreachable from FROM that
        quotes the probe, with a wrong ICMP checksum.
    hops_forge.py other-source IFACE PORTS FROM
        IPv4 probes that arrive with TTL 1: a time exceeded from FROM that
        quotes the probe with another source address (10.1.1.99), as if it
        were another host's datagram.
    hops_forge.py late IFACE PORTS DELAY HOP1 HOP2 ... DESTINATION
        IPv6 probes: after DELAY seconds, a time exceeded from HOPn for a probe
        that came in with hop limit n, a port unreachable from DESTINATION for
        one with a higher hop limit.

PORTS is LOW-HIGH. Forged packets carry the mark 42, for the router's rules. Prints "ready" once reading, then "answered PORT" per answer.
"""

import ipaddress
import socket
import struct
import sys
import threading

from icmp4_peer import checksum

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_MARK = 36
OTHER_SOURCE = ipaddress.ip_address("10.1.1.99").packed


def say(text):
    print(text, flush=True)


def icmp4(kind, code, quote):
    body = bytes([kind, code, 0, 0, 0, 0, 0, 0]) + quote
    c = checksum(body)
    return body[:2] + struct.pack("!H", c) + body[4:]


def ipv4(src, dst, payload):
    # With IP_HDRINCL the kernel fills in the header checksum.
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, 1, 0, src, dst) + payload


def answer4(mode, sender, frame, source):
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    quote = bytearray(ip[: ihl + 8])
    if mode == "other-source":
        quote[12:16] = OTHER_SOURCE
        message = icmp4(11, 0, bytes(quote))
    else:
        message = bytearray(icmp4(3, 3, bytes(quote)))
        message[-1] ^= 0xFF  # the quoted UDP checksum byte, after the ICMP checksum was made
        message = bytes(message)
    sender.sendto(ipv4(source, ip[12:16], message), (socket.inet_ntoa(ip[12:16]), 0))


def icmp6(src, dst, kind, code, quote):
    body = bytes([kind, code, 0, 0, 0, 0, 0, 0]) + quote
    pseudo = src + dst + struct.pack("!I3xB", len(body), 58)
    c = checksum(pseudo + body)
    return body[:2] + struct.pack("!H", c) + body[4:]


def answer6(sender, frame, hops, destination):
    ip = frame[14:]
    hop_limit = ip[7]
    quote = ip[:1232]
    if hop_limit <= len(hops):
        src, kind, code = hops[hop_limit - 1], 3, 0
    else:
        src, kind, code = destination, 1, 4
    dst = ip[8:24]
    message = icmp6(src, dst, kind, code, quote)
    header = struct.pack("!IHBB16s16s", 6 << 28, len(message), 58, 64, src, dst)
    sender.sendto(header + message, (socket.inet_ntop(socket.AF_INET6, dst), 0))


def main():
    mode, iface, ports = sys.argv[1], sys.argv[2], sys.argv[3]
    low, high = (int(p) for p in ports.split("-"))
    reader = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    reader.bind((iface, 0))
    if mode == "late":
        delay = float(sys.argv[4])
        addresses = [ipaddress.ip_address(a).packed for a in sys.argv[5:]]
        hops, destination = addresses[:-1], addresses[-1]
        sender = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    else:
        source = ipaddress.ip_address(sys.argv[4]).packed
        sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sender.setsockopt(socket.SOL_SOCKET, SO_MARK, 42)
    say("ready")
    while True:
        frame, address = reader.recvfrom(65535)
        if address[2] == PACKET_OUTGOING or len(frame) < 14 + 48:
            continue
        ethertype = frame[12:14]
        ip = frame[14:]
        if mode != "late" and ethertype == b"\x08\x00" and ip[9] == 17 and ip[8] == 1:
            port = struct.unpack("!H", ip[(ip[0] & 0x0F) * 4 + 2:][:2])[0]
            if low <= port <= high:
                answer4(mode, sender, frame, source)
                say(f"answered {port}")
        elif mode == "late" and ethertype == b"\x86\xdd" and ip[6] == 17:
            port = struct.unpack("!H", ip[42:44])[0]
            if low <= port <= high:
                threading.Timer(delay, answer6, (sender, frame, hops, destination)).start()
                say(f"answered {port}")


if __name__ == "__main__":
    main()
