"""Small ICMPv6 peers that the pkecho IPv6 tests run inside a namespace.

    icmpv6_peer.py nodeinfo [--data HEX] [--qtype N] [--raw HEX] [--forge-first HEX] [--delay SECONDS]
        Answers every node-information query (type 139), --delay later, with a reply (type 140):
        the query's type (or --qtype), flags 0, the query's nonce, then the data
        bytes; --raw sends the given ICMPv6 bytes instead, with the query's
        nonce in bytes 8-15 when there are that many (the kernel fills in the
        checksum). --forge-first sends, ahead of the real reply, one with the
        nonce plus one and the given data, as a reply to some other query.
        Prints "query qtype=Q flags=F len=N t=SECONDS" for each query it sees.
    icmpv6_peer.py echo --delay SECONDS [--apart] [--duplicate] [--misdirected-first ADDRESS]
        Answers echo requests (type 128) after a delay, twice with --duplicate;
        the namespace's kernel must be told to ignore them
        (net.ipv6.icmp.echo_ignore_all=1). With --apart each reply is held
        back on its own, so that the replies to a burst all come that late. --misdirected-first sends at once,
        before the delay, a time-exceeded error quoting the request as if it
        had been sent to ADDRESS (another run with the same identifier).
        Prints "request seq=S t=SECONDS" for each.
    icmpv6_peer.py ahead N
        Answers the first request (the kernel must ignore echo requests), and
        50 ms later, while the prober pauses, sends replies to the next N
        sequence numbers, as if those requests had already come; later
        requests get nothing. Prints "request seq=S t=SECONDS" for each.
    icmpv6_peer.py ping ADDRESS
        Sends an echo request (identifier 0x7e57) to ADDRESS, of either
        family, five times a second, from a socket that asks for no receive
        stamps.
    icmpv6_peer.py late-first SECONDS
        Per identifier (the kernel must ignore echo requests): the reply to the
        first request leaves SECONDS after it came, requests that come before
        it left get nothing, later ones are answered at once. Prints
        "request seq=S t=SECONDS" for each.
    icmpv6_peer.py capture IFACE
        Prints "seq=S tclass=T flow=F t=SECONDS" for every ICMPv6 echo request
        seen on IFACE (an AF_PACKET socket, so the IPv6 header is read as sent).

Times are the monotonic clock at arrival.

Each prints "ready" once its socket is open, and flushes every line.
"""

import argparse
import socket
import struct
import sys
import threading
import time

ETH_P_IPV6 = 0x86DD
ICMPV6 = 58


def say(text: str) -> None:
    print(text, flush=True)


def nodeinfo(args) -> None:
    sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    data = bytes.fromhex(args.data)
    raw = bytes.fromhex(args.raw) if args.raw is not None else None
    say("ready")
    while True:
        packet, source = sock.recvfrom(65535)
        if len(packet) < 16 or packet[0] != 139:
            continue
        qtype, flags = struct.unpack("!HH", packet[4:8])
        say(f"query qtype={qtype} flags={flags} len={len(packet)} t={time.monotonic():.3f}")
        if args.forge_first is not None:
            nonce = (int.from_bytes(packet[8:16], "big") + 1) % 2**64
            forged = struct.pack("!BBHHHQ", 140, 0, 0, qtype, 0, nonce) + bytes.fromhex(args.forge_first)
            sock.sendto(forged, source)
        if args.delay:
            time.sleep(args.delay)
        if raw is not None:
            reply = raw[:8] + packet[8:16] + raw[16:] if len(raw) >= 16 else raw
        else:
            answer_type = qtype if args.qtype is None else args.qtype
            reply = struct.pack("!BBHHH", 140, 0, 0, answer_type, 0) + packet[8:16] + data
        sock.sendto(reply, source)


def echo_requests():
    """(socket, request, source, sequence number) of every echo request that
    arrives, each announced as it comes."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    say("ready")
    while True:
        packet, source = sock.recvfrom(65535)
        if len(packet) < 8 or packet[0] != 128:
            continue
        seq = struct.unpack("!H", packet[6:8])[0]
        say(f"request seq={seq} t={time.monotonic():.4f}")
        yield sock, packet, source, seq


def send_replies(sock, request: bytes, source, copies: int) -> None:
    for _ in range(copies):
        sock.sendto(bytes([129, 0, 0, 0]) + request[4:], source)


def echo(args) -> None:
    for sock, packet, source, _ in echo_requests():
        if args.misdirected_first:
            sock.sendto(misdirected_error(packet, source[0], args.misdirected_first), source)
        copies = 2 if args.duplicate else 1
        if args.apart:
            threading.Timer(args.delay, send_replies, (sock, packet, source, copies)).start()
            continue
        time.sleep(args.delay)
        send_replies(sock, packet, source, copies)


def late_first(args) -> None:
    held_until = {}  # identifier: when its first reply leaves
    for sock, packet, source, _ in echo_requests():
        identifier = packet[4:6]
        now = time.monotonic()
        if identifier not in held_until:
            held_until[identifier] = now + args.seconds
            threading.Timer(args.seconds, send_replies, (sock, packet, source, 1)).start()
        elif now >= held_until[identifier]:
            send_replies(sock, packet, source, 1)


def misdirected_error(request: bytes, requester: str, elsewhere: str) -> bytes:
    """Time exceeded quoting the request as if it had gone from requester to elsewhere
    (the kernel fills in the checksum)."""
    header = struct.pack("!IHBB", 6 << 28, len(request), ICMPV6, 1)
    header += socket.inet_pton(socket.AF_INET6, requester) + socket.inet_pton(socket.AF_INET6, elsewhere)
    return struct.pack("!BBHI", 3, 0, 0, 0) + header + request


def ahead(args) -> None:
    first = True
    for sock, packet, source, seq in echo_requests():
        if first:
            for later in range(seq, seq + 1 + args.count):
                reply = bytes([129, 0, 0, 0]) + packet[4:6] + struct.pack("!H", later & 0xFFFF) + packet[8:]
                sock.sendto(reply, source)
                if later == seq:
                    time.sleep(0.05)
            first = False


def ping(args) -> None:
    identifier = 0x7E57
    if ":" in args.address:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)

        def request(seq: int) -> bytes:  # the kernel fills in the checksum
            return struct.pack("!BBHHH", 128, 0, 0, identifier, seq) + bytes(16)
    else:
        from icmp4_peer import echo_message

        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)

        def request(seq: int) -> bytes:
            return echo_message(8, identifier, seq, bytes(16))

    say("ready")
    seq = 0
    while True:
        seq = (seq + 1) & 0xFFFF
        sock.sendto(request(seq), (args.address, 0))
        time.sleep(0.2)


def capture(args) -> None:
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IPV6))
    sock.bind((args.iface, ETH_P_IPV6))
    say("ready")
    while True:
        packet, (_, _, pkttype, *_) = sock.recvfrom(65535)
        if pkttype == socket.PACKET_OUTGOING or len(packet) < 48:
            continue
        first, _, next_header = struct.unpack("!IHB", packet[:7])
        if next_header != ICMPV6 or packet[40] != 128:
            continue
        seq = struct.unpack("!H", packet[46:48])[0]
        say(f"seq={seq} tclass={(first >> 20) & 0xFF} flow={first & 0xFFFFF} t={time.monotonic():.4f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("nodeinfo")
    p.add_argument("--data", default="")
    p.add_argument("--qtype", type=int)
    p.add_argument("--raw")
    p.add_argument("--forge-first")
    p.add_argument("--delay", type=float, default=0.0)
    p = sub.add_parser("echo")
    p.add_argument("--delay", type=float, required=True)
    p.add_argument("--apart", action="store_true")
    p.add_argument("--duplicate", action="store_true")
    p.add_argument("--misdirected-first")
    p = sub.add_parser("ahead")
    p.add_argument("count", type=int)
    p = sub.add_parser("ping")
    p.add_argument("address")
    p = sub.add_parser("late-first")
    p.add_argument("seconds", type=float)
    p = sub.add_parser("capture")
    p.add_argument("iface")
    args = parser.parse_args()
    try:
        {"nodeinfo": nodeinfo, "echo": echo, "ahead": ahead, "ping": ping, "late-first": late_first,
         "capture": capture}[args.mode](args)
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
