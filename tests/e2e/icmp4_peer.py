"""Small IPv4 ICMP peers that the pkecho IPv4 tests run inside a namespace.

    icmp4_peer.py capture
        Prints one line per ICMP echo request (type 8) that reaches the
        namespace, read from a raw ICMP socket, so the IPv4 header is seen as
        it arrived:
        "request src=A id=I seq=S tos=T ttl=L options=HEX payload=HEX".
        The kernel still answers the requests.
    icmp4_peer.py answer [--foreign-first] [--duplicate] [--delay SECONDS]
                         [--misdirected-first ADDRESS] [--damaged-first]
        Answers every echo request itself; the namespace's kernel must be told
        to ignore them (net.ipv4.icmp_echo_ignore_all=1). --foreign-first sends
        a reply with identifier + 1 ahead of the real one, --duplicate sends the
        real reply twice, --delay holds each reply back that long (requests
        arrive at most once per cycle, so a sleep per request is enough);
        with --apart each reply is held back on its own, so that the replies
        to a burst all come that late.
        Sent at once, before that delay: --misdirected-first, a time-exceeded
        error quoting the request as if it had been sent to ADDRESS (another
        run with the same identifier); --damaged-first, a time-exceeded error
        quoting the request and a copy of the reply, both with a wrong ICMP
        checksum. Prints "request seq=S" for each.
    icmp4_peer.py ahead N
        Answers the first request (the kernel must ignore echo requests), and
        50 ms later, while the prober pauses, sends replies to the next N
        sequence numbers, as if those requests had already come; later
        requests get nothing. Prints "request seq=S" for each.

Each prints "ready" once its socket is open, and flushes every line.
"""

import argparse
import socket
import struct
import sys
import threading
import time


def say(text: str) -> None:
    print(text, flush=True)


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_message(kind: int, identifier: int, seq: int, payload: bytes) -> bytes:
    head = struct.pack("!BBHHH", kind, 0, 0, identifier, seq)
    return struct.pack("!BBHHH", kind, 0, checksum(head + payload), identifier, seq) + payload


def echo_reply(identifier: int, seq: int, payload: bytes) -> bytes:
    return echo_message(0, identifier, seq, payload)


def time_exceeded(quoted: bytes) -> bytes:
    """A time-exceeded error quoting an IPv4 header and the first 8 bytes after it."""
    head = struct.pack("!BBHI", 11, 0, 0, 0)
    return struct.pack("!BBHI", 11, 0, checksum(head + quoted), 0) + quoted


def damaged(message: bytes) -> bytes:
    """The message with its checksum off by one bit."""
    return message[:2] + bytes([message[2] ^ 0x01]) + message[3:]


def requests(sock):
    """(source, IPv4 header, ICMP message) of every echo request that arrives."""
    while True:
        packet, (source, _) = sock.recvfrom(65535)
        ihl = (packet[0] & 0x0F) * 4
        icmp = packet[ihl:]
        if len(icmp) >= 8 and icmp[0] == 8:
            yield source, packet[:ihl], icmp


def capture(_args) -> None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    say("ready")
    for source, header, icmp in requests(sock):
        identifier, seq = struct.unpack("!HH", icmp[4:8])
        say(
            f"request src={source} id={identifier} seq={seq} tos={header[1]} ttl={header[8]} "
            f"options={header[20:].hex()} payload={icmp[8:].hex()}"
        )


def answer(args) -> None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    say("ready")
    for source, header, icmp in requests(sock):
        identifier, seq = struct.unpack("!HH", icmp[4:8])
        say(f"request seq={seq}")
        payload = icmp[8:]
        if args.misdirected_first:
            elsewhere = header[:16] + socket.inet_aton(args.misdirected_first) + header[20:]
            sock.sendto(time_exceeded(elsewhere + icmp[:8]), (source, 0))
        if args.damaged_first:
            sock.sendto(damaged(time_exceeded(header + icmp[:8])), (source, 0))
            sock.sendto(damaged(echo_reply(identifier, seq, payload)), (source, 0))
        replies = [echo_reply(identifier, seq, payload)] * (2 if args.duplicate else 1)
        if args.foreign_first:
            replies.insert(0, echo_reply((identifier + 1) & 0xFFFF, seq, payload))
        if args.apart:
            threading.Timer(args.delay, send_all, (sock, replies, (source, 0))).start()
            continue
        if args.delay:
            time.sleep(args.delay)
        send_all(sock, replies, (source, 0))


def send_all(sock, packets, destination) -> None:
    for packet in packets:
        sock.sendto(packet, destination)


def ahead(args) -> None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    say("ready")
    first = True
    for source, _, icmp in requests(sock):
        identifier, seq = struct.unpack("!HH", icmp[4:8])
        say(f"request seq={seq}")
        if first:
            sock.sendto(echo_reply(identifier, seq, icmp[8:]), (source, 0))
            time.sleep(0.05)
            for later in range(seq + 1, seq + 1 + args.count):
                sock.sendto(echo_reply(identifier, later & 0xFFFF, icmp[8:]), (source, 0))
            first = False


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    sub.add_parser("capture")
    p = sub.add_parser("answer")
    p.add_argument("--foreign-first", action="store_true")
    p.add_argument("--duplicate", action="store_true")
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--apart", action="store_true")
    p.add_argument("--misdirected-first")
    p.add_argument("--damaged-first", action="store_true")
    p = sub.add_parser("ahead")
    p.add_argument("count", type=int)
    args = parser.parse_args()
    try:
        {"capture": capture, "answer": answer, "ahead": ahead}[args.mode](args)
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
