"""Records every frame that arrives on one interface, run inside a namespace.

    wire_capture.py IFNAME [--stamped]
        Prints "frame hex=HEX" for each frame that arrives on IFNAME (frames the
        namespace sends itself are left out), the whole frame from the Ethernet
        destination on, whatever its protocol. With --stamped:
        "frame at=SECONDS hex=HEX", SECONDS the kernel's arrival stamp.
    wire_capture.py IFNAME --sent
        Prints "sent t=SECONDS hex=HEX" for each frame the namespace sends on
        IFNAME instead, SECONDS being the kernel's stamp of the moment the
        frame left (the wall clock), however late this script reads it.

Prints "ready" once its socket is open (with a stamp, once the kernel stamps
frames as they pass), and flushes every line.
"""

import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = 35


def kernel_stamp(ancillary) -> float | None:
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", data[:16])
            return seconds + nanoseconds / 1e9
    return None


def wait_for_stamping(timeout: float = 10.0) -> None:
    """The first stamping socket of the machine turns stamping on in deferred
    work; until then a frame is stamped when it is read. A datagram to this
    namespace's loopback is stamped on arrival, inside the send, once it is on."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    deadline = time.monotonic() + timeout
    while True:
        sock.sendto(b"stamp?", sock.getsockname())
        after_send = time.time()
        _, ancillary, _, _ = sock.recvmsg(64, 64)
        stamp = kernel_stamp(ancillary)
        if stamp is not None and stamp <= after_send:
            sock.close()
            return
        if time.monotonic() > deadline:
            sys.exit("wire_capture: the kernel does not stamp arriving datagrams")
        time.sleep(0.01)


def main() -> None:
    sent = "--sent" in sys.argv[2:]
    stamped = "--stamped" in sys.argv[2:]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((sys.argv[1], ETH_P_ALL))
    if sent or stamped:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        wait_for_stamping()
    print("ready", flush=True)
    while True:
        data, ancillary, _, (_, _, pkttype, _, _) = sock.recvmsg(65535, 64)
        outgoing = pkttype == socket.PACKET_OUTGOING
        if sent and outgoing:
            print(f"sent t={kernel_stamp(ancillary):.6f} hex={data.hex()}", flush=True)
        elif not sent and not outgoing:
            if stamped:
                print(f"frame at={kernel_stamp(ancillary) or 0.0:.6f} hex={data.hex()}", flush=True)
            else:
                print(f"frame hex={data.hex()}", flush=True)


if __name__ == "__main__":
    main()
