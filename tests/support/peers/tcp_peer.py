"""Scripted TCP peer on 127.0.0.1 for the cases a real server will not produce on demand.

Modes (one per run, applied to every connection):
  echo            send back whatever arrives
  send N          send N bytes of the pattern, then close
  send-keep N     send N bytes of the pattern, then stay open until the client closes
  silent          accept and send nothing; report on demand what arrived
  close-after N   echo, but close after N bytes have come in (a peer that ends mid-stream)
  backlog         listen without accepting and fill the backlog, so that connects stay pending
The pattern is byte i = b(i % 65521) with b(j) = (j * 7 + j // 251) & 0xFF, so that a test can
check every byte and a chunk out of place shows.
Each connection's received byte count and whether it saw EOF go to DIR/conn-<n>.txt.
"""
import os
import socket
import threading

import peerlib


PERIOD = 65521
BLOCK = bytes(((j * 7 + j // 251) & 0xFF) for j in range(PERIOD))


def pattern(n):
    return (BLOCK * (n // PERIOD + 1))[:n]


class Server:
    def __init__(self, ctx, mode, count):
        self.ctx = ctx
        self.mode = mode
        self.count = count
        self.block = pattern(count) if mode in ("send", "send-keep") else b""
        self.lock = threading.Lock()
        self.next_id = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.hold = []

    def run(self):
        port = self.sock.getsockname()[1]
        if self.mode == "backlog":
            self.sock.listen(0)
            self.fill_backlog(port)
        else:
            self.sock.listen(128)
            threading.Thread(target=self.accept_loop, daemon=True).start()
        self.ctx.on_exit(self.sock.close)
        self.ctx.ready(port)
        self.ctx.wait()
        self.ctx.finish(0)

    def fill_backlog(self, port):
        # Linux drops further SYNs once the accept queue is full: later connects stay pending.
        for _ in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            self.hold.append(s)

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                n = self.next_id
                self.next_id += 1
            threading.Thread(target=self.serve, args=(conn, n), daemon=True).start()

    def serve(self, conn, n):
        received = 0
        eof = False
        try:
            if self.mode in ("send", "send-keep"):
                conn.sendall(self.block)
                if self.mode == "send":
                    conn.shutdown(socket.SHUT_WR)
                    conn.close()
                    return
            while True:
                data = conn.recv(65536)
                if not data:
                    eof = True
                    break
                received += len(data)
                if self.mode == "echo":
                    conn.sendall(data)
                elif self.mode == "close-after":
                    keep = len(data) - max(0, received - self.count)
                    conn.sendall(data[:keep])
                    if received >= self.count:
                        break
                self.report(n, received, eof)
        except OSError as e:
            print("connection %d: %s" % (n, e), flush=True)
        finally:
            self.report(n, received, eof)
            conn.close()

    def report(self, n, received, eof):
        tmp = self.ctx.path("conn-%d.tmp" % n)
        with open(tmp, "w") as f:
            f.write("%d %d\n" % (received, 1 if eof else 0))
        os.replace(tmp, self.ctx.path("conn-%d.txt" % n))


def main():
    p = peerlib.parser(__doc__)
    p.add_argument("mode", choices=["echo", "send", "send-keep", "silent", "close-after", "backlog"])
    p.add_argument("count", nargs="?", type=int, default=0)
    args = p.parse_args()
    ctx = peerlib.start(args)
    Server(ctx, args.mode, args.count).run()


if __name__ == "__main__":
    main()
