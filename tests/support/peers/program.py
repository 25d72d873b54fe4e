"""Runs a Debian server program as a peer on a free loopback port.

  program.py --dir DIR [--template FILE] -- PROGRAM ARG...

"{port}" and "{dir}" in the arguments and in the template are replaced; the template is
written to DIR under its own name without a trailing ".in". The peer is ready once the port
accepts a connection; it ends the program (its whole process group) when asked to stop,
after its lifetime, or when the program ends by itself.
"""
import os
import signal
import socket
import subprocess
import time

import peerlib


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def main():
    p = peerlib.parser(__doc__)
    p.add_argument("--template")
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
    # Another process may take the free port before the program binds it: then try another.
    for attempt in range(3):
        port = free_port()

        def fill(text):
            return text.replace("{port}", str(port)).replace("{dir}", ctx.dir)

        if args.template:
            with open(args.template) as f:
                text = fill(f.read())
            name = os.path.basename(args.template)
            if name.endswith(".in"):
                name = name[:-3]
            with open(ctx.path(name), "w") as f:
                f.write(text)
        command = [fill(a) for a in args.command]
        if not os.path.exists(command[0]):
            ctx.failed("program not installed: " + command[0])
            ctx.finish(2)
        child = subprocess.Popen(command, cwd=ctx.dir, start_new_session=True)
        deadline = time.monotonic() + 10.0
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
