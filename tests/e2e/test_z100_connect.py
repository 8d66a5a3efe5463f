"""Real programs through quodle86 --z100 itself.

The host is an exec: line that starts the program with TERM=z100 once
CONNECT is up and a key has come through; its screen, in an 80 x 25 pane,
must match the same program run straight with tmux's entry in a 24-row
pane (text and cursor), also after keys typed through quodle86, which reach
the program as the Z-100 keyboard sends them. Then leaving CONNECT puts the
terminal back: the prompt on a clean line, the new text plain, the cursor
shown, the whole screen scrolling.
"""

import re
import shlex
import shutil
import subprocess

import pytest

from screens import PROMPT, expect_prompt_row
from test_connect import ESCAPE, close_connection, connect_z100
from test_z100 import REFERENCE, VI, _env_argv, _have_entry, show, side_dirs, state, wait_same

if not shutil.which("infocmp"):
    pytestmark = pytest.mark.skip(reason="ncurses' infocmp is missing")
elif not _have_entry("z100"):
    pytestmark = pytest.mark.skip(reason="the z100 terminfo entry is missing (ncurses-term)")
elif REFERENCE is None:
    pytestmark = pytest.mark.skip(reason="tmux's own terminfo entry is missing")


def host_command(argv):
    """The exec: line's command: it waits for one key from CONNECT (its pty
    is raw), sets the terminal up as a login would, then runs argv."""
    return "head -c 1 >/dev/null; stty sane; exec " + " ".join(shlex.quote(a) for a in _env_argv("z100", argv))


def start_both(quodle, terms, tmp_path, argv):
    """argv through quodle86 --z100 (CONNECT up, the program started by a
    RETURN typed through it) and straight in a 24-row pane, each in a
    directory of its own holding lines.txt (editors lock their files)."""
    if not shutil.which(argv[0]):
        pytest.skip("%s is not installed" % argv[0])
    dirs = side_dirs(tmp_path)
    z = quodle("--line", "exec:" + host_command(argv), "--z100", cwd=dirs[0], env={"LC_ALL": "C"})
    connect_z100(z)
    z.send("\r")
    r = terms(_env_argv(REFERENCE, argv), cwd=dirs[1], rows=24)
    return z, r


def compare(z, r, ready, what):
    """Waits (bounded) until both panes pass `ready` (a test of a Term) and
    show the same rows and cursor; then they must."""
    a, b = wait_same(z, r, 24, lambda: ready(r) and ready(z), styled=False)
    assert ready(r), "the reference did not draw %s:\n%s" % (what, show(b))
    assert a == b, "%s\nthrough quodle86 --z100:\n%s\nreference:\n%s" % (what, show(a), show(b))
    assert z.screen()[24] == "", "the 25th line stays blank:\n" + z.text()


def showing(text):
    return lambda t: text in t.text()


def cursor_shown(term):
    out = subprocess.run(["tmux", "-L", term.socket, "display-message", "-p", "-t", "e2e",
                          "#{cursor_flag}"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return out.strip() == "1"


# tmux's rendering of a row with attributes, colours (escape sequences) and
# the line-drawing character set (SO ... SI): what is left once the changes
# back to plain text (which tmux puts where a styled row ends) are dropped.
PLAIN_AGAIN = re.compile(r"\x1b\[(0|39|49)?m|\x0f")


def styled_rows(term, first):
    return [row for row in term.styled_screen()[first:] if re.search(r"[\x1b\x0e]", PLAIN_AGAIN.sub("", row))]


def expect_put_back(z):
    """Leaves CONNECT; the prompt comes on a clean line, and everything the
    program shows from there on is plain text with the cursor shown. Two
    STATUS outputs overflow the screen: the prompt then reaches the 25th
    line, which scrolls with the rest again."""
    close_connection(z)
    back = z.cursor()[1] - 2
    left_on = styled_rows(z, back)
    assert not left_on, "attributes or line drawing left on after CONNECT: %r" % left_on
    for _ in range(2):
        z.send("status\r")
        expect_prompt_row(z, "")
    z.send("typed")
    expect_prompt_row(z, "typed")
    assert z.cursor()[1] == 24, "the prompt is not on the last row: the screen does not scroll whole\n" + z.text()
    rows = z.screen()
    first = rows.index(PROMPT + "status")  # new text from there on
    left_on = styled_rows(z, first)
    assert not left_on, "attributes or line drawing left on in the new text: %r" % left_on
    assert cursor_shown(z), "the cursor stays hidden after CONNECT"


# (name, argv, what shows first, keys typed then, what shows only once the
# program has acted on all of them)
PROGRAMS = [
    ("dialog msgbox", ["dialog", "--no-shadow", "--msgbox", "Hello from the host", "10", "40"],
     "Hello", [], None),
    # The z100 entry shows no reverse video: the chosen item's help on the
    # last line shows the arrows' work.
    ("dialog menu", ["dialog", "--no-shadow", "--item-help", "--menu", "Pick one", "15", "40", "4",
                     "a", "Apple", "Apple's help", "b", "Banana", "Banana's help", "c", "Cherry", "Cherry's help",
                     "d", "Date", "Date's help"], "Apple's help", ["Down", "Down"], showing("Cherry's help")),
    # Top lines 0, 23, 46, 47, 48, back a page to 25, back a line to 24.
    ("less scrolling back", ["less", "lines.txt"], "line 000", ["Space", "Space", "Down", "Down", "b", "Up"],
     lambda t: t.screen()[0].startswith("line 024 ")),
    # Not ending in column 4: vi then sends the cursor address's '$' before
    # the entry's padding, which ncurses passes on as text.
    ("vi", [VI, "-u", "NONE", "-N", "lines.txt"], "line 000",
     ["j", "j", "Down", "Right", "x", "G", "k", "Up", "O", "hi there", "Escape"],
     lambda t: "hi there" in t.text() and "INSERT" not in t.text()),
    # Keys the Z-100 has only: its keyboard has no End key.
    ("nano", ["nano", "-R", "lines.txt"], "line 000", ["Down", "Down", "x", "y", "z", "Up", "PageDown"],
     lambda t: "lines.txt *" in t.screen()[0] and "line 000" not in t.text()),
]


@pytest.mark.parametrize("name, argv, first, keys, then", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_programs_through_connect_look_as_with_tmuxs_entry(quodle, terms, tmp_path, name, argv, first, keys,
                                                           then):
    z, r = start_both(quodle, terms, tmp_path, argv)
    compare(z, r, showing(first), "%s as it starts" % name)
    for key in keys:
        z.keys(key)
        r.keys(key)
    if keys:
        compare(z, r, then, "%s after %s" % (name, " ".join(keys)))
    expect_put_back(z)


# A host that leaves reverse video, line drawing, insert mode and a hidden
# cursor on, in the middle of the screen: none of it outlasts CONNECT.
def test_a_host_that_leaves_its_modes_on(quodle):
    modes = r"\033Y%%(\033preverse \033Fabcdefg\033x5\033@"
    z = quodle("--line", "exec:head -c 1 >/dev/null; printf '%s'; exec cat >/dev/null" % modes, "--z100")
    connect_z100(z)
    z.send("\r")
    z.wait_for("reverse")
    styled = z.styled_screen()[5]
    assert "\x1b[7m" in styled and "\x0e" in styled, "the host's modes did not show: %r" % styled
    expect_put_back(z)
