"""RECEIVE end to end: the built program on a pty console, its line a
scripted sender (host_sender.py) that it runs itself with --line exec:."""

import os
import random
import sys

import pytest

from ptyconsole import PROMPT
from tmuxterm import TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))
SENDER = os.path.join(HERE, "host_sender.py")


@pytest.fixture
def receive(consoles, tmp_path):
    """receive(files, timeout): RECEIVE in tmp_path/disk against a sender
    of `files` ({NAME: content}); the end word, and the disk."""
    src, disk = tmp_path / "src", tmp_path / "disk"
    src.mkdir()
    disk.mkdir()

    def run(files, timeout):
        specs = []
        for name, body in files.items():
            (src / name).write_bytes(body)
            specs.append("%s=%s" % (name, src / name))
        line = "exec:%s %s %s" % (sys.executable, SENDER, " ".join(specs))
        console = consoles("--line", line, cwd=str(disk))
        console.read_until(PROMPT)
        console.type(b"receive\r")
        word = console.read_until([b"Completed", b"Failed", b"Interrupted"], timeout)
        assert word == b"Completed", "the transfer ended with %r; %s" % (word, console.report())
        assert console.exit() == 0
        return disk
    return run


def every_byte_value(size, seed):
    rnd = random.Random(seed)
    data = bytearray(range(256)) * (size // 256)
    rnd.shuffle(data)
    return bytes(data)


def test_one_mebibyte_binary_file(receive):
    data = every_byte_value(1 << 20, 86)
    disk = receive({"BIG.BIN": data}, 600)
    got = (disk / "BIG.BIN").read_bytes()
    assert len(got) == len(data) + 1, len(got)
    assert got == data + b"\x1a", "the received file differs"


def test_batch_of_small_files(receive):
    contents = {
        "EMPTY": b"",
        "TEXT.TXT": b"Two lines\r\nof text\r\n",
        "CTRLZ.DAT": b"ends in ^Z \x1a\x1a",  # sent whole; one more ^Z is added
        "REC.BIN": bytes(range(128)),
    }
    disk = receive(contents, 60 + TIMEOUT)
    for name, body in contents.items():
        assert (disk / name).read_bytes() == body + b"\x1a", name
