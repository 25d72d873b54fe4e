"""UDP peer on 127.0.0.1 that answers every datagram's first 16 bytes from 127.0.0.2.

Wine cannot bind a socket to another loopback address, so a reply that comes from an address
the client never sent to is made here.
"""
import socket

import peerlib


def main():
    args = peerlib.parser(__doc__).parse_args()
    ctx = peerlib.start(args)
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(("127.0.0.1", 0))
    listen.settimeout(0.05)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.2", 0))
    ctx.on_exit(listen.close)
    ctx.on_exit(other.close)
    ctx.ready(listen.getsockname()[1])
    count = 0
    while not ctx.should_stop():
        try:
            data, sender = listen.recvfrom(256)
        except socket.timeout:
            continue
        other.sendto(data[:16], sender)
        count += 1
        with open(ctx.path("replies"), "w") as f:
            f.write("%d\n" % count)
    ctx.finish(0)


if __name__ == "__main__":
    main()
