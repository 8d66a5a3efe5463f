#!/usr/bin/env python3
"""The command shell on a real terminal: start-up, HELP, "?" help, ESC
completion, line editing, STATUS, SET, EXIT and the program's options.

Run from tests/e2e as: python3 test_shell.py /path/to/quodle86
"""

import os
import subprocess
import sys
import tempfile
import termios

from tmuxterm import Suite, Term

PROMPT = "Quodle-86>"
BANNER = "PELWA/Tobrick Heath/Zenith Z-100 Quodle-86 - ver 1.20"
HELP_LINES = [
    "BYE to host (LOGOUT) and exit to DOS",
    "CONNECT to host on selected port",
    "EXIT to DOS",
    "FINISH running Quodle on the host",
    "HELP by giving this message",
    "LOGOUT the host",
    "RECEIVE file from host",
    "SEND file to host",
    "SET a parameter",
    "STATUS of Quodle",
]
# The default STATUS lines, trailing blanks dropped as the screen shows them.
DEFAULT_STATUS = [
    "Local echo off",
    "IBM off",
    "Debug mode off",
    "File Warning on",
    "No parity",
    "Ring bell at end of transfer",
    "Discard incoming file if incomplete",
    "Backarrow sends a delete",
    "End-of-line character is ^M",
    "Escape character is  Control-\\",
    "Baud rate is 9600",
]

BS, DEL, ESC, CTRL_U, TAB = "\x08", "\x7f", "\x1b", "\x15", "\t"

SUITE = Suite()
test = SUITE.test


def start(program, *options):
    """The program in a fresh terminal, at its first prompt."""
    term = Term([program, *options])
    try:
        term.wait_until(lambda s: PROMPT in s, "the prompt")
        expect_prompt_row(term, "")
    except Exception:
        term.close()
        raise
    return term


def expect_prompt_row(term, typed, timeout=3.0):
    """The cursor's row is the prompt and exactly `typed`, cursor after it."""
    want = PROMPT + typed

    def ok(_):
        col, row = term.cursor()
        return term.screen()[row] == want.rstrip() and col == len(want)

    try:
        term.wait_until(ok, "the row %r" % want, timeout)
    except AssertionError:
        col, row = term.cursor()
        raise AssertionError("cursor row is %r, cursor at column %d; wanted %r, column %d"
                             % (term.screen()[row], col, want, len(want)))


def lines_after(screen_rows, first):
    """The rows that follow the last row equal to `first`."""
    at = max(i for i, r in enumerate(screen_rows) if r == first)
    return screen_rows[at + 1:]


def expect_block(rows, block, what):
    n = len(block)
    for i in range(len(rows) - n + 1):
        if rows[i:i + n] == block:
            return i
    raise AssertionError("%s not found in order; screen:\n%s" % (what, "\n".join(rows)))


@test
def banner_on_the_top_row_then_the_prompt(program):
    with start(program, "--line", "none") as t:
        rows = t.screen()
        assert rows[0] == BANNER, rows[0]
        assert rows[1] == "", rows[1]
        assert t.cursor() == (len(PROMPT), 2), t.cursor()


@test
def help_lists_the_ten_commands(program):
    with start(program, "--line", "none") as t:
        t.type("help\r")
        t.wait_for(HELP_LINES[-1])
        expect_prompt_row(t, "")
        rows = t.screen()
        after = lines_after(rows, PROMPT + "help")
        assert after[:11] == HELP_LINES + [PROMPT], after[:11]


@test
def question_mark_shows_help_and_retypes_the_line(program):
    with start(program, "--line", "none") as t:
        t.type("?")
        t.wait_for(HELP_LINES[-1])
        expect_prompt_row(t, "")
        rows = t.screen()
        assert lines_after(rows, PROMPT + "?")[:11] == HELP_LINES + [PROMPT]
        # "?" at the confirmation of an abbreviated STATUS: its help on the
        # same row, then the prompt with the line typed so far.
        t.type("st?")
        t.wait_for("Confirm with carriage return")
        expect_prompt_row(t, "st")
        rows = t.screen()
        col, row = t.cursor()
        assert rows[row - 1] == PROMPT + "st? Confirm with carriage return", rows[row - 1]
        t.type("atus\r")
        t.wait_for("Baud rate is")


@test
def esc_completes_and_rings_on_an_ambiguous_word(program):
    with start(program, "--line", "none") as t:
        t.type("sta" + ESC)
        expect_prompt_row(t, "staTUS ")
        t.type("\r")
        t.wait_for("Baud rate is 9600")
        expect_prompt_row(t, "")
        # SE is SEND or SET: the bell, and the ESC leaves no trace.
        t.type("se" + ESC)
        expect_prompt_row(t, "se")
        t.type("t" + ESC)  # SET typed whole: ESC adds the blank
        expect_prompt_row(t, "set ")
        t.type(CTRL_U)
        expect_prompt_row(t, "")


@test
def bs_del_and_ctrl_u_leave_only_the_typed_line(program):
    with start(program, "--line", "none") as t:
        t.type("stax")
        expect_prompt_row(t, "stax")
        t.type(BS)
        expect_prompt_row(t, "sta")
        t.type(DEL)
        expect_prompt_row(t, "st")
        t.type(TAB)
        expect_prompt_row(t, "st ")
        t.type(BS)
        expect_prompt_row(t, "st")
        t.type(ESC + BS)  # completion to "stATUS ", then rub out its blank
        expect_prompt_row(t, "stATUS")
        t.type(CTRL_U)
        expect_prompt_row(t, "")
        row = t.cursor()[1]
        for key in (BS, DEL):  # on an empty line: the bell, the prompt redrawn in place
            t.type(key)
            expect_prompt_row(t, "")
            assert t.cursor()[1] == row, "the prompt moved from row %d" % row
        t.type("status\r")
        t.wait_for("Baud rate is")


@test
def status_shows_every_setting(program):
    with start(program, "--line", "none") as t:
        t.type("status\r")
        t.wait_for("Baud rate is")
        expect_prompt_row(t, "")
        after = lines_after(t.screen(), PROMPT + "status")
        assert after[:13] == DEFAULT_STATUS + ["", PROMPT], after[:13]


@test
def set_changes_what_status_shows_and_the_line_speed(program):
    master, slave = os.openpty()
    try:
        with start(program, "--line", os.ttyname(slave)) as t:
            t.type("status\r")
            t.wait_for("Baud rate is 38400")  # the pty's own speed at start
            expect_prompt_row(t, "")
            for command in ("set baud 1200\r", "set local-echo on\r", "set parity even\r"):
                t.type(command)
                expect_prompt_row(t, "")
            t.type("status\r")
            t.wait_for("Baud rate is 1200")
            rows = lines_after(t.screen(), PROMPT + "status")
            changed = list(DEFAULT_STATUS)
            changed[0] = "Local echo on"
            changed[4] = "Even parity"
            changed[10] = "Baud rate is 1200"
            assert rows[:11] == changed, rows[:11]
            assert termios.tcgetattr(master)[5] == termios.B1200, "the line runs at 1200"
    finally:
        os.close(master)
        os.close(slave)


@test
def exit_leaves_the_terminal_as_it_was(program):
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "run.sh")
        with open(script, "w") as f:
            f.write('stty -g > "%s/before"\n"$1" --line none\necho "status=$?"\nstty -g > "%s/after"\n'
                    'echo END\nexec sleep 60\n' % (d, d))
        with Term(["sh", script, program]) as t:
            t.wait_until(lambda s: PROMPT in s, "the prompt")
            tty = t._tmux("display-message", "-p", "-t", "e2e", "#{pane_tty}").strip()
            mode = subprocess.run(["stty", "-F", tty, "-a"], stdout=subprocess.PIPE,
                                  text=True).stdout.split()
            for flag in ("-icanon", "-echo", "-isig", "-ixon", "-iexten", "-opost", "cs8"):
                assert flag in mode, "%s while the program runs: %s" % (flag, " ".join(mode))
            t.type("exit\r")
            t.wait_for("END")
            assert "status=0" in t.text(), t.text()
            with open(os.path.join(d, "before")) as f:
                before = f.read()
            with open(os.path.join(d, "after")) as f:
                after = f.read()
            assert before == after, "terminal mode before %s, after %s" % (before, after)


@test
def bad_options_exit_2_before_the_screen_is_touched(program):
    cases = [
        (["--bogus"], "--bogus"),
        (["--line"], "--line"),
        (["--line", "/nonexistent/tty"], "/nonexistent/tty: open"),
        (["--line", "/dev/null"], "/dev/null: isatty"),
        (["extra"], "extra"),
        (["--drive", "1=/tmp"], "--drive"),
        (["--drive", "C=/nonexistent/dir"], "/nonexistent/dir"),
    ]
    for args, message in cases:
        r = subprocess.run([program, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=10)
        assert r.returncode == 2, "%s: status %d" % (args, r.returncode)
        assert r.stdout == "", "%s wrote to the screen: %r" % (args, r.stdout)
        assert message in r.stderr, "%s: %r" % (args, r.stderr)


@test
def a_mapped_drive_starts_normally(program):
    with tempfile.TemporaryDirectory() as d:
        with start(program, "--line", "none", "--drive", "A=" + d, "--drive=b=" + d) as t:
            t.type("exit\r")
            assert t.wait_exit() == 0


@test
def help_and_version_exit_0(program):
    r = subprocess.run([program, "--version"], stdout=subprocess.PIPE, text=True, timeout=10)
    assert r.returncode == 0 and r.stdout.startswith("Quodle-86 1.20"), r
    r = subprocess.run([program, "--help"], stdout=subprocess.PIPE, text=True, timeout=10)
    assert r.returncode == 0 and "--line" in r.stdout and "--drive" in r.stdout, r


if __name__ == "__main__":
    sys.exit(SUITE.main("test_shell.py"))
