"""Runs a Debian server program as a peer on a free loopback port.

  program.py --dir DIR [--template FILE]... -- PROGRAM ARG...

"{port}" and "{dir}" in the arguments and in the templates are replaced; each template is
written to DIR under its own name without a trailing ".in". The peer is ready once the port
accepts a connection; it ends the program (its whole process group) when asked to stop,
after its lifetime, or when the program ends by itself.
"""
import fcntl
import os
import random
import signal
import socket
import subprocess
import tempfile
import time

import peerlib


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def reserve_port():
    """A port below the ephemeral range, held by a lock file until this peer ends.

    A port found by binding to port 0 and closing is free for anyone: a listener of a test
    beside this one could take it before the program binds it, and the test would then talk to
    that listener. Below the ephemeral range no bind to port 0 and no outgoing connection
    lands, and the lock keeps two peers, of any test run on this machine, apart.
    """
    high = ephemeral_low()
    low = max(1024, high - 8192)
    folder = os.path.join(tempfile.gettempdir(), "drubase-peer-ports")
    os.makedirs(folder, exist_ok=True)
    first = random.randrange(low, high)
    for i in range(high - low):
        port = low + (first - low + i) % (high - low)
        fd = os.open(os.path.join(folder, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        # Connections of an earlier peer left in TIME_WAIT are fine: the programs reuse addresses.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            os.close(fd)
            continue
        finally:
            s.close()
        return port, fd
    raise OSError("no free loopback port below %d" % high)


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def main():
    p = peerlib.parser(__doc__)
    p.add_argument("--template", action="append", default=[])
    p.add_argument("command", nargs="+")
    args = p.parse_args()
    ctx = peerlib.start(args)
    command = None
    child = None

    def end_child():
        if child is None or child.poll() is not None:
            return
        os.killpg(child.pid, signal.SIGTERM)
        try:
            child.wait(2.0)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()

    ctx.on_exit(end_child)
    # A program that cannot bind its port ends: then it is tried on another one.
    held = []
    for attempt in range(3):
        port, lock = reserve_port()
        held.append(lock)

        def fill(text):
            return text.replace("{port}", str(port)).replace("{dir}", ctx.dir)

        for template in args.template:
            with open(template) as f:
                text = fill(f.read())
            name = os.path.basename(template)
            if name.endswith(".in"):
                name = name[:-3]
            with open(ctx.path(name), "w") as f:
                f.write(text)
        command = [fill(a) for a in args.command]
        if not os.path.exists(command[0]):
            ctx.failed("program not installed: " + command[0])
            ctx.finish(2)
        child = subprocess.Popen(command, cwd=ctx.dir, start_new_session=True)
        deadline = time.monotonic() + 20.0  # a loaded machine starts a server slowly
        while not accepts(port) and child.poll() is None and time.monotonic() < deadline and not ctx.should_stop():
            time.sleep(0.02)
        if child.poll() is None and accepts(port):
            break
        end_child()
    else:
        ctx.failed("%s did not accept connections (exit %s)" % (command[0], child.poll()))
        ctx.finish(2)
    ctx.ready(port)
    while not ctx.should_stop() and child.poll() is None:
        time.sleep(0.02)
    ctx.finish(0)


if __name__ == "__main__":
    main()
