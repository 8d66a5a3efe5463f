"""The command shell on a real terminal: start-up, HELP, "?" help, ESC
completion, line editing, STATUS, SET, EXIT and the program's options."""

import os
import subprocess
import termios

import pytest

from screens import BANNER, DEFAULT_STATUS, HELP_LINES, PROMPT, expect_prompt_row, lines_after
from tmuxterm import TIMEOUT

BS, DEL, ESC, CTRL_U, TAB = "\x08", "\x7f", "\x1b", "\x15", "\t"


@pytest.fixture
def shell(quodle):
    """The program at its first prompt, the cursor after it; on no line
    unless the options give one."""
    def start(*options):
        if "--line" not in options:
            options = ("--line", "none") + options
        term = quodle(*options)
        expect_prompt_row(term, "")
        return term
    return start


def test_banner_on_the_top_row_then_the_prompt(shell):
    t = shell()
    rows = t.screen()
    assert rows[0] == BANNER, rows[0]
    assert rows[1] == "", rows[1]
    assert t.cursor() == (len(PROMPT), 2), t.cursor()


@pytest.mark.parametrize("columns, rows, term, warning", [
    (70, 25, None, "Warning: the terminal is 70x25; the transfer screen needs 80x25"),
    (80, 20, None, "Warning: the terminal is 80x20; the transfer screen needs 80x25"),
    (80, 25, "dumb", "Warning: TERM is dumb; the transfer screen needs cursor movement"),
])
def test_a_terminal_unfit_for_the_transfer_screen_is_warned_of_once(program, terms, columns, rows, term, warning):
    wrap = ["env", "TERM=" + term] if term else []  # tmux sets the pane's own TERM
    t = terms(wrap + [program, "--line", "none"], columns=columns, rows=rows)
    t.wait_for(PROMPT)
    screen = t.screen()
    assert screen[0] == BANNER[:columns], screen
    assert screen[1] == warning, screen
    assert sum(warning[:20] in row for row in screen) == 1, screen
    t.type("help\r")  # and the program goes on
    t.wait_for(HELP_LINES[-1])


def test_help_lists_the_ten_commands(shell):
    t = shell()
    t.type("help\r")
    t.wait_for(HELP_LINES[-1])
    expect_prompt_row(t, "")
    rows = t.screen()
    after = lines_after(rows, PROMPT + "help")
    assert after[:11] == HELP_LINES + [PROMPT], after[:11]


def test_question_mark_shows_help_and_retypes_the_line(shell):
    t = shell()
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


def test_esc_completes_and_rings_on_an_ambiguous_word(shell):
    t = shell()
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


def test_bs_del_and_ctrl_u_leave_only_the_typed_line(shell):
    t = shell()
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


def test_status_shows_every_setting(shell):
    t = shell()
    t.type("status\r")
    t.wait_for("Baud rate is")
    expect_prompt_row(t, "")
    after = lines_after(t.screen(), PROMPT + "status")
    assert after[:13] == DEFAULT_STATUS + ["", PROMPT], after[:13]


@pytest.fixture
def pty_line():
    """A pty for the program's line: (master, path of the slave)."""
    master, slave = os.openpty()
    yield master, os.ttyname(slave)
    os.close(master)
    os.close(slave)


def test_set_changes_what_status_shows_and_the_line_speed(shell, pty_line):
    master, line = pty_line
    t = shell("--line", line)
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


def test_exit_leaves_the_terminal_as_it_was(quodle, tmp_path):
    script = tmp_path / "run.sh"
    script.write_text('stty -g > "%s/before"\n"$@"\necho "status=$?"\nstty -g > "%s/after"\n'
                      'echo END\nexec sleep 60\n' % (tmp_path, tmp_path))
    t = quodle("--line", "none", wrap=["sh", str(script)])
    tty = t._tmux("display-message", "-p", "-t", "e2e", "#{pane_tty}").strip()
    mode = subprocess.run(["stty", "-F", tty, "-a"], stdout=subprocess.PIPE,
                          text=True).stdout.split()
    for flag in ("-icanon", "-echo", "-isig", "-ixon", "-iexten", "-opost", "cs8"):
        assert flag in mode, "%s while the program runs: %s" % (flag, " ".join(mode))
    t.type("exit\r")
    t.wait_for("END")
    assert "status=0" in t.text(), t.text()
    before = (tmp_path / "before").read_text()
    after = (tmp_path / "after").read_text()
    assert before == after, "terminal mode before %s, after %s" % (before, after)


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown option '--bogus'\nTry 'quodle86 --help'.\n"),
    (["--line"], "--line needs a value"),
    (["--line", "/nonexistent/tty"], "/nonexistent/tty: open"),
    (["--line", "/dev/null"], "/dev/null: isatty"),
    (["/nonexistent/tty"], "/nonexistent/tty: open"),  # the line as an operand
    (["/dev/null", "extra"], "more than one line: 'extra'"),
    (["--drive", "1=/tmp"], "--drive"),
    (["--drive", "C=/nonexistent/dir"], "/nonexistent/dir"),
])
def test_bad_options_exit_2_before_the_screen_is_touched(program, args, message):
    r = subprocess.run([program, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
    assert r.returncode == 2, "%s: status %d" % (args, r.returncode)
    assert r.stdout == "", "%s wrote to the screen: %r" % (args, r.stdout)
    assert message in r.stderr, "%s: %r" % (args, r.stderr)


def test_exit_after_failed_commands_at_a_terminal_is_a_normal_end(shell):
    """A typo, an ambiguous word and a missing file are shown on the screen;
    EXIT then ends the session with status 0, so `make run` reports no
    error."""
    t = shell()
    for keys, shown in (("type\r", "?Unregonized command"), ("s\r", "?Invalid command"),
                        ("send nofile.txt\r", "?Unable to find file")):
        t.type(keys)
        t.wait_for(shown)
    t.type("exit\r")
    assert t.wait_exit() == 0


def test_a_mapped_drive_starts_normally(shell, tmp_path):
    t = shell("--drive", "A=%s" % tmp_path, "--drive=b=%s" % tmp_path)
    t.type("exit\r")
    assert t.wait_exit() == 0


@pytest.mark.parametrize("option, shows", [
    ("--version", ["Quodle-86 1.20"]),
    ("--help", ["--line", "--drive"]),
])
def test_help_and_version_exit_0(program, option, shows):
    r = subprocess.run([program, option], stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r
    for text in shows:
        assert text in r.stdout, r
    if option == "--version":
        assert r.stdout.startswith(shows[0]), r
