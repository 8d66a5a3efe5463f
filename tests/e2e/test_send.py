"""SEND end to end: the built program sends files to a scripted host
receiver (host_receiver.py) that runs as its line, and they arrive byte for
byte."""

import os
import random
import sys
import time

import pytest

from ptyconsole import PROMPT
from tmuxterm import POLL, TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def sender(consoles, tmp_path):
    """The program at its prompt in tmp_path/disk, its line a host receiver
    that keeps what it receives in tmp_path/host."""
    disk, out = tmp_path / "disk", tmp_path / "host"
    disk.mkdir()
    out.mkdir()
    receiver = "%s %s %s" % (sys.executable, os.path.join(HERE, "host_receiver.py"), out)
    console = consoles("--line", "exec:" + receiver, cwd=str(disk))
    console.read_until(PROMPT)
    deadline = time.monotonic() + TIMEOUT
    while not (out / "ready").exists():
        assert time.monotonic() < deadline, "the host receiver did not start"
        time.sleep(POLL)
    return console, disk, out


def send(console, spec, timeout):
    console.type(b"send " + spec + b"\r")
    console.read_until(b"Completed    ", timeout)
    console.read_until(PROMPT)


def test_binary_file_of_every_byte_value_arrives_identical(sender):
    console, disk, out = sender
    rng = random.Random(86)
    data = bytearray(rng.randrange(256) for _ in range(1 << 20))
    data[:256] = bytes(range(256))
    data[-1] = 0x00  # a trailing ^Z would be dropped, as on the disk it came from
    (disk / "all.bin").write_bytes(data)
    send(console, b"all.bin", 600)
    assert (out / "ALL.BIN").read_bytes() == bytes(data)
    assert console.exit() == 0


def test_wildcard_group_arrives_whole(sender):
    console, disk, out = sender
    files = {"one.txt": b"first file\r\n", "two.txt": b"#" * 300, "three.txt": b""}
    for name, content in files.items():
        (disk / name).write_bytes(content)
    send(console, b"*.txt", 60 + TIMEOUT)
    for name, content in files.items():
        assert (out / name.upper()).read_bytes() == content, name
    with open(out / "packets.log") as f:
        kinds = "".join(line[0] for line in f if line[0] in "SFZB")
    assert kinds == "SFZFZFZB"
    assert console.exit() == 0
