"""SEND and RECEIVE of a 256 KiB binary file between quodle86 and
quodle-host through tools/fault_relay.py, under one kind of fault at a
time: the file arrives byte for byte, recovered by the host's timer (one
second here) where a packet or its answer is lost. Under bit flips the
check's blind spots are counted instead: a file may only come out wrong
when the relay's receiver model saw a damaged packet pass the check.

The programs are the binaries named by QUODLE86 and QUODLE_HOST.

    QUODLE86=build/quodle86 QUODLE_HOST=build/quodle-host \\
        python3 -m pytest -q tests/e2e/test_fault_relay.py
"""

import json
import os
import random
import shlex
import sys
import time

import pytest

from tmuxterm import Term

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "..", "tools", "fault_relay.py")
PROGRAM = os.path.abspath(os.environ.get("QUODLE86", "build/quodle86"))
HOST = os.path.abspath(os.environ.get("QUODLE_HOST", "build/quodle-host"))
PROMPT = "Quodle-86>"
WAIT = 30          # seconds: the bound of a wait for something that must come
TRANSFER_WAIT = 240  # the bound of one transfer under faults
SIZE = 256 * 1024
CTRL_Z = b"\x1a"

# The first exchange of a transfer passes untouched: the program keeps no
# timer, and the host none while it waits at its prompt, so a lost S or R
# would be waited for until the user pressed RETURN. Every other packet of
# both ways is fair game, the final Z and B and their answers included: a
# transfer the program waits in is nudged with RETURN, as its user would.
SPARE = "SR"
# Seconds of a still screen before that RETURN.
STUCK = 3

# Fault kind: relay options, and the least number of faults each way that
# the run must have seen for the test to mean anything.
FAULTS = {
    "drop": (["--drop", "0.003"], 4),
    "dup": (["--dup", "0.02"], 20),
    "truncate": (["--truncate", "0.02"], 20),
    "noise": (["--noise", "0.05", "--noise-max", "40"], 50),
    "noise_line": (["--noise-line", "0.02"], 20),
    "delay": (["--delay", "0.003", "--delay-max", "1.5"], 4),
}


def file_bytes(seed):
    data = bytearray(random.Random(seed).randbytes(SIZE))
    data[-1] = 0x00  # a trailing ^Z would not be sent: it ends a file on its disk
    return bytes(data)


class Session:
    """quodle86 in tmux on tmp_path/disk, its line the relay in front of
    quodle-host serving tmp_path/host."""

    def __init__(self, tmp_path, relay_args, host_timeout="1"):
        self.disk = tmp_path / "disk"
        self.host_dir = tmp_path / "host"
        self.disk.mkdir()
        self.host_dir.mkdir()
        self.log_path = tmp_path / "relay.json"
        ready = tmp_path / "ready"
        relay = [sys.executable, RELAY, *relay_args, "--spare", SPARE,
                 "--log", str(self.log_path), "--trace", str(tmp_path / "relay.trace"),
                 "--stderr", str(tmp_path / "relay.err"), "--ready", str(ready),
                 "--", HOST, "--dir", str(self.host_dir), "--timeout", host_timeout, "--tries", "20"]
        line = "exec:" + " ".join(shlex.quote(a) for a in relay)
        self.term = Term([PROGRAM, "--line", line], cwd=str(self.disk))
        self.term.wait_for(PROMPT, WAIT)
        end = time.monotonic() + WAIT
        while not ready.exists():
            assert time.monotonic() < end, "the relay did not start"
            time.sleep(0.02)

    def transfer(self, command):
        """Types the command; the transfer screen once it has ended. A
        screen that stays still for STUCK seconds gets a RETURN."""
        self.term.send(command + "\r")
        end = time.monotonic() + TRANSFER_WAIT
        last, still_since = None, time.monotonic()
        while True:
            screen = self.term.text()
            if "Completed" in screen or "Failed" in screen:
                break
            now = time.monotonic()
            assert now < end, "the transfer did not end; screen:\n%s" % screen
            if screen != last:
                last, still_since = screen, now
            elif now - still_since >= STUCK:
                self.term.send("\r")
                still_since = now
            time.sleep(0.05)
        self.term.wait_until(lambda s: s.rstrip().endswith(PROMPT), "the prompt", WAIT)
        return screen

    def close(self):
        """Ends the program (and with it the relay); the relay's counts."""
        self.term.close()
        end = time.monotonic() + WAIT
        while True:
            try:
                with open(self.log_path) as f:
                    log = json.load(f)
                if log["ended"]:
                    return log["counts"]
            except (OSError, ValueError):
                pass
            assert time.monotonic() < end, "the relay did not finish its log"
            time.sleep(0.05)


@pytest.fixture
def session(tmp_path):
    opened = []

    def start(relay_args, **kw):
        s = Session(tmp_path, relay_args, **kw)
        opened.append(s)
        return s

    yield start
    for s in opened:
        s.term.close()


def arrived(direction, data):
    """The file as it must arrive: quodle-host keeps exactly the bytes sent;
    quodle86 ends a received file with one ^Z, as its disk format does."""
    return data if direction == "send" else data + CTRL_Z


def run_transfer(start, direction, relay_args, seed):
    """One SEND or RECEIVE of a fresh file: (screen, data, the file as it
    arrived or None, the names in the receiving directory, relay counts)."""
    s = start(relay_args)
    data = file_bytes(seed)
    if direction == "send":
        (s.disk / "f.bin").write_bytes(data)
        screen = s.transfer("send f.bin")
        into = s.host_dir
    else:
        (s.host_dir / "f.bin").write_bytes(data)
        screen = s.transfer("receive f.bin")
        into = s.disk
    counts = s.close()
    got_path = into / "F.BIN"
    got = got_path.read_bytes() if got_path.exists() else None
    names = sorted(p.name for p in into.iterdir())
    return screen, data, got, names, counts


@pytest.mark.parametrize("direction", ["send", "receive"])
@pytest.mark.parametrize("kind", sorted(FAULTS))
def test_file_arrives_whole_through_faults(session, kind, direction):
    args, least = FAULTS[kind]
    screen, data, got, names, counts = run_transfer(session, direction, ["--seed", "11", *args], 86)
    assert "Completed" in screen, screen
    assert got == arrived(direction, data), "the file differs (%s bytes)" % (
        None if got is None else len(got))
    assert names == ["F.BIN"], "left behind: %s" % names
    for way in ("to-host", "to-program"):
        assert counts[way][kind] >= least, (way, counts[way])
    print("%s %s: %s" % (kind, direction, {w: counts[w][kind] for w in counts}))


# The final packets and their answers, each lost once: the file arrives
# whole, and the next transfer starts at once. The host's timer is longer
# than the time to the next command, so that the next request (not a resent
# B) is what ends a transfer whose last answer was lost.
@pytest.mark.parametrize("direction", ["send", "receive"])
@pytest.mark.parametrize("lose", ["--lose=Z", "--lose-answer=Z", "--lose=B", "--lose-answer=B"])
def test_lost_final_packets_are_recovered(session, direction, lose):
    s = session([lose], host_timeout="5")
    sent = {}
    for name, seed in (("f.bin", 21), ("g.bin", 22)):
        data = file_bytes(seed)[:3000]
        sent[name.upper()] = arrived(direction, data)
        if direction == "send":
            (s.disk / name).write_bytes(data)
        else:
            (s.host_dir / name).write_bytes(data)
        screen = s.transfer(direction + " " + name)
        assert "Completed" in screen, screen
    counts = s.close()
    into = s.host_dir if direction == "send" else s.disk
    for name, data in sent.items():
        assert (into / name).read_bytes() == data, name
    assert sum(c["lost"] for c in counts.values()) == 1, counts


@pytest.mark.parametrize("direction", ["send", "receive"])
def test_bit_flips_are_caught_or_counted(session, direction):
    screen, data, got, names, counts = run_transfer(
        session, direction, ["--seed", "5", "--flip", "0.02"], 87)
    flips = sum(c["flip"] for c in counts.values())
    undetected = sum(c["flip_undetected"] for c in counts.values())
    for c in counts.values():
        assert c["flip"] == c["flip_detected"] + c["flip_intact"] + c["flip_undetected"], c
        assert c["flip"] >= 20, c
    print("flips %s: %d flipped, %d passed the check damaged; %s, file %s" % (
        direction, flips, undetected, "completed" if "Completed" in screen else "failed",
        "intact" if got == arrived(direction, data) else "corrupted"))
    if undetected == 0:
        # Every flip was caught: nothing may come of them but resends.
        assert "Completed" in screen, screen
        assert got == arrived(direction, data), "a file damaged by flips the check caught"
