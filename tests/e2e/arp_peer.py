"""A link-layer peer for the pkneigh tests, run inside the peer namespace.

    arp_peer.py capture IFNAME
        Prints one line per ARP frame that arrives on IFNAME (frames the
        namespace sends itself are left out):
        "frame t=SECONDS hex=HEX" with the whole frame from the Ethernet
        destination on, SECONDS being the kernel's stamp of its arrival (the
        wall clock; on a veth, the moment the other end sent it), however late
        this script reads it. The namespace's kernel still answers.
    arp_peer.py answer IFNAME ADDRESS [--delay SECONDS] [--noise]
        The same lines, and answers every ARP request for ADDRESS itself after
        the delay, from IFNAME's hardware address to the requester; the
        kernel must be told to keep quiet (net.ipv4.conf.IFNAME.arp_ignore=8).
        --noise first sends frames that must not count as replies: an ARP
        request from ADDRESS, an ARP reply from another address, and an IPv4
        frame. --hold keeps the first answer back until a line arrives on
        standard input; --skip N leaves the first N requests unanswered.
        --foreign KIND (repeatable) adds frames that a prober must not take
        for an answer to its request, all sent from ADDRESS:
            other-host     a reply to another host (Ethernet and ARP target)
            other-address  a reply to the requester's hardware address but
                           another protocol address (another prober there)
            gratuitous     a burst of broadcast replies about ADDRESS itself
            not-ethernet   a reply to the requester of another hardware type,
                           and one of another protocol type
            duplicate      the answer sent a second time
        --only-foreign sends those frames but not the answer itself.
        Prints "answered t=SECONDS" after each reply.

    arp_peer.py defend IFNAME ADDRESS [--claim OP,DST,THA,TPA] [--owner MAC]
                       [--copies N] [--delay SECONDS]
        The same lines, and for every duplicate address probe for ADDRESS (a
        request from 0.0.0.0) frames built with scapy: first ARP traffic
        that does not come from an owner of ADDRESS (another prober's probe
        for it, another host asking for it, a reply from another address to
        the prober, another address defended, a frame from ADDRESS of another
        hardware type, and one from ADDRESS with the prober's own hardware
        address), then, after the delay, the claim: COPIES frames from OWNER
        (Ethernet source and sender hardware address) with sender address
        ADDRESS, operation OP, Ethernet destination DST, target hardware
        address THA and target address TPA. Without --claim only the first
        frames go out. Prints "claimed t=SECONDS" or "passed t=SECONDS" after
        each probe.

Prints "ready" once its socket is open, and flushes every line.
"""

import argparse
import ipaddress
import socket
import struct
import sys
import time

from wire_capture import SO_TIMESTAMPNS, kernel_stamp, wait_for_stamping

ETH_P_ALL = 0x0003
ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4


def say(text: str) -> None:
    print(text, flush=True)


def arp_frame(dst: bytes, src: bytes, op: int, sha: bytes, spa: str, tha: bytes, tpa: str) -> bytes:
    return (
        dst + src + struct.pack("!HHHBBH", ETH_P_ARP, 1, 0x0800, 6, 4, op)
        + sha + ipaddress.IPv4Address(spa).packed + tha + ipaddress.IPv4Address(tpa).packed
    )


OTHER_MAC = bytes.fromhex("020000000099")
OTHER_IP = "10.7.0.77"
GRATUITOUS_BURST = 50


def foreign_frames(kind: str, own: bytes, address: str, sha: bytes, spa: str) -> list[bytes]:
    if kind == "other-host":
        return [arp_frame(OTHER_MAC, own, 2, own, address, OTHER_MAC, OTHER_IP)]
    if kind == "other-address":
        return [arp_frame(sha, own, 2, own, address, sha, OTHER_IP)]
    if kind == "gratuitous":
        bcast = b"\xff" * 6
        return [arp_frame(bcast, own, 2, own, address, bcast, address)] * GRATUITOUS_BURST
    if kind == "not-ethernet":
        reply = arp_frame(sha, own, 2, own, address, sha, spa)
        return [reply[:14] + struct.pack("!H", 6) + reply[16:], reply[:16] + struct.pack("!H", 0x86DD) + reply[18:]]
    return []


def scapy_arp(dst: str, src: str, op: int, hwsrc: str, psrc: str, hwdst: str, pdst: str) -> bytes:
    from scapy.layers.l2 import ARP, Ether

    return bytes(Ether(dst=dst, src=src) / ARP(op=op, hwsrc=hwsrc, psrc=psrc, hwdst=hwdst, pdst=pdst))


def not_from_an_owner(address: str, prober: str) -> list[bytes]:
    """What a detector must pass by: nothing here comes from another owner of address."""
    bcast, zero, other = "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00", "02:00:00:00:00:99"
    other_type = bytearray(scapy_arp(bcast, other, 2, other, address, bcast, address))
    other_type[14:16] = struct.pack("!H", 6)
    return [
        scapy_arp(bcast, other, 1, other, "0.0.0.0", zero, address),
        scapy_arp(bcast, other, 1, other, OTHER_IP, zero, address),
        scapy_arp(prober, other, 2, other, OTHER_IP, prober, "0.0.0.0"),
        scapy_arp(bcast, other, 2, other, OTHER_IP, bcast, OTHER_IP),
        bytes(other_type),
        scapy_arp(bcast, prober, 1, prober, address, zero, address),
    ]


def defend(sock, args) -> None:
    for data in frames(sock):
        if len(data) < 42 or struct.unpack("!H", data[20:22])[0] != 1:
            continue
        if data[28:32] != bytes(4) or str(ipaddress.IPv4Address(data[38:42])) != args.address:
            continue
        prober = data[22:28].hex(":")
        for frame in not_from_an_owner(args.address, prober):
            sock.send(frame)
        if not args.claim:
            say(f"passed t={time.monotonic():.6f}")
            continue
        time.sleep(args.delay)
        op, dst, tha, tpa = args.claim.split(",")
        claim = scapy_arp(dst, args.owner, int(op), args.owner, args.address, tha, tpa)
        for _ in range(args.copies):
            sock.send(claim)
        say(f"claimed t={time.monotonic():.6f}")


def frames(sock):
    while True:
        data, ancillary, _, (_, _, pkttype, _, _) = sock.recvmsg(65535, 64)
        if pkttype == PACKET_OUTGOING:
            continue
        if len(data) >= 14 and struct.unpack("!H", data[12:14])[0] == ETH_P_ARP:
            say(f"frame t={kernel_stamp(ancillary):.6f} hex={data.hex()}")
            yield data


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["capture", "answer", "defend"])
    ap.add_argument("ifname")
    ap.add_argument("address", nargs="?")
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--noise", action="store_true")
    ap.add_argument("--hold", action="store_true")
    ap.add_argument("--skip", type=int, default=0)
    ap.add_argument("--foreign", action="append", default=[],
                    choices=["other-host", "other-address", "gratuitous", "not-ethernet", "duplicate"])
    ap.add_argument("--only-foreign", action="store_true")
    ap.add_argument("--claim")
    ap.add_argument("--owner", default="02:00:00:00:00:42")
    ap.add_argument("--copies", type=int, default=1)
    args = ap.parse_args()
    if args.mode == "defend":
        scapy_arp("ff:ff:ff:ff:ff:ff", args.owner, 1, args.owner, "0.0.0.0", args.owner, "0.0.0.0")  # loads scapy

    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((args.ifname, ETH_P_ALL))
    own = sock.getsockname()[4]
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    wait_for_stamping()
    say("ready")
    if args.mode == "defend":
        defend(sock, args)
        return
    for data in frames(sock):
        if args.mode != "answer" or len(data) < 42:
            continue
        op = struct.unpack("!H", data[20:22])[0]
        tpa = str(ipaddress.IPv4Address(data[38:42]))
        if op != 1 or tpa != args.address:
            continue
        sha, spa = data[22:28], str(ipaddress.IPv4Address(data[28:32]))
        if args.skip:
            args.skip -= 1
            continue
        if args.hold:
            say("holding")
            sys.stdin.readline()
            args.hold = False
        if args.delay:
            time.sleep(args.delay)
        if args.noise:
            sock.send(arp_frame(sha, own, 1, own, args.address, sha, spa))
            sock.send(arp_frame(sha, own, 2, own, "10.255.255.254", sha, spa))
            sock.send(sha + own + struct.pack("!H", 0x0800) + bytes(28))
        # The foreign frames go first, so that a prober that took them would
        # count them before the answer.
        for kind in args.foreign:
            for frame in foreign_frames(kind, own, args.address, sha, spa):
                sock.send(frame)
        if args.only_foreign:
            say(f"foreign t={time.monotonic():.6f}")
            continue
        answer = arp_frame(sha, own, 2, own, args.address, sha, spa)
        sock.send(answer)
        if "duplicate" in args.foreign:
            sock.send(answer)
        say(f"answered t={time.monotonic():.6f}")


if __name__ == "__main__":
    main()
