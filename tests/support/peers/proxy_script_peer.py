"""Scripted proxy peer on 127.0.0.1: plays one script per connection, for the SOCKS5 and HTTP
proxy answers a real proxy will not give on demand (refusals, split or joined replies,
mid-handshake closes, 407 loops, NTLM challenges).

  proxy_script_peer.py --dir DIR SCRIPT [SCRIPT ...]

Connection n plays SCRIPT n (the last one again for later connections). A script is a list of
steps joined by ",":
  rN     read exactly N bytes          h      read an HTTP request head (up to a blank line)
  sDATA  send DATA (percent-encoded)   pN     pause N ms
  c      close                         w      wait until the client closes
  e      echo everything until the client closes
  n      answer an NTLM negotiate head with a 407 carrying a challenge
Everything a connection receives goes to DIR/conn-<n>.bin; the user and domain of an NTLM
authenticate message go to DIR/ntlm-<n>.txt; DIR/count holds the number of connections.
"""
import base64
import os
import re
import socket
import struct
import threading
import time
import urllib.parse

import peerlib

CHALLENGE = bytes.fromhex("0123456789abcdef")
DOMAIN = "PEERDOM".encode("utf-16-le")


def challenge_message(negotiate):
    # As a server does, grant what the client asked for (sign, seal, key exchange, ...), in
    # Unicode, with target info and without the version field.
    asked = struct.unpack_from("<I", negotiate, 12)[0] if len(negotiate) >= 16 else 0
    flags = (asked & ~0x02000002) | 0x00000001 | 0x00000004 | 0x00000200 | 0x00010000 | 0x00800000
    info = struct.pack("<HH", 2, len(DOMAIN)) + DOMAIN + struct.pack("<HH", 1, len(DOMAIN)) + DOMAIN \
        + struct.pack("<HH", 0, 0)
    header_len = 48
    target_off = header_len
    info_off = target_off + len(DOMAIN)
    msg = b"NTLMSSP\0" + struct.pack("<I", 2)
    msg += struct.pack("<HHI", len(DOMAIN), len(DOMAIN), target_off)
    msg += struct.pack("<I", flags) + CHALLENGE + b"\0" * 8
    msg += struct.pack("<HHI", len(info), len(info), info_off)
    return msg + DOMAIN + info


def field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    return msg[offset:offset + length]


def ntlm_token(head):
    m = re.search(rb"Proxy-Authorization: NTLM ([A-Za-z0-9+/=]+)", head)
    return base64.b64decode(m.group(1)) if m else b""


class Connection:
    def __init__(self, ctx, conn, n, script):
        self.ctx = ctx
        self.conn = conn
        self.n = n
        self.script = script
        self.buffer = b""

    def record(self, data):
        with open(self.ctx.path("conn-%d.bin" % self.n), "ab") as f:
            f.write(data)

    def more(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.record(data)
        self.buffer += data

    def read(self, n):
        while len(self.buffer) < n:
            self.more()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            self.more()
        end = self.buffer.index(b"\r\n\r\n") + 4
        out, self.buffer = self.buffer[:end], self.buffer[end:]
        return out

    def run(self):
        last = b""
        try:
            for step in self.script.split(","):
                kind, arg = step[:1], step[1:]
                if kind == "r":
                    last = self.read(int(arg))
                elif kind == "h":
                    last = self.head()
                    token = ntlm_token(last)
                    if token[:12] == b"NTLMSSP\0\x03\0\0\0":
                        user = field(token, 36).decode("utf-16-le", "replace")
                        domain = field(token, 28).decode("utf-16-le", "replace")
                        with open(self.ctx.path("ntlm-%d.txt" % self.n), "w") as f:
                            f.write("%s %s %d\n" % (user, domain, len(field(token, 20))))
                elif kind == "s":
                    self.conn.sendall(urllib.parse.unquote_to_bytes(arg))
                elif kind == "p":
                    time.sleep(int(arg) / 1000.0)
                elif kind == "c":
                    break
                elif kind == "w":
                    while True:
                        self.more()
                elif kind == "e":
                    if self.buffer:
                        self.conn.sendall(self.buffer)
                        self.buffer = b""
                    while True:
                        data = self.conn.recv(65536)
                        if not data:
                            break
                        self.record(data)
                        self.conn.sendall(data)
                elif kind == "n":
                    negotiate = ntlm_token(last)
                    ok = negotiate[:12] == b"NTLMSSP\0\x01\0\0\0"
                    text = base64.b64encode(challenge_message(negotiate)).decode()
                    body = b"denied"
                    reply = ("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM %s\r\n"
                             "Content-Length: %d\r\n\r\n" % (text if ok else "", len(body))).encode() + body
                    self.conn.sendall(reply)
        except (EOFError, OSError) as e:
            print("connection %d: %r" % (self.n, e), flush=True)
        finally:
            self.conn.close()


def main():
    p = peerlib.parser(__doc__)
    p.add_argument("scripts", nargs="+")
    args = p.parse_args()
    ctx = peerlib.start(args)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    ctx.on_exit(sock.close)
    count = [0]

    def accept_loop():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            n = count[0]
            count[0] += 1
            with open(ctx.path("count.tmp"), "w") as f:
                f.write("%d\n" % count[0])
            os.replace(ctx.path("count.tmp"), ctx.path("count"))
            script = args.scripts[min(n, len(args.scripts) - 1)]
            threading.Thread(target=Connection(ctx, conn, n, script).run, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    ctx.ready(sock.getsockname()[1])
    ctx.wait()
    ctx.finish(0)


if __name__ == "__main__":
    main()
