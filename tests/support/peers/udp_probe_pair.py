"""Two UDP sockets on one port: 127.0.0.1 stays silent, 127.0.0.2 echoes every probe's first 16
bytes. Both count what they received ("silent", "answered" in the peer's folder).

Wine cannot bind a socket to a second loopback address, so two servers whose probes differ only
by address are made here.
"""
import socket

import peerlib


def bind_pair():
    for _ in range(50):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        port = silent.getsockname()[1]
        answering = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            answering.bind(("127.0.0.2", port))
            return silent, answering, port
        except OSError:
            silent.close()
            answering.close()
    raise SystemExit("no port free on both addresses")


def main():
    args = peerlib.parser(__doc__).parse_args()
    ctx = peerlib.start(args)
    silent, answering, port = bind_pair()
    for s in (silent, answering):
        s.settimeout(0.02)
        ctx.on_exit(s.close)
    ctx.ready(port)
    counts = {"silent": 0, "answered": 0}
    while not ctx.should_stop():
        for name, sock in (("silent", silent), ("answered", answering)):
            try:
                data, sender = sock.recvfrom(256)
            except socket.timeout:
                continue
            if name == "answered" and len(data) >= 16:
                sock.sendto(data[:16], sender)
            counts[name] += 1
            with open(ctx.path(name), "w") as f:
                f.write("%d\n" % counts[name])
    ctx.finish(0)


if __name__ == "__main__":
    main()
