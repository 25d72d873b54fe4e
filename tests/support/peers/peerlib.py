"""Lifecycle shared by every peer: ready file, stop file, bounded lifetime.

A peer is started by a Wine test program, which cannot wait on a native process. The test
learns the port from DIR/ready, asks the peer to end by creating DIR/stop, and sees DIR/done
once the peer has let go of its port. A peer also ends by itself after its lifetime, or when
the process that started it is gone, so that none outlives its test.
"""
import argparse
import os
import sys
import threading
import time

_cleanups = []


def parser(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--dir", required=True)
    p.add_argument("--lifetime", type=float, default=60.0)
    return p


def start(args):
    """Detaches stdio from the test run and starts the watchdog."""
    os.makedirs(args.dir, exist_ok=True)
    log = os.open(os.path.join(args.dir, "output.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    sys.stdout = os.fdopen(1, "w", buffering=1)
    sys.stderr = os.fdopen(2, "w", buffering=1)
    ctx = Context(args.dir, args.lifetime)
    threading.Thread(target=ctx._watchdog, daemon=True).start()
    return ctx


class Context:
    def __init__(self, directory, lifetime):
        self.dir = directory
        self.deadline = time.monotonic() + lifetime
        self.parent = os.getppid()

    def path(self, name):
        return os.path.join(self.dir, name)

    def ready(self, port):
        tmp = self.path("ready.tmp")
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, self.path("ready"))

    def failed(self, message):
        with open(self.path("failed"), "w") as f:
            f.write(message + "\n")
        print(message, flush=True)

    def should_stop(self):
        return (os.path.exists(self.path("stop")) or time.monotonic() > self.deadline
                or os.getppid() != self.parent)

    def wait(self):
        while not self.should_stop():
            time.sleep(0.02)

    def on_exit(self, fn):
        _cleanups.append(fn)

    def finish(self, code=0):
        for fn in reversed(_cleanups):
            try:
                fn()
            except Exception as e:  # the port must be let go of in any case
                print("cleanup:", e, flush=True)
        with open(self.path("done"), "w") as f:
            f.write("%d\n" % code)
        sys.stdout.flush()
        os._exit(code)

    def _watchdog(self):
        while not self.should_stop():
            time.sleep(0.05)
        # The main thread gets a moment to end in order; after that the peer ends anyway.
        time.sleep(3.0)
        print("watchdog: ending", flush=True)
        self.finish(3)
