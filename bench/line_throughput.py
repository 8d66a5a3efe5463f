#!/usr/bin/env python3
"""Throughput over a real line: the built program on a pty console, its
line a pty running a scripted host (the end-to-end tests' host_receiver.py
for SEND, host_sender.py for RECEIVE). Times one SEND and one RECEIVE of a
file of every byte value and prints bytes per second. The Python host is
part of what is measured.

Usage: line_throughput.py /path/to/quodle86 [SIZE_IN_KIB]
"""
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)
from ptyconsole import PROMPT, Console  # noqa: E402

TIMEOUT = 600


def content(size):
    rnd = random.Random(86)
    data = bytearray(rnd.randrange(256) for _ in range(size))
    data[-1:] = b"\x00"  # a trailing ^Z would not be sent
    return bytes(data)


def timed(prog, command):
    """Types the command and waits for the outcome word; seconds taken."""
    start = time.monotonic()
    prog.type(command)
    word = prog.read_until([b"Completed", b"Failed", b"Interrupted"], TIMEOUT)
    took = time.monotonic() - start
    if word != b"Completed":
        raise SystemExit("%r ended with %r; %s" % (command, word, prog.report()))
    return took


def run(binary, work, line, command, ready=None):
    with Console([binary, "--line", line], cwd=os.path.join(work, "disk")) as prog:
        prog.read_until(PROMPT)
        deadline = time.monotonic() + 10
        while ready and not os.path.exists(ready):
            if time.monotonic() > deadline:
                raise SystemExit("the host did not start")
            time.sleep(0.02)
        took = timed(prog, command)
        prog.exit()
        return took


def bench_send(binary, work, data):
    disk, host = os.path.join(work, "disk"), os.path.join(work, "host")
    with open(os.path.join(disk, "big.bin"), "wb") as f:
        f.write(data)
    line = "exec:%s %s %s" % (sys.executable, os.path.join(E2E, "host_receiver.py"), host)
    took = run(binary, work, line, b"send big.bin\r", os.path.join(host, "ready"))
    with open(os.path.join(host, "BIG.BIN"), "rb") as f:
        if f.read() != data:
            raise SystemExit("SEND: the host received something else")
    return took


def bench_receive(binary, work, data):
    src = os.path.join(work, "src.bin")
    with open(src, "wb") as f:
        f.write(data)
    line = "exec:%s %s BIG.BIN=%s" % (sys.executable, os.path.join(E2E, "host_sender.py"), src)
    took = run(binary, work, line, b"receive\r")
    with open(os.path.join(work, "disk", "BIG.BIN"), "rb") as f:
        if f.read() != data + b"\x1a":
            raise SystemExit("RECEIVE: the file came out different")
    return took


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) * 1024 if len(sys.argv) == 3 else 1 << 20
    data = content(size)
    for name, bench in (("SEND", bench_send), ("RECEIVE", bench_receive)):
        work = tempfile.mkdtemp(prefix="quodle-bench-line-")
        try:
            os.mkdir(os.path.join(work, "disk"))
            os.mkdir(os.path.join(work, "host"))
            took = bench(binary, work, data)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("line %-7s %d KiB over a pty: %6.2f s  %8.1f KiB/s" % (name, size // 1024, took, size / 1024 / took))
    return 0


if __name__ == "__main__":
    sys.exit(main())
