#!/usr/bin/env python3
"""Batch use: command lines piped into the program with a real quodle-host
on the line. Each command runs to its end before the next is read, the end
of input waits for the running one, and the exit status is 0 only when
every transfer and host command succeeded."""

import os
import re
import subprocess
import sys

HOST = os.path.abspath(os.environ.get("QUODLE_HOST", "build/quodle-host"))
# A hung program fails the test instead of holding it.
BOUND = 120


def run(program, keys, cwd, line=None, env=None):
    argv = [program] + (["--line", line] if line else [])
    done = subprocess.run(argv, input=keys.encode(), cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
    return done.returncode, done.stdout.decode("latin-1")


def host_line(served):
    return "exec:%s --dir %s" % (HOST, served)


def test_good_send_and_receive_end_with_zero(program, tmp_path):
    """The bundled host in a temporary HOME; the input ends while the
    first file is still on its way, which the program waits for."""
    home, here, back = tmp_path / "home", tmp_path / "here", tmp_path / "back"
    for d in (home, here, back):
        d.mkdir()
    data = bytes(range(256)) * 1600  # every byte value, not ending in ^Z
    (here / "big.bin").write_bytes(data)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home)}
    rc, out = run(program, "send big.bin\r", here, env=env)
    assert rc == 0, out
    served = home / ".local/share/quodle86/host"
    assert (served / "BIG.BIN").read_bytes() == data
    rc, out = run(program, "receive big.bin\rexit\r", back, env=env)
    assert rc == 0, out
    got = (back / "BIG.BIN").read_bytes()
    assert got[:len(data)] == data and got[len(data):] in (b"", b"\x1a")  # the file's end mark
    assert "Completed" in out


def test_each_failure_ends_with_one(program, tmp_path):
    served, here = tmp_path / "served", tmp_path / "here"
    served.mkdir()
    here.mkdir()
    (here / "a.txt").write_bytes(b"text\n")
    cases = [
        ("a missing file", "send nofile.txt\r", "?Unable to find file"),
        ("a failed transfer", "receive nosuch.txt\r", "Failed"),
        ("a bad command", "help me\r", "?Not confirmed"),
        ("a failure before a success", "send nofile.txt\rsend a.txt\r", "Completed"),
        ("an ambiguous command", "s\r", "?Invalid command"),
        ("a speed not in the table", "set baud 12345\r", "?Invalid command"),
        ("no such setting", "set frob\r", "?Invalid command"),
        ("a misspelt command", "recieve x\rhelp\r", "?Invalid command"),
    ]
    for what, keys, shown in cases:
        rc, out = run(program, keys, here, line=host_line(served))
        assert rc == 1, (what, out)
        assert shown in out, (what, out)
    assert (served / "A.TXT").read_bytes() == b"text\n"


def test_closed_line_fails_without_waiting_for_keys(program, tmp_path):
    """A line whose command has ended, and a host that logged out: the
    transfer and the host command fail on their own, and the next command
    line still runs."""
    served = tmp_path / "served"
    served.mkdir()
    (tmp_path / "a.txt").write_bytes(b"x")
    cases = [
        ("a command that ended", "exec:true", "send a.txt\rfinish\rhelp\r"),
        ("a host that logged out", host_line(served), "logout\rsend a.txt\rfinish\rhelp\r"),
    ]
    for what, line, keys in cases:
        rc, out = run(program, keys, tmp_path, line=line)
        assert rc == 1, (what, out)
        assert "Failed" in out, (what, out)
        assert "?Unable to tell host that session is finished" in out, (what, out)
        assert "HELP by giving this message" in out, (what, out)
    assert os.listdir(served) == []


def test_a_last_line_without_its_end_is_run(program, tmp_path):
    served, here = tmp_path / "served", tmp_path / "here"
    served.mkdir()
    here.mkdir()
    (here / "a.bin").write_bytes(b"\x00\x01last line\n")
    rc, out = run(program, "send a.bin", here, line=host_line(served))
    assert rc == 0, out
    assert "Completed" in out, out
    assert (served / "A.BIN").read_bytes() == b"\x00\x01last line\n"
    rc, out = run(program, "help\rsend nofile.txt", here, line=host_line(served))
    assert rc == 1 and "?Unable to find file" in out, out


def test_bytes_that_lose_bit_7_to_the_parity_fail_the_transfer(program, tmp_path):
    """The bundled host puts no parity on its bytes: under SET PARITY SPACE
    the accents of UTF-8 text lose bit 7 both ways. The screen says
    Completed with the notice, the status says the file is not as sent."""
    served, here = tmp_path / "served", tmp_path / "here"
    served.mkdir()
    here.mkdir()
    text = "caf\u00e9 cr\u00e8me\n".encode()
    stripped = bytes(b & 0x7F for b in text)
    (served / "U.TXT").write_bytes(text)
    (here / "v.txt").write_bytes(text)
    for keys, stored in (("receive u.txt\r", here / "U.TXT"), ("send v.txt\r", served / "V.TXT")):
        rc, out = run(program, "set parity space\r" + keys, here, line=host_line(served))
        assert rc == 1, (keys, out)
        assert "Completed" in out and "Warning - Non Ascii char" in out, (keys, out)
        assert stored.read_bytes().rstrip(b"\x1a") == stripped, keys
    rc, out = run(program, "receive u.txt\r", tmp_path, line=host_line(served))
    assert rc == 0, out  # the same file without parity arrives whole
    assert (tmp_path / "U.TXT").read_bytes() == text + b"\x1a"


def test_connect_shows_the_hosts_answer_and_closes_on_its_silence(program, tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    (served / "NOTES.TXT").write_bytes(b"12345")
    rc, out = run(program, "connect\rDIR\r", tmp_path, line=host_line(served))
    assert rc == 0, out
    assert re.search(r"NOTES\.TXT +5", out), out
    assert "1 file in" in out, out
    assert "[Back at micro]" in out, out
    # An escape command in the script works as typed: C closes, and the
    # lines after it are commands again.
    rc, out = run(program, "connect\r\x1ccstatus\r", tmp_path, line=host_line(served))
    assert rc == 0, out
    assert "[Back at micro]" in out and "Baud rate is" in out, out


# A host that writes a log line (ended by LF, so no packet line ends) every
# 100 ms, for at most a minute; when a NAK from the program arrives it
# records how many lines it had written, then answers with an E packet.
CHATTY_HOST = r"""
import os, re, select, sys
count_file = sys.argv[1]
seen = b""
lines = 0
nak = False

def note():
    with open(count_file + ".new", "w") as f:
        f.write("%d %d" % (lines, nak))
    os.rename(count_file + ".new", count_file)

while lines < 600:
    ready, _, _ = select.select([0], [], [], 0.1)
    if ready:
        data = os.read(0, 512)
        if not data:
            break
        seen += data
        m = re.search(rb"\x01#(.)N", seen)
        if m:
            nak = True
            note()
            body = b"(" + m.group(1) + b"E?stop"
            s = sum(body) & 0xFF
            os.write(1, b"\x01" + body + bytes([((s + (s >> 6)) & 63) + 32]) + b"\r")
            break
    else:
        os.write(1, b"chatter\n")
        lines += 1
if not nak:
    note()
select.select([0], [], [], 5)
"""


def test_a_batch_wait_on_a_chatty_line_is_bounded(program, tmp_path):
    """The 5 s that counts as RETURN are 5 s without a packet: the program's
    NAK comes while the host is still writing its lines."""
    script, count = tmp_path / "chatty.py", tmp_path / "count"
    script.write_text(CHATTY_HOST)
    line = "exec:%s %s %s" % (sys.executable, script, count)
    rc, out = run(program, "receive x.txt\r", tmp_path, line=line)
    assert rc == 1, out
    assert "?stop" in out, out
    lines, nak = map(int, count.read_text().split())
    assert nak == 1 and lines < 600, (lines, out)
