"""Scripted HTTP peer on 127.0.0.1 for the answers a real server will not give on demand: split
or lying headers, wrong lengths, closes and resets mid-body, slow drips, redirect lists.

  http_peer.py --dir DIR SCRIPT [SCRIPT ...]

Connection n plays SCRIPT n (the last one again for later connections). A script is a list of
steps joined by ",":
  h         read a request head (up to its blank line)
  qN        read whatever comes within N ms (a request without a blank line)
  sDATA     send DATA (percent-encoded)
  bK:N      send N bytes of the pattern, from pattern offset K
  dK:N:M:T  drip N pattern bytes from offset K, M bytes every T ms
  zN        send N bytes "a" (a header that never ends)
  pN        pause N ms
  c         close (the peer's orderly close)
  x         reset (close with a zero linger, so that the client sees an RST)
  w         wait until the client closes
A script that ends without c, x or w closes in order. The pattern is byte i = b(i % 65521) with
b(j) = (j * 7 + j // 251) & 0xFF, as tcp_peer.py sends it. Every request head a connection
reads goes to DIR/conn-<n>.bin; DIR/count holds the number of connections.
"""
import os
import socket
import struct
import threading
import time
import urllib.parse

import peerlib

PERIOD = 65521
BLOCK = bytes(((j * 7 + j // 251) & 0xFF) for j in range(PERIOD))


def pattern(offset, n):
    out = bytearray()
    i = offset % PERIOD
    while len(out) < n:
        piece = BLOCK[i:i + (n - len(out))]
        out += piece
        i = 0
    return bytes(out)


class Connection:
    def __init__(self, ctx, conn, n, script):
        self.ctx = ctx
        self.conn = conn
        self.n = n
        self.steps = [s for s in script.split(",") if s]
        self.pending = b""

    def record(self, data):
        with open(self.ctx.path("conn-%d.bin" % self.n), "ab") as f:
            f.write(data)

    def read_head(self):
        while b"\r\n\r\n" not in self.pending:
            data = self.conn.recv(65536)
            if not data:
                return False
            self.pending += data
        end = self.pending.index(b"\r\n\r\n") + 4
        self.record(self.pending[:end])
        self.pending = self.pending[end:]
        return True

    def run(self):
        ended = False
        try:
            for step in self.steps:
                kind, arg = step[0], step[1:]
                if kind == "h":
                    if not self.read_head():
                        break
                elif kind == "q":
                    self.conn.settimeout(int(arg) / 1000.0)
                    try:
                        while True:
                            data = self.conn.recv(65536)
                            if not data:
                                break
                            self.record(data)
                    except socket.timeout:
                        pass
                    self.conn.settimeout(None)
                elif kind == "s":
                    self.conn.sendall(urllib.parse.unquote_to_bytes(arg))
                elif kind == "b":
                    offset, n = (int(v) for v in arg.split(":"))
                    self.conn.sendall(pattern(offset, n))
                elif kind == "d":
                    offset, n, piece, period = (int(v) for v in arg.split(":"))
                    sent = 0
                    while sent < n:
                        m = min(piece, n - sent)
                        self.conn.sendall(pattern(offset + sent, m))
                        sent += m
                        if sent < n:
                            time.sleep(period / 1000.0)
                elif kind == "z":
                    self.conn.sendall(b"a" * int(arg))
                elif kind == "p":
                    time.sleep(int(arg) / 1000.0)
                elif kind == "c":
                    self.conn.shutdown(socket.SHUT_WR)
                    ended = True
                    break
                elif kind == "x":
                    self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    ended = True
                    break
                elif kind == "w":
                    while self.conn.recv(65536):
                        pass
                    ended = True
                    break
            if not ended:
                self.conn.shutdown(socket.SHUT_WR)
        except OSError as e:
            print("connection %d: %s" % (self.n, e), flush=True)
        finally:
            self.conn.close()


class Server:
    def __init__(self, ctx, scripts):
        self.ctx = ctx
        self.scripts = scripts
        self.count = 0
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))

    def run(self):
        self.sock.listen(16)
        threading.Thread(target=self.accept_loop, daemon=True).start()
        self.ctx.on_exit(self.sock.close)
        self.ctx.ready(self.sock.getsockname()[1])
        self.ctx.wait()
        self.ctx.finish(0)

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                n = self.count
                self.count += 1
                tmp = self.ctx.path("count.tmp")
                with open(tmp, "w") as f:
                    f.write("%d\n" % self.count)
                os.replace(tmp, self.ctx.path("count"))
            script = self.scripts[min(n, len(self.scripts) - 1)]
            threading.Thread(target=Connection(self.ctx, conn, n, script).run, daemon=True).start()


def main():
    p = peerlib.parser(__doc__)
    p.add_argument("scripts", nargs="+")
    args = p.parse_args()
    ctx = peerlib.start(args)
    Server(ctx, args.scripts).run()


if __name__ == "__main__":
    main()
