"""The Z-100 console module against ncurses' own entries.

A screen drawn with the z100 (and h19) entry's capabilities through the
module (z100_render, in an 80 x 25 pane) must match the same screen drawn
with tmux's own entry straight in an identical pane: every cell, its
attributes and the cursor. Then real programs run with TERM=z100 through the
module must look as they do run straight with tmux's entry.
"""

import os
import shutil
import subprocess
import time

import pytest

from tmuxterm import POLL, TIMEOUT, Term

RENDER = os.environ.get("Z100_RENDER")


def _have_entry(name):
    return subprocess.run(["infocmp", name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def _reference_entry():
    for name in ("tmux-256color", "screen-256color"):
        if _have_entry(name):
            return name
    return None


if not RENDER:
    pytestmark = pytest.mark.skip(reason="set Z100_RENDER to the z100_render test program")
elif not shutil.which("tput") or not shutil.which("infocmp"):
    pytestmark = pytest.mark.skip(reason="ncurses' tput and infocmp are missing")
elif not (_have_entry("z100") and _have_entry("h19")):
    pytestmark = pytest.mark.skip(reason="the z100 and h19 terminfo entries are missing (ncurses-term)")
REFERENCE = _reference_entry()


def tput(entry, *cap):
    result = subprocess.run(["tput", "-T", entry, *cap], stdout=subprocess.PIPE, check=True)
    return result.stdout


def acs_pairs(entry):
    """The entry's acsc as (line-drawing name, the entry's character) pairs."""
    acsc = tput(entry, "acsc")
    return [(acsc[i:i + 1], acsc[i + 1:i + 2]) for i in range(0, len(acsc) - 1, 2)]


class Screen:
    """The same screen, drawn through the z100 entry and through tmux's."""

    def __init__(self):
        self.z100 = b""
        self.ref = b""

    def both(self, data):
        self.z100 += data
        self.ref += data
        return self

    def cap(self, name, *args):
        self.z100 += tput("z100", name, *args)
        self.ref += tput(REFERENCE, name, *args)
        return self

    def each(self, z100, ref):
        self.z100 += z100
        self.ref += ref
        return self


def _tmux(term, *args):
    return subprocess.run(["tmux", "-L", term.socket, *args], stdout=subprocess.PIPE,
                          text=True, check=True).stdout


def state(term, rows, styled=True):
    """Every cell (with its attributes when styled), the cursor and whether it shows."""
    cells = _tmux(term, "capture-pane", "-p", *(["-e"] if styled else []), "-t", "e2e").split("\n")[:rows]
    cursor = _tmux(term, "display-message", "-p", "-t", "e2e",
                   "#{cursor_x} #{cursor_y} #{cursor_flag}").split()
    return cells, cursor


def wait_same(z100, ref, rows, ready=lambda: True, styled=True):
    """Waits (bounded) until both panes show the same; gives both states."""
    end = time.monotonic() + TIMEOUT
    while True:
        a, b = state(z100, rows, styled), state(ref, rows, styled)
        if ready() and a == b:
            return a, b
        if time.monotonic() > end:
            return a, b
        time.sleep(POLL)


def show(screen_state):
    cells, cursor = screen_state
    return "\n".join("%2d|%s" % (i, row) for i, row in enumerate(cells)) + "\ncursor %s" % cursor


def draw_and_compare(terms, tmp_path, screen, must_show):
    (tmp_path / "z100").write_bytes(screen.z100)
    # The reference's rows 1-24 scroll on their own, as the Z-100's do, and
    # ncurses starts the reference's line drawing (enacs).
    (tmp_path / "ref").write_bytes(tput(REFERENCE, "enacs") + tput(REFERENCE, "csr", "0", "23")
                                   + screen.ref)
    z_done, r_done = tmp_path / "z100.done", tmp_path / "ref.done"
    z = terms([RENDER, "--done", str(z_done), str(tmp_path / "z100")])
    r = terms([RENDER, "--raw", "--done", str(r_done), str(tmp_path / "ref")])
    a, b = wait_same(z, r, 25, lambda: z_done.exists() and r_done.exists())
    assert must_show in "\n".join(b[0]), "the reference did not draw:\n" + show(b)
    assert a == b, "z100:\n%s\nreference:\n%s" % (show(a), show(b))


def main_screen():
    s = Screen().cap("clear")
    for row in range(24):
        s.cap("cup", str(row), "0").both(b"%02d the quick brown fox jumps over the lazy dog %02d" % (row, row))
    s.cap("cup", "3", "10").cap("el")
    # ncurses inserts and deletes lines from column 0.
    s.cap("cup", "4", "0").cap("il1").both(b"inserted")
    s.cap("cup", "6", "0").cap("dl1")
    s.cap("cup", "7", "5").cap("dch1").cap("dch1")
    s.cap("cup", "8", "5").cap("smir").both(b"INS").cap("rmir")
    s.cap("cup", "0", "4").cap("ri").both(b"top")
    s.cap("cup", "10", "10").cap("cuu1").both(b"u").cap("cud1").both(b"d")
    s.cap("cuf1").both(b"f").cap("cub1").cap("cub1").both(b"b")
    s.cap("home").both(b"H")
    s.cap("cup", "12", "3").cap("smso").both(b"reverse").cap("rmso").both(b" plain")
    # Every line-drawing character of the z100 entry, by its acsc name.
    ref_chars = dict(acs_pairs(REFERENCE))
    s.cap("cup", "13", "0")
    for name, z100_char in acs_pairs("z100"):
        s.each(tput("z100", "smacs") + z100_char + tput("z100", "rmacs"),
               tput(REFERENCE, "smacs") + ref_chars.get(name, name) + tput(REFERENCE, "rmacs"))
    s.both(b" after")
    # Save and restore: the z100 entry has none; the console's own, as h19's tsl uses.
    # (Not column 4: its '$' before the entry's padding defeats tput's parsing.)
    s.cap("cup", "14", "5").each(b"\x1bj", tput(REFERENCE, "sc"))
    s.cap("cup", "2", "70").both(b"X").each(b"\x1bk", tput(REFERENCE, "rc")).both(b"S")
    s.cap("cup", "23", "0").both(b"\r\nscrolled once\r\nscrolled twice")
    s.cap("cup", "16", "20").cap("ed")
    # h19's status line: the 25th line, which the scrolling leaves alone.
    s.each(tput("h19", "tsl", "10") + b"status line" + tput("h19", "fsl"),
           tput(REFERENCE, "sc") + tput(REFERENCE, "cup", "24", "10") + b"\x1b[1K" + b"status line"
           + tput(REFERENCE, "rc"))
    s.cap("cup", "23", "0").both(b"\nlast\r\n\nEND")
    return s


def test_capabilities_draw_as_tmuxs_own(terms, tmp_path):
    draw_and_compare(terms, tmp_path, main_screen(), "END")


# (what the z100 side sends, what the reference sends): the z100 entry has no
# civis, so the console's own cursor off and on (as h19's tsl and fsl use).
CURSOR_CASES = {
    "cursor off": (b"\x1bx5", ("civis",)),
    "cursor off then on": (b"\x1bx5\x1by5", ("civis", "cnorm")),
    "cvvis and cnorm keep it shown": (None, ("cvvis", "cnorm")),
}


@pytest.mark.parametrize("case", CURSOR_CASES)
def test_cursor_visibility(terms, tmp_path, case):
    z100, caps = CURSOR_CASES[case]
    if z100 is None:
        z100 = b"".join(tput("z100", c) for c in caps)
    s = Screen().cap("cup", "5", "5").both(b"cursor")
    s.each(z100, b"".join(tput(REFERENCE, c) for c in caps))
    draw_and_compare(terms, tmp_path, s, "cursor")


# ---- real programs through the module ----

def _send_key(term, key):
    _tmux(term, "send-keys", "-t", "e2e", key)


def _env_argv(entry, argv):
    return ["env", "TERM=%s" % entry, "LC_ALL=C", "LANG=C", *argv]


def side_dirs(tmp_path):
    """A directory for each side, each holding lines.txt (editors lock their
    files)."""
    dirs = []
    for side in ("z100", "ref"):
        (tmp_path / side).mkdir()
        text_file(tmp_path / side)
        dirs.append(tmp_path / side)
    return dirs


def run_both(terms, argv, tmp_path):
    """argv with TERM=z100 through the module (its pty 24 x 80, in a 25-row
    pane) and straight with tmux's entry in a 24-row pane, each in a
    directory of its own holding lines.txt (editors lock their files)."""
    if not shutil.which(argv[0]):
        pytest.skip("%s is not installed" % argv[0])
    dirs = side_dirs(tmp_path)
    z = terms([RENDER, "--run", *_env_argv("z100", argv)], cwd=dirs[0])
    r = terms(_env_argv(REFERENCE, argv), cwd=dirs[1], rows=24)
    return z, r


def compare_running(z, r, must_show):
    """The text and the cursor: the z100 entry has no colours nor bold, which
    the programs use with tmux's entry."""
    a, b = wait_same(z, r, 24, lambda: must_show in r.text() and must_show in z.text(), styled=False)
    assert must_show in "\n".join(b[0]), "the reference did not draw:\n" + show(b)
    assert a == b, "z100:\n%s\nreference:\n%s" % (show(a), show(b))
    assert z.screen()[24] == "", "the 25th line stays blank"


def keys_both(z, r, *keys):
    for key in keys:
        _send_key(z, key)
        _send_key(r, key)


def text_file(tmp_path):
    path = tmp_path / "lines.txt"
    path.write_text("".join("line %03d of the file, with some words after it\n" % i for i in range(200)))
    return path


VI = "vim.tiny" if shutil.which("vim.tiny") else "vi"

PROGRAMS = [
    # (name, argv, keys sent once it shows `first`, what then shows)
    ("dialog msgbox", ["dialog", "--no-shadow", "--msgbox", "Hello from the host", "10", "40"], "Hello", [], "Hello"),
    ("dialog menu", ["dialog", "--no-shadow", "--menu", "Pick one", "15", "40", "4", "a", "Apple", "b", "Banana",
                     "c", "Cherry", "d", "Date"], "Cherry", ["Down", "Down"], "Cherry"),
    ("less scrolling back", ["less", "lines.txt"], "line 000",
     ["Space", "Space", "Down", "Down", "b", "Up"], "line 0"),
    ("nano", ["nano", "-R", "lines.txt"], "line 000",
     ["Down", "Down", "End", "x", "y", "z", "PageDown"], "line"),
    # Not ending in column 4 (where ESC left "hello"): vi may then send the
    # cursor address's '$' before the entry's padding, which ncurses passes
    # on as text, and whether it does depends on how the keys come in.
    ("vi", [VI, "-u", "NONE", "-N", "lines.txt"], "line 000",
     ["j", "j", "x", "G", "k", "k", "k", "O", "hi there", "Escape"], "hi there"),
]


@pytest.mark.parametrize("name, argv, first, keys, then", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_programs_look_as_with_tmuxs_entry(terms, tmp_path, name, argv, first, keys, then):
    z, r = run_both(terms, argv, tmp_path)
    compare_running(z, r, first)
    if keys:
        keys_both(z, r, *keys)
        compare_running(z, r, then)


def test_top_lays_out_as_with_tmuxs_entry(terms, tmp_path):
    """top's numbers change from run to run: its layout and attributes must not."""
    z, r = run_both(terms, ["top", "-d", "60"], tmp_path)
    end = time.monotonic() + TIMEOUT
    while True:
        a, b = state(z, 24, styled=False), state(r, 24, styled=False)
        za = [row.find("PID") for row in a[0]]
        rb = [row.find("PID") for row in b[0]]
        if max(rb) >= 0 and za == rb or time.monotonic() > end:
            break
        time.sleep(POLL)
    assert za == rb, "z100:\n%s\nreference:\n%s" % (show(a), show(b))
    assert z.screen()[24] == ""
