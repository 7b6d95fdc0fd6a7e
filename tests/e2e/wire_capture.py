"""Records every frame that arrives on one interface, run inside a namespace.

    wire_capture.py IFNAME [--stamped]
        Prints "frame hex=HEX" for each frame that arrives on IFNAME (frames the
        namespace sends itself are left out), the whole frame from the Ethernet
        destination on, whatever its protocol. With --stamped:
        "frame at=SECONDS hex=HEX", SECONDS the kernel's arrival stamp.

Prints "ready" once its socket is open, and flushes every line.
"""

import socket
import struct
import sys

ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = 35


def main() -> None:
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((sys.argv[1], ETH_P_ALL))
    stamped = "--stamped" in sys.argv[2:]
    if stamped:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    print("ready", flush=True)
    while True:
        data, ancillary, _, (_, _, pkttype, _, _) = sock.recvmsg(65535, 64)
        if pkttype == socket.PACKET_OUTGOING:
            continue
        if not stamped:
            print(f"frame hex={data.hex()}", flush=True)
            continue
        at = 0.0
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                at = seconds + nanoseconds / 1e9
        print(f"frame at={at:.6f} hex={data.hex()}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
