#!/usr/bin/env python3
"""Batch use: command lines piped into the program with a real quodle-host
on the line. Each command runs to its end before the next is read, the end
of input waits for the running one, and the exit status is 0 only when
every transfer and host command succeeded."""

import os
import subprocess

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
