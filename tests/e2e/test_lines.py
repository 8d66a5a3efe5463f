#!/usr/bin/env python3
"""The line's end and its names: a host run by exec: reads what the
program wrote last before it is hung up, run after run, and both programs
show an IPv6 line as it is typed."""

import os
import re
import subprocess

HOST = os.path.abspath(os.environ.get("QUODLE_HOST", "build/quodle-host"))
# A hung program fails the test instead of holding it.
BOUND = 120
RUNS = 20


def test_host_reads_the_last_acknowledgement_before_its_hang_up(program, tmp_path):
    """The input ends right after a group's last acknowledgement (RECEIVE)
    or its last packet (SEND): the host has read it before its hang-up and
    logs the group completed, every time."""
    served = tmp_path / "served"
    served.mkdir()
    for name in ("a.txt", "b.txt"):
        (served / name).write_bytes(name.encode() * 40)
    log = tmp_path / "host.log"
    line = "exec:%s --dir %s 2>>%s" % (HOST, served, log)
    cases = [
        ("receive", "receive *.txt\r", r"host: send group=\"\*\.txt\" .*outcome=(\w+)"),
        ("send", "send *.txt\r", r"host: receive name=\"B\.TXT\" .*outcome=(\w+)"),
    ]
    for what, keys, logged in cases:
        for run in range(RUNS):
            here = tmp_path / ("%s-%d" % (what, run))
            here.mkdir()
            if what == "send":
                for name in ("a.txt", "b.txt"):
                    (here / name).write_bytes(b"sent " * 30)
            log.write_bytes(b"")
            done = subprocess.run([program, "--line", line], input=keys.encode(), cwd=here,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=BOUND)
            assert done.returncode == 0, (what, run, done.stderr)
            outcomes = re.findall(logged, log.read_text())
            assert outcomes == ["completed"], (what, run, log.read_text())
        if what == "receive":
            assert (here / "A.TXT").read_bytes()[:5] == b"a.txt"


def test_an_ipv6_line_is_shown_with_its_brackets(program):
    cases = [
        ([program, "--line", "tcp:[::1]:no-such-service"], "quodle86: tcp:[::1]:no-such-service: "),
        ([HOST, "--line", "tcp:[::1]:no-such-service"], "quodle-host: tcp:[::1]:no-such-service: "),
        ([HOST, "--listen", "[::1]:no-such-service"], "quodle-host: [::1]:no-such-service: "),
    ]
    for argv, shown in cases:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=BOUND)
        assert done.returncode == 2, (argv, done.stderr)
        assert done.stderr.decode().startswith(shown), (argv, done.stderr)
