#!/usr/bin/env python3
"""CONNECT on a real terminal: the program in tmux, its line a pty whose
other end this script plays as the host (or a TCP peer, or a command).
Keys reach the host, the host's bytes and escape sequences reach the
screen, the escape commands work, a host's sequence cut off by the close
leaves the closing text whole, a flooding host holds nothing up, and a
host that hangs up leaves the program responsive and idle."""

import os
import re
import select
import socket
import time

import pytest

from screens import DEFAULT_STATUS, PROMPT, expect_block, expect_prompt_row
from tmuxterm import POLL, TIMEOUT, process_running

ESCAPE = "\x1c"  # the default escape character, Control-backslash
BAUD = "Baud rate is 38400"  # a pty's own speed, which the line keeps
STATUS = DEFAULT_STATUS[:-1] + [BAUD]
HELP = [
    "?  This message",
    "C  Close the connection",
    "S  Status of the connection",
    "B  Send a break",
    "Typing the escape character will send it to the host",
    "",
    "Command>",
]
BACK = "[Back at micro]"
# Far below the wall time of the idle window: a loop that polls without
# blocking takes all of it.
IDLE_SECONDS = 0.6
IDLE_CPU_MAX = 0.1


class Host:
    """The far end of the line: the master of a pty whose slave the program
    opens, or an accepted TCP connection. Reads and writes raw bytes."""

    def __init__(self, fd, keep=()):
        self.fd = fd
        self.keep = list(keep)  # other descriptors closed with this end
        self.got = b""

    @classmethod
    def pty(cls):
        master, slave = os.openpty()
        host = cls(master, [slave])
        host.line = os.ttyname(slave)
        return host

    def write(self, data):
        os.write(self.fd, data)

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:
            return False
        self.got += chunk
        return bool(chunk)

    def expect(self, data, timeout=None):
        """The line carries exactly `data` from the program, and no more."""
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while len(self.got) < len(data) and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        while self._read(0.1):  # anything beyond it
            pass
        got, self.got = self.got, b""
        assert got == data, "the host received %r, wanted %r" % (got, data)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for fd in [self.fd] + self.keep:
            try:
                os.close(fd)
            except OSError:
                pass
        self.keep = []
        self.fd = -1


@pytest.fixture
def host():
    """The far end of a pty that is the program's line (host.line)."""
    with Host.pty() as h:
        yield h


def connect(term):
    """CONNECT from the prompt; the row under the banner, where the host's
    text begins."""
    def banner(text):
        rows = text.split("\n")
        typed = [i for i, r in enumerate(rows) if r == PROMPT + "connect"]
        # The last CONNECT typed, not yet closed, with its banner below it.
        below = rows[typed[-1] + 2:typed[-1] + 4] if typed else []
        return (len(below) == 2 and BACK not in rows[typed[-1]:]
                and below[0] == "[Connecting to host, type Control-\\ C to return to PC"
                and re.fullmatch(r"Baud rate is \d+\]", below[1]))
    term.send("connect\r")
    rows = term.wait_until(banner, "the banner").split("\n")
    return max(i for i, r in enumerate(rows) if r == PROMPT + "connect") + 6


def wait_row(term, row, text):
    term.wait_until(lambda _: term.screen()[row] == text, "row %d to be %r" % (row, text))


def wait_rows(term, block, what):
    """Waits until the screen's rows hold `block` in order; its first row."""
    def holds(text):
        rows = text.split("\n")
        return any(rows[i:i + len(block)] == block for i in range(len(rows)))
    return expect_block(term.wait_until(holds, what).split("\n"), block, what)


def file_content(path, test, what, timeout=None):
    """Waits until the file's bytes pass `test`; returns them."""
    end = time.monotonic() + (timeout or TIMEOUT)
    while True:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:  # not written yet
            data = b""
        if test(data):
            return data
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for %s; the file holds %r" % (what, data[-300:]))
        time.sleep(POLL)


def close_connection(term):
    """Escape, C: the closing text on a row of its own, then the prompt."""
    term.send(ESCAPE + "c")
    expect_prompt_row(term, "")
    rows = term.screen()
    row = term.cursor()[1]
    assert rows[row - 2:row] == [BACK, ""], "before the prompt: %r" % rows[:row]
    return rows[row - 3]  # what the host left on the last row


def program_pid(term, program):
    """The program's process: the pane's own, or a child of it."""
    want = os.path.realpath(program)
    pane = term.pane_pid()
    for pid in [pane] + [int(p) for p in os.listdir("/proc") if p.isdigit()]:
        try:
            with open("/proc/%d/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.path.realpath("/proc/%d/exe" % pid)
        except OSError:
            continue
        if exe == want and (pid == pane or ppid == pane):
            return pid
    raise AssertionError("no process of %s in the pane" % program)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def expect_idle(pid, what):
    before = cpu_seconds(pid)
    time.sleep(IDLE_SECONDS)
    used = cpu_seconds(pid) - before
    assert used < IDLE_CPU_MAX, "%s: %.2f s of processor in %.1f s idle" % (what, used, IDLE_SECONDS)


def with_even_parity(b):
    return b | 0x80 if bin(b).count("1") % 2 else b


def test_banner_then_keys_to_the_host_and_its_bytes_to_the_screen(quodle, host):
    t = quodle("--line", host.line, env={"LC_ALL": "C"})
    row = connect(t)
    rows = t.screen()
    assert rows[row - 6:row] == [
        PROMPT + "connect", "",
        "[Connecting to host, type Control-\\ C to return to PC",
        BAUD + "]", "", ""], rows[row - 6:row]
    # Every key but NUL and the escape character goes out as typed (DEL, the
    # backarrow, as BACKARROW DELETE says); without local echo nothing is shown.
    keys = bytes(b for b in range(1, 0x80) if b != 0x1C)
    t.send(keys)
    host.expect(keys)
    assert t.cursor() == (0, row), t.cursor()
    # The host's bytes, bit 7 cleared and the fillers dropped.
    host.write(b"Welcome\r\n\xcc\xef\xe7\xe9\xee\x00\x7f\x11\x93: ")
    wait_row(t, row + 1, "Login:")
    assert t.screen()[row] == "Welcome"
    assert t.cursor() == (7, row + 1), t.cursor()
    assert close_connection(t) == "Login:"
    # Parity set at the prompt applies to the keys sent.
    t.send("set parity even\r")
    expect_prompt_row(t, "")
    connect(t)
    t.send("abc\r")
    host.expect(bytes(with_even_parity(b) for b in b"abc\r"))
    close_connection(t)


# A UTF-8 user without --8bit is told once, on a line of its own, how to
# keep the bytes whose bit 7 is cleared.
def test_a_utf8_user_is_told_once_how_to_keep_8_bit_bytes(quodle, host):
    hint = "[Bit 7 of the host's bytes is cleared: to keep them, start with --8bit and SET PARITY NONE]"
    t = quodle("--line", host.line, env={"LC_ALL": "", "LC_CTYPE": "", "LANG": "C.UTF-8"})
    row = connect(t)
    host.write(b"plain ")
    t.wait_for("plain")
    host.write("caf\u00e9\r\n\u00e9\r\n".encode("utf-8"))
    t.wait_for("C)\n")
    rows = t.screen()
    assert rows[row:row + 5] == ["plain caf", hint[:80], hint[80:], "C)", "C)"], rows
    close_connection(t)


def test_8bit_shows_the_hosts_utf8_text_and_parity_still_clears_bit_7(quodle, host):
    text = "caf\u00e9 \u2713".encode("utf-8")  # café ✓, its ✓ holding 0x93 (XOFF with bit 7)
    t = quodle("--line", host.line, "--8bit")
    row = connect(t)
    # Split inside both sequences: they still come out whole.
    for piece in (text[:4], text[4:7], text[7:]):
        host.write(piece)
    host.write(b"\r\n")
    wait_row(t, row, "caf\u00e9 \u2713")
    close_connection(t)
    # With parity set, bit 7 is the parity bit: cleared, as without --8bit.
    t.send("set parity even\r")
    expect_prompt_row(t, "")
    row = connect(t)
    host.write(text + b"\r\n")
    wait_row(t, row, "cafC) b")
    close_connection(t)


def test_host_ansi_sequences_reach_the_terminal_unchanged(quodle, host, tmp_path):
    shown = str(tmp_path / "shown")
    t = quodle("--line", host.line)
    t.record_output(shown)
    row = connect(t)
    sent = b"\x1b[31mred\x1b[0m plain\x1b[12;20Hhere\x1b[K"
    host.write(sent)
    t.wait_for("here")
    file_content(shown, lambda b: sent in b, "the host's bytes at the terminal")
    styled = t.styled_screen()[row]
    assert re.fullmatch(r"\x1b\[31mred\x1b\[(0|39)?m plain(\x1b\[0?m)?", styled), repr(styled)
    assert t.screen()[11] == " " * 19 + "here", t.screen()[11]
    assert t.cursor() == (23, 11), t.cursor()
    close_connection(t)


def at(row, column):
    """The Z-100's cursor address, 0-based."""
    return b"\x1bY" + bytes([32 + row, 32 + column])


def connect_z100(term):
    """CONNECT from the prompt in Z-100 mode: the screen starts cleared, the
    banner at its top; the row under the banner."""
    term.send("connect\r")
    rows = term.wait_until(
        lambda s: s.split("\n")[2:4] == ["[Connecting to host, type Control-\\ C to return to PC",
                                         STATUS[-1] + "]"] or
        re.match(r"\n\n\[Connecting.*\nBaud rate is \d+\]\n", s) is not None,
        "the banner at the top of a cleared screen").split("\n")
    return [i for i, r in enumerate(rows) if r.startswith("Baud rate is")][0] + 3


def test_host_z100_sequences_act_on_the_screen(quodle, host):
    t = quodle("--line", host.line, "--z100")
    connect_z100(t)
    host.write(b"\x1bH\x1bJ")  # home, erase to the end of the screen
    t.wait_until(lambda s: s.strip() == "", "an empty screen")
    assert t.cursor() == (0, 0), t.cursor()
    host.write(b"0123456789\r\nabcdefghij\r\nKLMNOPQRST" + at(1, 5) + b"\x1bK" +
               at(2, 8) + b"*" + at(20, 30) + b"@")
    want = ["0123456789", "abcde", "KLMNOPQR*T"] + [""] * 17 + [" " * 30 + "@"]
    want += [""] * (25 - len(want))
    t.wait_until(lambda _: t.screen() == want, "the sequences' screen %r" % want)
    assert t.cursor() == (31, 20), t.cursor()
    host.write(at(1, 3) + b"\x1bJ\x1bHZ")
    want = ["Z123456789", "abc"] + [""] * 23
    t.wait_until(lambda _: t.screen() == want, "the screen %r" % want)
    assert t.cursor() == (1, 0), t.cursor()
    # The console answers a cursor report (ESC n) on the line.
    host.write(at(5, 7) + b"\x1bn")
    host.expect(at(5, 7))


# Without --z100 the host's bytes reach the terminal as they are: the Z-100's
# ESC H (an ANSI terminal's tab stop), ESC J, ESC K, ESC Y included.
def test_pass_through_leaves_every_byte_as_the_host_sent_it(quodle, host, tmp_path):
    shown = str(tmp_path / "shown")
    t = quodle("--line", host.line)
    row = connect(t)
    t.record_output(shown)
    sent = b"\x1bH\x1bJ\x1bK\x1bY#5mark"
    host.write(sent)
    t.wait_for("mark")
    file_content(shown, lambda b: sent in b, "the host's bytes at the terminal")
    close_connection(t)


# A host that sets its terminal's tab stops (tabs 4, as a terminal reset
# does) leaves them set: after the program, a TAB moves 4 columns.
def test_tab_stops_the_host_sets_stay_after_the_program(quodle, tmp_path):
    script = tmp_path / "run.sh"
    script.write_text('"$@"\nprintf "a\\tb\\tc|\\n"\nexec sleep 60\n')
    command = "tabs 4; printf 'tabs set\\r\\n'; exec cat >/dev/null"
    t = quodle("--line", "exec:" + command, wrap=["sh", str(script)])
    connect(t)
    t.wait_for("tabs set")
    close_connection(t)
    t.send("exit\r")
    t.wait_for("c|")
    assert "a   b   c|" in t.screen(), t.text()


# A host's unfinished sequence before the escape commands S and ? leaves
# their text whole.
@pytest.mark.parametrize("tail", [b"\x1b", b"\x1bY", b"\x1b[3"], ids=repr)
def test_a_half_sequence_before_status_and_help_leaves_their_text_whole(quodle, host, tail):
    t = quodle("--line", host.line)
    connect(t)
    host.write(b"half" + tail)
    t.wait_for("half")
    t.send(ESCAPE + "s")
    wait_rows(t, STATUS, "the status lines whole")
    host.write(b"more" + tail)
    t.wait_for("more")
    t.send(ESCAPE + "?")
    wait_rows(t, HELP, "the help whole")
    t.send("C")


def test_escape_commands_help_status_escape_itself_and_close(quodle, host):
    t = quodle("--line", host.line)
    connect(t)
    host.write(b"login: ")
    t.wait_for("login:")
    t.send(ESCAPE + "?")
    at = wait_rows(t, ["login:"] + HELP, "the help after the host's text")
    assert t.cursor() == (len("Command>"), at + len(HELP)), t.cursor()
    t.send("S")  # a command too, after the help
    wait_rows(t, ["Command>"] + STATUS + [""], "the status after the help")
    assert t.cursor()[0] == 0
    # The escape character twice sends one, and shows nothing; an
    # unknown command sends nothing. The port is read again after.
    before = t.screen(), t.cursor()
    t.send(ESCAPE + ESCAPE + ESCAPE + "x" + "k")
    host.expect(ESCAPE.encode() + b"k")
    assert (t.screen(), t.cursor()) == before, "the screen changed:\n%s" % t.text()
    host.write(b"$ ")
    t.wait_until(lambda _: t.row_of_cursor() == "$", "the host's $ prompt")
    assert close_connection(t) == "$"
    t.send("status\r")  # the prompt works again
    wait_rows(t, [PROMPT + "status"] + STATUS, "STATUS after CONNECT")
    expect_prompt_row(t, "")


# The next CONNECT shows the host's text whole too: nothing of the cut-off
# sequence is left over. (ESC Y is a whole sequence to an ANSI terminal, so
# the '#' after it is text.)
@pytest.mark.parametrize("tail,shown", [(b"\x1b", ""), (b"\x1bY", ""), (b"\x1bY#", "#"), (b"\x1b[3", "")],
                         ids=repr)
def test_a_host_sequence_cut_off_by_the_close_leaves_the_closing_text_whole(quodle, host, tail, shown):
    t = quodle("--line", host.line)
    for text, end, after in (("cut", tail, shown), ("next", b"", "")):
        row = connect(t)
        host.write(text.encode() + end)
        wait_row(t, row, text + after)
        assert close_connection(t) == text + after, "after %r:\n%s" % (tail, t.text())


def test_keys_and_the_escape_command_get_through_a_flooding_host(quodle, tmp_path):
    typed = tmp_path / "typed"
    # The command floods the line and keeps what it is sent.
    command = "stty -echo -icanon; yes 'flooding the screen' & exec cat > %s" % typed
    t = quodle("--line", "exec:" + command, "--8bit")  # UTF-8 text and boxes whole
    t.send("connect\r")  # the flood may scroll the banner away at once
    t.wait_for("flooding the screen")
    t.send("keys in the flood")
    file_content(typed, lambda b: b == b"keys in the flood", "the keys at the host")
    close_connection(t)
    t.send("exit\r")
    assert t.wait_exit() == 0


# Each line: what --line is given, the status's speed, and the host once the
# program has started (None for a command). What it opens joins `opened`.
def pty_line(opened):
    host = Host.pty()
    opened.append(host)
    return host.line, BAUD, lambda: host


def tcp_line(opened):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    opened.append(server)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(TIMEOUT)

    def accept():  # the program connected when it started
        try:
            host = Host(server.accept()[0].detach())
        finally:
            server.close()
        opened.append(host)
        return host

    return "tcp:127.0.0.1:%d" % server.getsockname()[1], "Baud rate is 9600", accept


def exec_line(opened):
    # The command is the host: it waits for a key (its pty is raw), says
    # goodbye and ends.
    command = "printf 'host up\\r\\n'; head -c 1 >/dev/null; printf 'host gone\\r\\n'"
    return "exec:" + command, "Baud rate is 9600", lambda: None


@pytest.mark.parametrize("make_line", [pty_line, tcp_line, exec_line], ids=lambda f: f.__name__)
def test_a_host_that_hangs_up_leaves_connect_responsive_and_idle(quodle, program, opened, tmp_path,
                                                                make_line):
    line, baud, open_host = make_line(opened)
    script = tmp_path / "run.sh"
    script.write_text('stty -g > "%s/before"\n"$@"\necho "status=$?"\nstty -g > "%s/after"\n'
                      'echo END\nexec sleep 60\n' % (tmp_path, tmp_path))
    t = quodle("--line", line, wrap=["sh", str(script)])
    host = open_host()
    pid = program_pid(t, program)
    connect(t)
    if host:
        host.write(b"host up\r\n")
    t.wait_for("host up")
    if make_line is pty_line:
        expect_idle(pid, "CONNECT with the host up")
    if host:
        host.close()
    else:
        t.send("q\r")
        t.wait_for("host gone")
    expect_idle(pid, "CONNECT after the hang-up")
    t.send("keys to nowhere")
    t.send(ESCAPE + "s")
    wait_rows(t, STATUS[:-1] + [baud], "the status after the hang-up")
    close_connection(t)
    assert process_running(pid), "the program ended"
    t.send("exit\r")
    t.wait_for("END")
    assert "status=0" in t.text(), t.text()
    before = (tmp_path / "before").read_text()
    after = (tmp_path / "after").read_text()
    assert before == after, "terminal mode %s, after %s" % (before, after)


# The host's pty (exec:, the bundled host) has the pane's size and follows
# the window when it is resized; in Z-100 mode it is the Z-100's 24 x 80.
@pytest.mark.parametrize("mode,first,resized", [((), "25 80", "30 100"), (("--z100",), "24 80", "24 80")],
                         ids=["pass-through", "z100"])
def test_the_hosts_pty_size(quodle, mode, first, resized):
    command = "while read l; do printf 'size %s\\r\\n' \"$(stty size)\"; done"
    t = quodle("--line", "exec:" + command, *mode)
    if mode:
        connect_z100(t)
    else:
        connect(t)
    t.send("\n")
    t.wait_for("size " + first)
    t.resize(100, 30)
    end = time.monotonic() + TIMEOUT
    while "size " + resized not in t.text().split("size " + first, 1)[-1]:
        assert time.monotonic() < end, "no new size; screen:\n%s" % t.text()
        t.send("\n")  # the size comes through once the program has passed it on
        time.sleep(POLL)
    close_connection(t)


# What the host receives for each key: the arrows and function keys as the
# pane's terminal sends them, or in Z-100 mode as the Z-100 does; the
# backarrow key (the terminal's erase character, DEL here) as BACKARROW
# says; Ctrl-H as BS.
KEY_TABLE = [
    # keys, BACKARROW, pass-through, Z-100
    (["Up"], "delete", b"\x1b[A", b"\x1bA"),
    (["Left"], "delete", b"\x1b[D", b"\x1bD"),
    (["F1"], "delete", b"\x1bOP", b"\x1bS"),
    (["Home"], "delete", b"\x1b[1~", b"\x1bH"),
    (["BSpace"], "delete", b"\x7f", b"\x7f"),
    (["BSpace"], "backspace", b"\x08", b"\x08"),
    (["C-h"], "delete", b"\x08", b"\x08"),
    (["C-h"], "backspace", b"\x08", b"\x08"),
    (["a"], "delete", b"a", b"a"),
]


@pytest.mark.parametrize("z100", [False, True], ids=["pass-through", "z100"])
def test_keys_as_the_host_receives_them(quodle, host, z100):
    t = quodle("--line", host.line, *(["--z100"] if z100 else []))
    setting = None
    for keys, backarrow, plain, mapped in KEY_TABLE:
        if backarrow != setting:
            if setting is not None:
                close_connection(t)
            t.send("set backarrow %s\r" % backarrow)
            expect_prompt_row(t, "")
            setting = backarrow
            if z100:
                connect_z100(t)
            else:
                connect(t)
        t.keys(*keys)
        try:
            host.expect(mapped if z100 else plain)
        except AssertionError as e:
            raise AssertionError("%s with BACKARROW %s: %s" % (keys, backarrow, e))
    close_connection(t)


# A terminal whose erase character is BS: that is its backarrow key, and
# sends DEL under BACKARROW DELETE.
def test_a_terminal_whose_erase_is_bs(quodle, host, tmp_path):
    script = tmp_path / "run.sh"
    script.write_text('stty erase "^H"\nexec "$@"\n')
    t = quodle("--line", host.line, wrap=["sh", str(script)])
    connect(t)
    t.keys("C-h")
    host.expect(b"\x7f")
    t.keys("BSpace")
    host.expect(b"\x7f")
    close_connection(t)


# A full-screen program on a host told the terminal's own TERM shows through
# pass-through as it shows run directly in a pane of the same size.
@pytest.mark.parametrize("tool", [
    "less -+F -+X {file}",
    "dialog --title Quodle --yesno 'Pass the bytes through?' 8 40",
], ids=["less", "dialog"])
def test_a_full_screen_program_looks_as_it_does_directly(quodle, terms, tmp_path, tool):
    shown = tmp_path / "shown.txt"
    shown.write_text("".join("line %d of the file\n" % i for i in range(1, 60)))
    command = tool.format(file=shown)
    direct = terms(["sh", "-c", command])
    want = direct.settle(quiet=0.5)
    assert want.strip(), "the program showed nothing"
    t = quodle("--line", "exec:" + command, "--8bit")  # UTF-8 text and boxes whole
    t.send("connect\r")  # the program draws over the banner at once
    t.wait_until(lambda s: s == want, "the same screen as the program run directly:\n%s" % want)
