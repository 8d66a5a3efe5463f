"""End to end, where the screen or the disk is the point: the line retyped
after help, the notice field after an interrupt, FILE-WARNING OFF keeping
the old file, and --speed on a pty pair. The program is the binary named
by the environment variable QUODLE86; the hosts are faults_host.py.

    QUODLE86=build/quodle86 python3 -m pytest -q tests/e2e/test_faults.py
"""

import os
import subprocess
import sys
import termios
import time

import pytest

from tmuxterm import Term

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "faults_host.py")
PROGRAM = os.path.abspath(os.environ.get("QUODLE86", "build/quodle86"))
PROMPT = "Quodle-86>"
BS = "\x08"


def start_with_host(tmp_path, *args):
    """The program on tmp_path/disk with faults_host.py as its line, once
    the host is ready to speak."""
    disk = tmp_path / "disk"
    disk.mkdir(exist_ok=True)
    ready = tmp_path / "ready"
    line = "exec:%s %s %s %s" % (sys.executable, HOST, ready, " ".join(args))
    term = Term([PROGRAM, "--line", line], cwd=str(disk))
    end = time.monotonic() + 20
    while not ready.exists():
        assert time.monotonic() < end, "the host did not start"
        time.sleep(0.02)
    return term, disk


def last_prompt_row(term):
    rows = [r for r in term.screen() if r.startswith(PROMPT)]
    return rows[-1] if rows else ""


def wait_prompt_row(term, want):
    term.wait_until(lambda _: last_prompt_row(term) == want, "the prompt row %r" % want)


def test_line_retyped_after_help_shows_what_it_holds(tmp_path):
    term = Term([PROGRAM, "--line", "none"], cwd=str(tmp_path))
    try:
        term.wait_for(PROMPT)
        # A TAB in the line: retyped in one column, as its echo showed it.
        term.send("set\tbell ?")
        term.wait_for("OFF      ON")
        wait_prompt_row(term, PROMPT + "set bell")
        term.send(BS * 6 + "us")
        wait_prompt_row(term, PROMPT + "setus")
        term.send("\r")
        term.wait_for("?Unregonized command")
        # A control character as the escape character: rubbed out, it leaves
        # the blank before it on the screen as in the line.
        term.send("set escape \x01?")
        term.wait_for("Confirm with carriage return")
        term.send(BS + "%")
        wait_prompt_row(term, PROMPT + "set escape %")
        term.send("\rstatus\r")
        term.wait_for("Escape character is  %")
    finally:
        term.close()


def test_interrupt_notice_leaves_no_tail_of_the_warning(tmp_path):
    term, disk = start_with_host(tmp_path, "receive")
    (disk / "BIN.DAT").write_bytes(bytes(range(0x80, 0x100)))
    try:
        term.wait_for(PROMPT)
        term.send("send bin.dat\r")
        # The host ignores the first D packet: the program waits for its
        # answer with the warning on the screen.
        term.wait_for("Warning - Non Ascii char")
        term.send("\x18\r")
        screen = term.wait_for("Interrupted")
        row = term.screen()[4]
        assert row[52:].rstrip() == "File interrupt: OK", screen
    finally:
        term.close()


@pytest.mark.parametrize("end, left", [
    ("keep", b"new-text\x1a"),
    ("discard", b"the old file"),
    ("error", b"the old file"),
])
def test_file_warning_off_replaces_only_a_kept_file(tmp_path, end, left):
    term, disk = start_with_host(tmp_path, "send", "OLD.TXT", "new-text", end)
    (disk / "OLD.TXT").write_bytes(b"the old file")
    try:
        term.wait_for(PROMPT)
        term.send("set file-warning off\rreceive\r")
        term.wait_for("Failed" if end == "error" else "Completed")
        assert (disk / "OLD.TXT").read_bytes() == left
        assert sorted(p.name for p in disk.iterdir()) == ["OLD.TXT"]
    finally:
        term.close()


def test_speed_option_sets_the_device_and_status_shows_it(tmp_path):
    master, slave = os.openpty()
    name = os.ttyname(slave)
    term = Term([PROGRAM, "--line", name, "--speed", "115200"], cwd=str(tmp_path))
    try:
        term.wait_for(PROMPT)
        assert termios.tcgetattr(master)[5] == termios.B115200
        term.send("status\r")
        term.wait_for("Baud rate is 115200")
        term.send("connect\r\x1cc")
        term.wait_for("Back at micro")
        assert "Baud rate is 115200]" in term.text()
        # SET BAUD offers the table, and STATUS then shows its speed.
        term.send("set baud 9600\rstatus\r")
        term.wait_for("Baud rate is 9600")
        assert termios.tcgetattr(master)[5] == termios.B9600
    finally:
        term.close()
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("args, message", [
    (["--speed", "0"], "expected a speed in bits per second"),
    (["--speed", "115200"], "--speed needs a device line"),
])
def test_unusable_speed_ends_with_status_2(tmp_path, args, message):
    # Refused before the screen is touched: the message and the status are
    # all there is to see.
    run = subprocess.run([PROGRAM, *args], cwd=str(tmp_path), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert message in run.stderr
