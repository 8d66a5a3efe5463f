#!/usr/bin/env python3
"""RECEIVE end to end: the built program on a pty console, its line a
scripted sender (host_sender.py) that it runs itself with --line exec:.

Usage: python3 test_receive.py /path/to/quodle86
"""

import os
import pty
import random
import select
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SENDER = os.path.join(HERE, "host_sender.py")
PROMPT = b"Quodle-86>"


class Program:
    """The program with its console on a pty; reads what it shows."""

    def __init__(self, binary, cwd, line):
        self.shown = bytearray()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execv(binary, [binary, "--line", line])

    def read_until(self, marks, timeout):
        deadline = time.monotonic() + timeout
        start = len(self.shown)
        while True:
            for m in marks:
                if m in self.shown[start:]:
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return None
            if not chunk:
                return None
            self.shown += chunk

    def type(self, keys):
        os.write(self.fd, keys)

    def finish(self):
        self.type(b"exit\r")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return True
            self.read_until([b"\0never"], 0.2)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return False


def receive(binary, disk, files, timeout):
    """Runs RECEIVE against a sender of `files` (NAME=PATH); the end word."""
    line = "exec:%s %s %s" % (sys.executable, SENDER, " ".join(files))
    prog = Program(binary, disk, line)
    try:
        if prog.read_until([PROMPT], 20) is None:
            print("no prompt; the screen showed:", bytes(prog.shown[-400:]))
            return None
        prog.type(b"receive\r")
        word = prog.read_until([b"Completed", b"Failed", b"Interrupted"], timeout)
        if word != b"Completed":
            print("transfer ended with", word, "; the screen showed:", bytes(prog.shown[-400:]))
        return word
    finally:
        if not prog.finish():
            print("the program did not exit after EXIT")


def every_byte_value(size, seed):
    rnd = random.Random(seed)
    data = bytearray(range(256)) * (size // 256)
    rnd.shuffle(data)
    return bytes(data)


def test_one_mebibyte_binary_file(binary, work):
    src = os.path.join(work, "src")
    disk = os.path.join(work, "disk")
    os.makedirs(src)
    os.makedirs(disk)
    data = every_byte_value(1 << 20, 86)
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(data)
    word = receive(binary, disk, ["BIG.BIN=" + os.path.join(src, "big")], 600)
    assert word == b"Completed", word
    with open(os.path.join(disk, "BIG.BIN"), "rb") as f:
        got = f.read()
    assert len(got) == len(data) + 1, len(got)
    assert got == data + b"\x1a", "the received file differs"


def test_batch_of_small_files(binary, work):
    src = os.path.join(work, "src")
    disk = os.path.join(work, "disk")
    os.makedirs(src)
    os.makedirs(disk)
    contents = {
        "EMPTY": b"",
        "TEXT.TXT": b"Two lines\r\nof text\r\n",
        "CTRLZ.DAT": b"ends in ^Z \x1a\x1a",  # sent whole; one more ^Z is added
        "REC.BIN": bytes(range(128)),
    }
    specs = []
    for name, body in contents.items():
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(body)
        specs.append(name + "=" + path)
    word = receive(binary, disk, specs, 60)
    assert word == b"Completed", word
    for name, body in contents.items():
        with open(os.path.join(disk, name), "rb") as f:
            assert f.read() == body + b"\x1a", name


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    tests = [test_one_mebibyte_binary_file, test_batch_of_small_files]
    passed = failed = 0
    for t in tests:
        work = tempfile.mkdtemp(prefix="quodle-e2e-receive-")
        try:
            t(binary, work)
            print("PASS", t.__name__)
            passed += 1
        except AssertionError as e:
            print("FAIL", t.__name__, e)
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
