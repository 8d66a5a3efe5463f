"""A paced serial line end to end: quodle86 and quodle-host on two ptys
joined by tools/pace_relay, which carries each direction at the line's
speed byte by byte, as a UART does. Both programs know the speed from their
device and sleep for the rest of a packet by its time on the line instead
of waking for each byte: each reads the line a few times a packet, not once
a byte. The programs and the relay are named by QUODLE86, QUODLE_HOST and
QUODLE_PACE_RELAY.
"""

import os
import random
import signal
import subprocess
import termios
import tty

import pytest

from ptyconsole import PROMPT
from tmuxterm import TIMEOUT

RELAY = os.path.abspath(os.environ.get("QUODLE_PACE_RELAY", "build/pace_relay"))
HOST = os.path.abspath(os.environ.get("QUODLE_HOST", "build/quodle-host"))
BPS = 19200
SIZE = 3000  # some 45 packets: a few seconds at 19200 bit/s


def read_calls(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["syscr"])


class PacedLine:
    """Two raw ptys at BPS, the relay between their masters, quodle-host
    serving `hostdir` on one; `program_path` is the other's device."""

    def __init__(self, hostdir):
        self.fds = []
        ends = []
        for _ in range(2):
            master, slave = os.openpty()
            for fd in (master, slave):
                tty.setraw(fd)
            attrs = termios.tcgetattr(slave)
            attrs[4] = attrs[5] = getattr(termios, "B%d" % BPS)
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self.fds += [master, slave]
            ends.append((master, slave))
        (am, aslave), (bm, bslave) = ends
        self.program_path = os.ttyname(aslave)
        self.relay = subprocess.Popen([RELAY, str(BPS), str(am), str(bm)], pass_fds=(am, bm),
                                      stdout=subprocess.PIPE)
        self.host = subprocess.Popen([HOST, "--dir", str(hostdir), "--line", os.ttyname(bslave)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        """Ends the host and the relay; the relay's byte counts."""
        for proc in (self.host, self.relay):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        self.host.wait(TIMEOUT)
        out = self.relay.communicate(timeout=TIMEOUT)[0].decode()
        for fd in self.fds:
            os.close(fd)
        return dict((k, float(v)) for k, v in (kv.split("=") for kv in out.split()))


@pytest.fixture
def paced(tmp_path):
    lines = []

    def start():
        hostdir = tmp_path / "host"
        hostdir.mkdir()
        line = PacedLine(hostdir)
        lines.append(line)
        return line, hostdir
    yield start
    for line in lines:
        if line.relay.poll() is None:
            line.close()


@pytest.mark.parametrize("direction", ["send", "receive"])
def test_both_ends_read_a_paced_line_a_few_times_a_packet(paced, consoles, tmp_path, direction):
    data = random.Random(86).randbytes(SIZE)
    disk = tmp_path / "disk"
    disk.mkdir()
    line, hostdir = paced()
    (disk if direction == "send" else hostdir).joinpath("PACED.BIN").write_bytes(data)
    con = consoles("--line", line.program_path, cwd=str(disk))
    con.read_until(PROMPT)
    reader = line.host.pid if direction == "send" else con.pid
    before = read_calls(reader)
    con.type(b"%s paced.bin\r" % direction.encode())
    assert con.read_until([b"Completed", b"Failed", b"Aborted"], TIMEOUT * 2) == b"Completed"
    con.read_until(PROMPT)
    reads = read_calls(reader) - before
    assert con.exit() == 0
    counts = line.close()
    got = (hostdir if direction == "send" else disk).joinpath("PACED.BIN").read_bytes()
    # The program ends a received file on a whole record filled with ^Z.
    assert got[:SIZE] == data and not got[SIZE:].strip(b"\x1a")
    arrived = counts["a_to_b"] if direction == "send" else counts["b_to_a"]
    # Byte by byte it would be one read a byte; paced, about six a packet.
    assert reads < arrived / 5, "%d reads for %d bytes" % (reads, arrived)
