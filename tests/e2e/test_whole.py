"""The whole program end to end: quodle86 in an 80 x 25 tmux pane (a private
socket) against the real quodle-host, over the three kinds of line:

- exec: quodle86 runs the host itself (`--line exec:quodle-host ...`);
- pty:  each program on a pty of its own, the test copying bytes between
        the two masters (a pty pair with a relay in the middle);
- tcp:  the host listens on 127.0.0.1 (`--listen`), quodle86 connects
        through the test's relay (`--line tcp:127.0.0.1:PORT`).

The relay notes every packet it passes, so that the screen's counts can be
held against what really went over the line, and can lose one chosen packet
for the host's timer to recover. Screens are read with capture-pane, files
compared byte for byte. Every wait is bounded (WAIT seconds) and ends as
soon as its condition holds.

Run with:
  QUODLE86=build/quodle86 QUODLE_HOST=build/quodle-host \\
      python3 -m pytest -q tests/e2e/test_whole.py
"""

import os
import random
import re
import select
import shlex
import signal
import socket
import subprocess
import threading
import time
import tty

import pytest

from tmuxterm import Term

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.abspath(os.environ.get("QUODLE86", os.path.join(HERE, "../../build/quodle86")))
HOST = os.path.abspath(os.environ.get("QUODLE_HOST", os.path.join(HERE, "../../build/quodle-host")))

WAIT = 30.0  # seconds: far beyond what an idle machine needs
PROMPT = "Quodle-86>"
HOST_PROMPT = "Quodle-Host> "
ESCAPE = "\x1c"  # the default escape character, Control-\
SOH, CR = 0x01, 0x0D
LINES = ["exec", "pty", "tcp"]
FINAL_WORDS = ("Completed", "Interrupted", "Failed")

TEXT = b"The quick brown fox jumps over the lazy dog.\r\n" * 40
EVERY_BYTE = bytes(range(256)) * 8 + random.Random(86).randbytes(3000) + b"end"


def wait_until(test, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.05)


# ---- processes ---------------------------------------------------------------

def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def _state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def alive(pid):
    """Whether pid runs (an ended, unreaped process does not)."""
    return _state(pid) not in (None, "Z", "X")


def hosts_serving(directory):
    """The pids of the quodle-host processes serving `directory` (its path
    is unique to the test, so nobody else's hosts are counted)."""
    found = []
    want = os.fsencode(directory)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        argv = _cmdline(int(entry))
        if argv and os.path.basename(argv[0]) == b"quodle-host" and want in argv and alive(int(entry)):
            found.append(int(entry))
    return found


# ---- the relay ---------------------------------------------------------------

class Direction:
    """One way through the relay: passes bytes on, keeps the packets seen
    (type, number) and loses the n-th packet of one type when told to."""

    def __init__(self, drop=None):
        self.drop = drop  # (type letter, n from 1) or None
        self.packets = []
        self.dropped = []
        self.loose = bytearray()  # every byte outside packets, in order
        self._packet = None

    def feed(self, data):
        out = bytearray()
        for b in data:
            if b == SOH:
                self._packet = bytearray([b])  # a packet starts (noise before it is passed on)
            elif self._packet is not None:
                self._packet.append(b)
                if b == CR:
                    out += self._finish(bytes(self._packet))
                    self._packet = None
            else:
                self.loose.append(b)
                out.append(b)
        return bytes(out)

    def _finish(self, packet):
        if len(packet) < 5:
            return packet
        kind, number = chr(packet[3]), packet[2] - 32
        self.packets.append((kind, number))
        if self.drop and self.drop[0] == kind and not self.dropped:
            if sum(1 for k, _ in self.packets if k == kind) == self.drop[1]:
                self.dropped.append((kind, number))
                return b""
        return packet

    def kinds(self):
        return "".join(k for k, _ in self.packets)


class Relay:
    """Copies bytes between the program's end and the host's end of the
    line, both ways, until either end closes or close() is called."""

    def __init__(self, program_fd, host_fd, up=None, down=None, on_end=None):
        self.fds = (program_fd, host_fd)
        self._on_end = on_end
        self.up = Direction(up)      # program to host
        self.down = Direction(down)  # host to program
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self._copy()
        if self._on_end:
            self._on_end()

    def _copy(self):
        program_fd, host_fd = self.fds
        ways = {program_fd: (host_fd, self.up), host_fd: (program_fd, self.down)}
        while True:
            ready, _, _ = select.select([program_fd, host_fd, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    return
                to, way = ways[fd]
                out = way.feed(data)
                try:
                    while out:
                        out = out[os.write(to, out):]
                except OSError:
                    return

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(WAIT)
        os.close(self._stop_r)
        os.close(self._stop_w)


# ---- the line between the two programs ----------------------------------------

class Line:
    """quodle-host serving host_dir, and the options that make quodle86's
    line reach it, for one kind of line."""

    def __init__(self, kind, tmp_path, host_args, up=None, down=None):
        self.kind = kind
        self.host_dir = str(tmp_path / "host")
        self.disk = str(tmp_path / "disk")
        os.makedirs(self.host_dir, exist_ok=True)
        os.makedirs(self.disk, exist_ok=True)
        self.relay = None
        self.host = None  # the host's Popen when the test starts it
        self._fds = []
        self._listener = None
        host = [HOST, "--dir", self.host_dir, *host_args]
        log = open(str(tmp_path / "host.err"), "wb")
        if kind == "exec":
            assert up is None and down is None, "no relay on an exec line"
            self.options = ["--line", "exec:" + shlex.join(host)]
        elif kind == "pty":
            program_master, program_slave = os.openpty()
            host_master, host_slave = os.openpty()
            # The slaves stay open here too, so that a master never reads EIO
            # before its program has opened the device; and they are raw from
            # the start, as a serial line is: no echo of what arrives early.
            self._fds = [program_master, program_slave, host_master, host_slave]
            for fd in (program_slave, host_slave):
                tty.setraw(fd)
            self.host = subprocess.Popen(host + ["--line", os.ttyname(host_slave)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log, start_new_session=True)
            self.relay = Relay(program_master, host_master, up, down)
            self.options = ["--line", os.ttyname(program_slave)]
        else:
            self.host = subprocess.Popen(host + ["--listen", "127.0.0.1:0"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, start_new_session=True)
            self._host_port = self._listening_port()
            self._listener = socket.socket()
            self._listener.bind(("127.0.0.1", 0))
            self._listener.listen(1)
            self._up, self._down = up, down
            self.options = ["--line", "tcp:127.0.0.1:%d" % self._listener.getsockname()[1]]
        log.close()

    def _listening_port(self):
        said = b""
        end = time.monotonic() + WAIT
        while b"\n" not in said and time.monotonic() < end:
            ready, _, _ = select.select([self.host.stderr], [], [], end - time.monotonic())
            if ready:
                chunk = os.read(self.host.stderr.fileno(), 4096)
                if not chunk:
                    break
                said += chunk
        found = re.search(rb"listening on 127\.0\.0\.1 port (\d+)", said)
        assert found, "quodle-host --listen said %r" % said
        return int(found.group(1))

    def program_started(self):
        """For tcp: takes the program's connection and joins it to the host's."""
        if self.kind != "tcp":
            return
        self._listener.settimeout(WAIT)
        program, _ = self._listener.accept()
        host = socket.create_connection(("127.0.0.1", self._host_port), timeout=WAIT)
        self._fds = [program, host]

        def hang_up():  # one end closed: so does the other, as through a TCP proxy
            for end in (program, host):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        self.relay = Relay(program.fileno(), host.fileno(), self._up, self._down, hang_up)

    def host_pids(self):
        return hosts_serving(self.host_dir)

    def started_host(self):
        """The host's pids, once it runs (a program's prompt can come
        before the host it starts has begun)."""
        return wait_until(self.host_pids, "quodle-host serving " + self.host_dir)

    def close(self):
        if self.relay:
            self.relay.close()
        for fd in self._fds:
            try:
                fd.close() if isinstance(fd, socket.socket) else os.close(fd)
            except OSError:
                pass
        if self._listener:
            self._listener.close()
        if self.host:
            if self.host.poll() is None:
                self.host.kill()
            self.host.wait(WAIT)
            if self.host.stderr:
                self.host.stderr.close()
        for pid in self.host_pids():  # an exec host that outlived the program
            os.kill(pid, signal.SIGKILL)


@pytest.fixture
def whole(tmp_path):
    """whole(kind, *host_args, up=None, down=None): quodle86 in a terminal
    at its first prompt, its line reaching quodle-host by `kind`; (term,
    line). The host's timer waits 60 s unless host_args say otherwise, so
    that a busy machine never makes it send again. `up` and `down` lose
    one packet (type, n) on the way to the host or back. ended(tmp_path)
    then waits for the program's end."""
    opened = []

    def start(kind, *host_args, up=None, down=None):
        line = Line(kind, tmp_path, host_args or ("--timeout", "60"), up, down)
        opened.append(line)
        term = Term(noting_the_end(tmp_path, [PROGRAM, *line.options]), cwd=line.disk)
        opened.append(term)
        line.program_started()
        term.wait_for(PROMPT, WAIT)
        return term, line

    yield start
    for thing in reversed(opened):
        thing.close()


# ---- the screens ---------------------------------------------------------------

def transfer_ended(term):
    """Waits for the end of a transfer and the prompt after it; the fields
    of the transfer screen."""
    def ended():
        rows = term.screen()
        return rows[3][52:65].strip().startswith(FINAL_WORDS) and \
            any(r.startswith(PROMPT) for r in rows[7:])
    term.wait_until(lambda s: ended(), "the end of the transfer and the prompt", WAIT)
    rows = term.screen()
    packets = re.match(r"Number of packets: +(\d+)", rows[3])
    retries = re.match(r"Number of retries: +(\d+)", rows[4])
    assert packets and retries and rows[5].startswith("File name"), "\n".join(rows)
    return {"packets": int(packets.group(1)), "retries": int(retries.group(1)),
            "status": rows[3][52:],  # its blanks cover the longer words
            "notice": rows[4][52:].strip(),
            "name": rows[5][12:].strip(), "error": rows[6].strip(), "screen": "\n".join(rows)}


def type_command(term, command):
    """Types a command at the prompt and, once it shows, RETURN: so that
    nothing on the screen before it can be taken for its outcome."""
    term.send(command)
    term.wait_until(lambda s: term.row_of_cursor() == PROMPT + command, "%r typed" % command, WAIT)
    term.send("\r")


def run(term, command):
    type_command(term, command)
    return transfer_ended(term)


def send_packets(*files):
    """The packets a SEND of these files takes: S, then F, the D packets
    and Z for each, then B (94-character packets, as the host asks for)."""
    count = 2
    for data in files:
        count += 2
        budget = 0
        for b in data.rstrip(b"\x1a"):
            units = 2 if (b & 0x7F) < 0x20 or (b & 0x7F) in (0x7F, ord("#")) else 1
            if budget <= 0:  # a new D packet: 89 characters, a pair may end one over
                count += 1
                budget = 89
            budget -= units
    return count


def command_done(term, command):
    """Types a command at the prompt and waits for the prompt after it; the
    rows (blank ones left out) that the command wrote in between."""
    type_command(term, command)

    def written():
        rows = [r for r in term.screen() if r]
        typed = [i for i, r in enumerate(rows) if r == PROMPT + command]
        if typed and typed[-1] < len(rows) - 1 and rows[-1] == PROMPT:
            return rows[typed[-1] + 1:-1]
        return None

    term.wait_until(lambda s: written() is not None, "the prompt after %s" % command.upper(), WAIT)
    return written()


def rows_after(term, typed):
    """The screen's rows below the last one that ends with `typed`; None
    while no row does (the echo may not be on the screen yet)."""
    rows = term.screen()
    ends = [i for i, r in enumerate(rows) if r.endswith(typed)]
    return rows[ends[-1] + 1:] if ends else None


def connect(term):
    type_command(term, "connect")
    term.wait_until(lambda s: any(r.startswith("Baud rate is") for r in rows_after(term, PROMPT + "connect") or []),
                    "CONNECT's banner", WAIT)


def back_at_micro(term):
    term.send(ESCAPE + "c")
    term.wait_until(lambda s: "[Back at micro]" in s and s.rstrip().endswith(PROMPT),
                    "[Back at micro] and the prompt", WAIT)


def host_prompt_answers(term):
    """Through CONNECT: the host is at its prompt and takes a command."""
    connect(term)
    term.send("dir\r")

    def listed():
        # The closing line names the directory, and a long one wraps.
        rows = [r for r in rows_after(term, HOST_PROMPT + "dir") or [] if r]
        return (len(rows) > 1 and rows[-1] == HOST_PROMPT.strip()
                and re.search(r"\d+ files? in ", "".join(rows[:-1])) is not None)

    term.wait_until(lambda s: listed(), "the host's DIR and its prompt", WAIT)
    back_at_micro(term)


def arrived(command, data):
    """What a file of `data` is once SEND or RECEIVE has copied it: the
    host keeps the bytes sent, the program ends a file with one ^Z."""
    return data + b"\x1a" if command.startswith("receive") else data


def put(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def content(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


# ---- SEND ------------------------------------------------------------------------

@pytest.mark.parametrize("kind", LINES)
def test_send_a_text_file_a_binary_file_and_a_group(whole, kind):
    term, line = whole(kind)
    put(line.disk, "story.txt", TEXT)
    put(line.disk, "every.bin", EVERY_BYTE)
    for name, data in (("story.txt", TEXT), ("every.bin", EVERY_BYTE)):
        seen = len(line.relay.up.packets) if line.relay else 0
        shown = run(term, "send " + name)
        assert shown["status"] == "Completed", shown["screen"]
        assert shown["name"] == name.upper()
        assert (shown["packets"], shown["retries"]) == (send_packets(data), 0), shown["screen"]
        assert content(line.host_dir, name.upper()) == data
        if line.relay:  # each packet went once: nothing the host said earlier was taken for a reply
            assert len(line.relay.up.packets) - seen == shown["packets"], line.relay.up.kinds()

    group = {"one.doc": b"first\r\n", "three.doc": b"#" * 500, "two.doc": b""}
    for name, data in group.items():
        put(line.disk, name, data)
    shown = run(term, "send *.doc")
    assert shown["status"] == "Completed", shown["screen"]
    assert shown["packets"] == send_packets(*group.values()), shown["screen"]
    assert shown["name"] == "TWO.DOC"  # the last one sent
    for name, data in group.items():
        assert content(line.host_dir, name.upper()) == data, name
    assert sorted(os.listdir(line.host_dir)) == ["EVERY.BIN", "ONE.DOC", "STORY.TXT", "THREE.DOC", "TWO.DOC"]
    if line.relay:
        # In name order: ONE.DOC, THREE.DOC, then the empty TWO.DOC.
        assert re.fullmatch("SFD+ZB" * 2 + "SFD+ZFD+ZFZB", line.relay.up.kinds()), line.relay.up.kinds()


# ---- RECEIVE ---------------------------------------------------------------------

@pytest.mark.parametrize("kind", LINES)
def test_receive_by_name_by_wildcard_and_a_collision(whole, kind):
    term, line = whole(kind)
    put(line.host_dir, "every.bin", EVERY_BYTE)
    put(line.host_dir, "A.TXT", TEXT)
    put(line.host_dir, "bee.txt", b"bee\r\n")
    put(line.host_dir, "C.TXT", b"")
    put(line.host_dir, "other.doc", b"not asked for")
    put(line.disk, "BEE.TXT", b"mine")  # an earlier file of the name

    shown = run(term, "receive every.bin")
    assert shown["status"] == "Completed", shown["screen"]
    assert shown["name"] == "EVERY.BIN"
    assert shown["retries"] == 0
    assert content(line.disk, "EVERY.BIN") == EVERY_BYTE + b"\x1a"
    if line.relay:
        down = line.relay.down.kinds()
        assert re.fullmatch("SFD+ZB", down), down
        assert shown["packets"] == len(down) - 1  # all but the B
        assert line.relay.up.kinds()[0] == "R" and len(line.relay.up.packets) == len(down) + 1

    shown = run(term, "receive nothing.*")  # no such file: the host's E packet
    assert shown["status"] == "Failed", shown["screen"]
    assert shown["name"] == "nothing.*"
    assert "No such file" in shown["error"], shown["screen"]

    shown = run(term, "receive *.txt")
    assert shown["status"] == "Completed", shown["screen"]
    assert shown["error"] == "Renaming file to BE&     TXT", shown["screen"]
    assert content(line.disk, "A.TXT") == TEXT + b"\x1a"
    assert content(line.disk, "BEE.TXT") == b"mine"
    assert content(line.disk, "BE&.TXT") == b"bee\r\n\x1a"
    assert content(line.disk, "C.TXT") == b"\x1a"
    assert sorted(os.listdir(line.disk)) == ["A.TXT", "BE&.TXT", "BEE.TXT", "C.TXT", "EVERY.BIN"]


def test_receive_of_a_group_with_a_file_the_host_cannot_open(whole):
    term, line = whole("pty")
    put(line.host_dir, "A1.TXT", b"first")
    with open(os.path.join(line.host_dir, "B2.TXT"), "wb") as f:
        f.truncate(4 << 30)  # sparse; its size does not fit 32 bits
    put(line.host_dir, "C3.TXT", b"third")
    shown = run(term, "receive *.txt")
    assert shown["status"] == "Completed", shown["screen"]
    assert shown["name"] == "C3.TXT"
    assert sorted(os.listdir(line.disk)) == ["A1.TXT", "C3.TXT"]
    assert content(line.disk, "C3.TXT") == b"third\x1a"


@pytest.mark.parametrize("kind", LINES)
def test_receive_without_a_name_after_the_hosts_send(whole, kind):
    term, line = whole(kind)
    put(line.host_dir, "one.txt", b"one\r\n")
    put(line.host_dir, "TWO.TXT", EVERY_BYTE)
    connect(term)
    term.send("send *.txt\r")
    term.wait_for("escape back", WAIT)
    back_at_micro(term)
    if line.relay:  # the host's S already waits on the line when RECEIVE starts: it is kept
        wait_until(lambda: ("S", 0) in line.relay.down.packets, "the host's S")
    shown = run(term, "receive")
    assert shown["status"] == "Completed", shown["screen"]
    assert content(line.disk, "ONE.TXT") == b"one\r\n\x1a"
    assert content(line.disk, "TWO.TXT") == EVERY_BYTE + b"\x1a"
    host_prompt_answers(term)  # and the host is back at its prompt


@pytest.mark.parametrize("kind", LINES)
def test_send_after_the_hosts_receive(whole, kind):
    term, line = whole(kind)
    put(line.disk, "up.bin", EVERY_BYTE)
    connect(term)
    term.send("receive\r")
    screen = term.wait_for("escape back", WAIT)
    assert all(len(r) < 80 for r in rows_after(term, "receive")), "a line of the host's wrapped:\n" + screen
    back_at_micro(term)
    shown = run(term, "send up.bin")
    assert shown["status"] == "Completed", shown["screen"]
    assert (shown["packets"], shown["retries"]) == (send_packets(EVERY_BYTE), 0), shown["screen"]
    assert content(line.host_dir, "UP.BIN") == EVERY_BYTE
    host_prompt_answers(term)


# ---- ^X and ^Z ---------------------------------------------------------------------

BIG = random.Random(2).randbytes(1 << 20) + b"."


@pytest.mark.parametrize("command, key, kept, word", [
    ("send *.dat", "\x18", ["FIRST.DAT", "THIRD.DAT"], "Completed"),   # ^X: that file only
    ("send *.dat", "\x1a", ["FIRST.DAT"], "Interrupted"),                # ^Z: the rest of the group
    ("receive *.dat", "\x18", ["FIRST.DAT", "THIRD.DAT"], "Completed"),
    ("receive *.dat", "\x1a", ["FIRST.DAT"], "Interrupted"),
])
def test_skipping_the_second_file_of_a_group(whole, command, key, kept, word):
    term, line = whole("exec")
    source, target = (line.disk, line.host_dir) if command.startswith("send") else (line.host_dir, line.disk)
    files = {"first.dat": b"1" * 300, "second.dat": BIG, "third.dat": b"3" * 300}
    for name, data in files.items():
        put(source, name, data)
    type_command(term, command)
    # Well into the second file: its name shown, its packets counted on.
    term.wait_for("File name   SECOND.DAT", WAIT)
    at = int(re.search(r"Number of packets: +(\d+)", term.text()).group(1))
    term.wait_until(lambda s: int(re.search(r"Number of packets: +(\d+)", s).group(1)) > at + 5,
                    "packets of the second file", WAIT)
    term.send(key)
    shown = transfer_ended(term)
    assert shown["status"] == word, shown["screen"]
    assert sorted(os.listdir(target)) == kept
    for name in kept:
        assert content(target, name) == arrived(command, files[name.lower()])
    # "File interrupt: OK" is erased once the skipped file is dealt with.
    assert shown["notice"] == ("" if key == "\x18" else "File group interrupt: OK"), shown["screen"]


# ---- a lost packet -------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["pty", "tcp"])
@pytest.mark.parametrize("command, way, lost, answer, counted", [
    # The program's data: the host's NAK asks for it again.
    ("send", "up", ("D", 3), lambda n: ("N", n), True),
    # The host's ACK: its NAK for the next packet stands for it.
    ("send", "down", ("Y", 4), lambda n: ("N", (n + 1) % 64), True),
    # The host's data: it sends the packet again.
    ("receive", "down", ("D", 3), lambda n: ("D", n), False),
    # The program's ACK: the host sends the D again, the program acknowledges the copy.
    ("receive", "up", ("Y", 4), lambda n: ("D", n), True),
])
def test_a_lost_packet_is_recovered_by_the_hosts_timer(whole, kind, command, way, lost, answer, counted):
    term, line = whole(kind, "--timeout", "1", **{way: lost})
    source, target = (line.disk, line.host_dir) if command == "send" else (line.host_dir, line.disk)
    put(source, "LOST.TXT", TEXT)
    began = time.monotonic()
    shown = run(term, command + " lost.txt")
    assert shown["status"] == "Completed", shown["screen"]
    assert content(target, "LOST.TXT") == arrived(command, TEXT)
    direction = getattr(line.relay, way)
    assert len(direction.dropped) == 1, "nothing was lost"
    # The host's timer answered the loss (after the packet itself, when the
    # answer is the same packet again).
    later = line.relay.down.packets
    if answer(direction.dropped[0][1]) == direction.dropped[0]:
        later = later[later.index(direction.dropped[0]) + 1:]
    assert answer(direction.dropped[0][1]) in later, line.relay.down.packets
    assert time.monotonic() - began >= 0.9  # it took the timer's second
    if counted:  # the sender counts the NAK; the receiver the copy it had acknowledged
        assert shown["retries"] >= 1, shown["screen"]


# ---- FINISH, LOGOUT, BYE -----------------------------------------------------------

def noting_the_end(directory, argv):
    """argv run by sh, which notes in `directory` the terminal's settings
    before and after it and its exit status (read there rather than from
    tmux, which may be slow to notice the end)."""
    before, status, after = (shlex.quote(str(directory / n)) for n in ("before", "status", "after"))
    script = 'stty -g > %s; "$@"; echo $? > %s; stty -g > %s' % (before, status, after)
    return ["sh", "-c", script, "sh", *argv]


def ended(directory, status=0):
    """Waits for the end of a program run by noting_the_end: it ended with
    `status` and left the terminal as it found it."""
    after = directory / "after"
    wait_until(lambda: after.exists() and after.read_text().endswith("\n"), "the program's end")
    assert (directory / "status").read_text() == "%d\n" % status
    assert after.read_text() == (directory / "before").read_text(), "the terminal was not restored"


@pytest.mark.parametrize("kind", LINES)
def test_finish_then_logout(whole, kind):
    term, line = whole(kind)
    assert command_done(term, "finish") == [], "FINISH said something"
    host_prompt_answers(term)
    pids = line.host_pids()
    assert pids, "the host ended at FINISH"
    assert command_done(term, "logout") == [], "LOGOUT said something"
    wait_until(lambda: not line.host_pids(), "the host's end at LOGOUT")
    assert not any(alive(p) for p in pids)
    if line.host:
        assert line.host.wait(WAIT) == 0


@pytest.mark.parametrize("kind", LINES)
def test_bye_ends_both_programs_and_restores_the_terminal(whole, kind, tmp_path):
    term, line = whole(kind)
    pids = line.started_host()
    term.send("bye\r")
    ended(tmp_path)
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
    wait_until(lambda: not any(alive(p) for p in pids), "the host's end")
    assert not line.host_pids()
    if line.host:
        assert line.host.wait(WAIT) == 0


# ---- CONNECT -------------------------------------------------------------------------

HOST_HELP = ["HELP", "DIR", "SEND f", "RECEIVE", "SERVER", "EXIT"]


@pytest.mark.parametrize("kind", LINES)
def test_connect_to_the_hosts_prompt(whole, kind, tmp_path):
    term, line = whole(kind)
    put(line.host_dir, "notes.txt", b"12345")
    put(line.host_dir, "Quarterly report.markdown", b"x" * 1234)
    connect(term)
    screen = term.wait_for(HOST_PROMPT.strip(), WAIT)
    assert "quodle-host 1.20 serving " in screen  # the greeting, sent before CONNECT
    assert "Type HELP for the commands." in screen

    term.send("help\r")
    screen = term.wait_until(lambda s: "EXIT" in s and s.rstrip().endswith(HOST_PROMPT.strip()),
                             "the host's HELP", WAIT)
    shown = rows_after(term, "help")
    for word in HOST_HELP:  # each command's line whole on a row of its own
        assert any(re.match(re.escape(word) + r"  +\S", r) for r in shown), screen
    assert all(len(r) < 80 for r in shown), "a line of the host's HELP wrapped:\n" + screen

    term.send("dir\r")
    screen = term.wait_until(lambda s: "2 files in" in s and s.rstrip().endswith(HOST_PROMPT.strip()),
                             "the host's DIR", WAIT)
    assert re.search(r"^NOTES\.TXT +5$", screen, re.M), screen
    assert re.search(r"^QUARTERL\.MAR +1234  Quarterly report\.markdown$", screen, re.M), screen

    # The escape commands: help, status, a beep for an unknown one, the
    # escape character itself (the host's prompt ignores it), a break. Only
    # the escape character reaches the host.
    term.send(ESCAPE + "?")
    term.wait_for("Command>", WAIT)
    assert "C  Close the connection" in term.text()
    term.send("s")
    term.wait_for("Escape character is  Control-\\", WAIT)
    term.send(ESCAPE + "x")
    term.send(ESCAPE + ESCAPE)
    term.send(ESCAPE + "b")
    term.send("\rfrob\r")
    screen = term.wait_for("?Unknown command", WAIT)
    assert HOST_PROMPT + "frob" in term.screen(), screen  # the host got "frob" and nothing before it
    if line.relay:
        typed = bytes(line.relay.up.loose)
        assert typed.endswith(b"help\rdir\r\x1c\rfrob\r"), typed

    back_at_micro(term)
    assert term.screen()[term.cursor()[1]] == PROMPT
    term.send("exit\r")
    ended(tmp_path)
    if kind != "pty":  # the line closed with the program; on a serial line nobody hangs up
        wait_until(lambda: not line.host_pids(), "the host's end")


# ---- the embedded default --------------------------------------------------------------

def test_the_bundled_host_by_default(tmp_path):
    home = tmp_path / "home"
    disk = tmp_path / "disk"
    home.mkdir()
    disk.mkdir()
    put(str(disk), "hello.txt", TEXT)
    served = home / ".local/share/quodle86/host"
    env = ["env", "-u", "XDG_DATA_HOME", "HOME=%s" % home]
    with Term(noting_the_end(tmp_path, env + [PROGRAM]), cwd=str(disk)) as term:
        term.wait_for(PROMPT, WAIT)
        pids = wait_until(lambda: hosts_serving(str(served)), "the bundled host")
        assert len(pids) == 1
        shown = run(term, "send hello.txt")
        assert shown["status"] == "Completed", shown["screen"]
        assert (shown["packets"], shown["retries"]) == (send_packets(TEXT), 0)
        assert os.listdir(served) == ["HELLO.TXT"]
        assert content(str(served), "HELLO.TXT") == TEXT
        assert os.listdir(disk) == ["hello.txt"]  # the host never serves the program's directory
        term.send("bye\r")
        ended(tmp_path)
        wait_until(lambda: not any(alive(p) for p in pids), "the bundled host's end")


def test_line_none_never_answers(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = ["env", "-u", "XDG_DATA_HOME", "HOME=%s" % home]
    with Term(noting_the_end(tmp_path, env + [PROGRAM, "--line", "none"]), cwd=str(tmp_path)) as term:
        term.wait_for(PROMPT, WAIT)
        term.send("finish\r")
        for _ in range(5):  # RETURN gives each wait up; five tries
            term.send("\r")
        term.wait_for("?Unable to tell host that session is finished", WAIT)
        term.send("exit\r")
        ended(tmp_path, status=0)  # EXIT at a terminal: a normal end, though the host did not answer
    assert os.listdir(home) == []  # no host was started, no directory made for one
