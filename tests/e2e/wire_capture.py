"""Records every frame that arrives on one interface, run inside a namespace.

    wire_capture.py IFNAME
        Prints "frame hex=HEX" for each frame that arrives on IFNAME (frames the
        namespace sends itself are left out), the whole frame from the Ethernet
        destination on, whatever its protocol.

Prints "ready" once its socket is open, and flushes every line.
"""

import socket
import sys

ETH_P_ALL = 0x0003


def main() -> None:
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((sys.argv[1], ETH_P_ALL))
    print("ready", flush=True)
    while True:
        data, (_, _, pkttype, _, _) = sock.recvfrom(65535)
        if pkttype != socket.PACKET_OUTGOING:
            print(f"frame hex={data.hex()}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
