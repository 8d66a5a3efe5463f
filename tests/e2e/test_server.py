"""quodle-host on its own, driven by a small protocol peer written here.

The host's binary comes from the environment variable QUODLE_HOST. Every
wait has a bound and ends as soon as its condition holds.
"""

import contextlib
import fcntl
import os
import pty
import re
import resource
import select
import signal
import socket
import subprocess
import termios
import time

import pytest

HOST = os.environ.get("QUODLE_HOST", os.path.join(os.path.dirname(__file__), "../../build/quodle-host"))
SOH, CR = 0x01, 0x0D
INIT = b"~% @-#"  # 94-character packets, timeout 5, no padding, CR, '#'
PROMPT = b"Quodle-Host> "
WAIT = 20  # seconds: the bound of every wait for something that must come


def tochar(x):
    return (x + 32) & 0xFF


def check(body):
    s = sum(body) & 0xFF
    return tochar((s + (s >> 6)) & 63)


def frame(ptype, seq, data=b""):
    body = bytes([tochar(len(data) + 3), tochar(seq), ord(ptype)]) + data
    return bytes([SOH]) + body + bytes([check(body), CR])


def encode(data):
    out = bytearray()
    for b in data:
        low = b & 0x7F
        if low < 0x20 or low == 0x7F:
            out += bytes([ord("#"), (low ^ 0x40) | (b & 0x80)])
        elif low == ord("#"):
            out += bytes([ord("#"), b])
        else:
            out.append(b)
    return bytes(out)


def decode(data):
    out, i = bytearray(), 0
    while i < len(data):
        c = data[i]
        if c == ord("#") and i + 1 < len(data):
            i += 1
            d = data[i]
            c = d if (d & 0x7F) == ord("#") else (((d & 0x7F) ^ 0x40) | (d & 0x80))
        out.append(c)
        i += 1
    return bytes(out)


def take_turns(steps):
    """Runs generators a step each in turn until all have ended, so that
    several peers are in the middle of their transfers at once."""
    steps = list(steps)
    while steps:
        for step in list(steps):
            try:
                next(step)
            except StopIteration:
                steps.remove(step)


class Peer:
    """The host's line seen from the other end: bytes in, packets out."""

    def __init__(self, fd_in, fd_out, proc):
        self.fd_in, self.fd_out, self.proc = fd_in, fd_out, proc
        self.buf = bytearray()
        self.text = bytearray()  # everything that was not a packet

    def write(self, data):
        os.write(self.fd_out, data)

    def send(self, ptype, seq, data=b""):
        self.write(frame(ptype, seq, data))

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.fd_in], [], [], left)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd_in, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            raise EOFError
        self.buf += chunk
        return True

    def packet(self, timeout=WAIT):
        """The next packet (type, seq, data), or None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.buf.find(bytes([SOH]))
            if start < 0:
                self.text += self.buf
                del self.buf[:]
            else:
                self.text += self.buf[:start]
                del self.buf[:start]
                end = self.buf.find(bytes([CR]))
                if end >= 0:
                    p = bytes(self.buf[1:end])
                    del self.buf[: end + 1]
                    n = p[0] - 35
                    assert len(p) == n + 4 and p[-1] == check(p[:-1]), p
                    return chr(p[2]), p[1] - 32, p[3:3 + n]
            try:
                if not self._fill(deadline):
                    return None
            except EOFError:
                return None

    def expect(self, ptype, seq=None, timeout=WAIT):
        p = self.packet(timeout)
        assert p is not None, "no %s packet" % ptype
        assert p[0] == ptype and (seq is None or p[1] == seq), p
        return p[2]

    def until_text(self, mark, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while mark not in self.text + self.buf:
            try:
                if not self._fill(deadline):
                    break
            except EOFError:
                break
        seen = bytes(self.text + self.buf)
        assert mark in seen, seen
        self.text = bytearray(seen[seen.index(mark) + len(mark):])
        del self.buf[:]
        return seen

    def exchange(self, ptype, seq, data=b""):
        """Sends a packet and takes the host's Y for it."""
        self.send(ptype, seq, data)
        return self.expect("Y", seq)

    def exit_status(self, timeout=WAIT):
        return self.proc.wait(timeout)


def start(tmp_path, *args, preexec_fn=None):
    proc = subprocess.Popen([HOST, "--dir", str(tmp_path), *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    peer = Peer(proc.stdout.fileno(), proc.stdin.fileno(), proc)
    peer.until_text(PROMPT)
    return peer


@pytest.fixture
def hosts():
    started = []
    yield started
    for peer in started:
        if peer.proc.poll() is None:
            peer.proc.kill()
        peer.proc.wait(WAIT)
        for f in (peer.proc.stdin, peer.proc.stdout, peer.proc.stderr):
            if f:
                f.close()


@pytest.fixture
def host(tmp_path, hosts):
    def run(*args, **kw):
        peer = start(tmp_path, *args, **kw)
        hosts.append(peer)
        return peer
    return run


def send_batch(peer, files, first_seq=0):
    """The peer's SEND of (name, data, z_data) files; the host's init data."""
    theirs = peer.exchange("S", first_seq, INIT)
    seq = first_seq + 1
    for name, data, z in files:
        peer.exchange("F", seq, name)
        seq += 1
        for i in range(0, len(data), 40):
            peer.exchange("D", seq, encode(data[i:i + 40]))
            seq += 1
        peer.exchange("Z", seq, z)
        seq += 1
    peer.exchange("B", seq)
    return theirs


def receive_batch(peer, acks=None):
    """Answers the host's S, F, D, Z and B packets; the files by name. `acks`
    maps (file index, D packet index) to the data of that D's Y."""
    acks = acks or {}
    assert peer.expect("S", 0) == INIT
    peer.send("Y", 0, INIT)
    files, current, index, d_index = {}, None, -1, 0
    while True:
        ptype, seq, data = peer.packet()
        if ptype == "F":
            current, index, d_index = data.decode(), index + 1, 0
            files[current] = b""
        elif ptype == "D":
            files[current] += decode(data)
        elif ptype == "Z" and data == b"D":
            files[current] = None
        reply = acks.get((index, d_index), b"") if ptype == "D" else b""
        d_index += ptype == "D"
        peer.send("Y", seq, reply)
        if ptype == "B":
            return files


# ---- options -------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown option '--bogus'"),
    (["--timeout"], "--timeout needs a value"),
    (["--timeout", "0"], "--timeout '0'"),
    (["--tries", "x"], "--tries 'x'"),
    (["--idle", "-1"], "--idle '-1'"),
    (["--line", "/dev/null", "--listen", "1"], "only one of --line and --listen"),
    (["--listen", "::1:80"], "expected [HOST:]PORT"),
    (["--dir", "/nonexistent/quodle"], "open directory /nonexistent/quodle"),
    (["--line", "/dev/null"], "/dev/null: isatty"),
])
def test_bad_options_end_with_status_2(args, message):
    r = subprocess.run([HOST, *args], capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert r.returncode == 2
    assert message in r.stderr.decode()


def test_help_and_version():
    for arg, text in (("--help", "--listen [HOST:]PORT"), ("--help", "--idle SECONDS"),
                      ("--version", "quodle-host 1.20")):
        r = subprocess.run([HOST, arg], capture_output=True, timeout=WAIT)
        assert r.returncode == 0 and text in r.stdout.decode()


# ---- receiving -------------------------------------------------------------

def test_receives_files_writing_duplicates_once_and_discarding_on_z_d(tmp_path, host):
    peer = host()
    assert peer.exchange("S", 0, INIT) == INIT
    peer.exchange("F", 1, b"HELLO.TXT")
    peer.exchange("D", 2, encode(b"Hi\r\n"))
    peer.exchange("D", 2, encode(b"Hi\r\n"))  # our Y was lost: the same D again
    peer.exchange("D", 3, b"there")
    peer.exchange("Z", 4)
    peer.exchange("F", 5, b"GONE.TXT")
    peer.exchange("D", 6, b"partial")
    peer.exchange("Z", 7, b"D")
    peer.exchange("B", 8)
    peer.until_text(PROMPT)
    assert (tmp_path / "HELLO.TXT").read_bytes() == b"Hi\r\nthere"
    assert not (tmp_path / "GONE.TXT").exists()
    assert sorted(os.listdir(tmp_path)) == ["HELLO.TXT"]


def test_a_packet_out_of_order_is_nakked(host):
    peer = host()
    peer.exchange("S", 0, INIT)
    peer.send("F", 5, b"A.TXT")
    peer.expect("N", 1)


# ---- sending -------------------------------------------------------------

def test_sends_a_wildcard_group_case_insensitively(tmp_path, host):
    every_byte = bytes(range(256))
    (tmp_path / "a.txt").write_bytes(b"alpha\n")
    (tmp_path / "B.TXT").write_bytes(every_byte)
    (tmp_path / "c.Txt").write_bytes(b"")
    (tmp_path / "d.doc").write_bytes(b"not this")
    peer = host()
    peer.send("R", 0, b"*.TXT")
    files = receive_batch(peer)
    assert files == {"A.TXT": b"alpha\n", "B.TXT": every_byte, "C.TXT": b""}
    peer.until_text(PROMPT)


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def test_a_group_passes_over_a_file_that_cannot_be_opened(tmp_path, host):
    (tmp_path / "A1.TXT").write_bytes(b"first")
    sparse(tmp_path / "B2.TXT", 4 << 30)  # a size beyond 32 bits: never opened
    (tmp_path / "C3.TXT").write_bytes(b"third")
    peer = host()
    peer.send("R", 0, b"*.TXT")
    assert receive_batch(peer) == {"A1.TXT": b"first", "C3.TXT": b"third"}
    peer.until_text(PROMPT)
    peer.send("R", 0, b"B2.TXT")  # alone, it is refused
    peer.expect("S", 0)
    peer.send("Y", 0, INIT)
    assert peer.expect("E", 1) == b"?Unable to open file"


def test_nothing_matching_gets_an_e_packet(host):
    peer = host()
    peer.send("R", 0, b"nothing.*")
    assert b"No such file" in peer.expect("E", 0)
    peer.until_text(PROMPT)


@pytest.mark.parametrize("skip, expected", [
    (b"X", {"A.TXT": None, "B.TXT": b"b" * 300}),  # the file skipped, the group goes on
    (b"Z", {"A.TXT": None}),                        # the rest of the group skipped
])
def test_skip_requests_in_acknowledgements(tmp_path, host, skip, expected):
    (tmp_path / "A.TXT").write_bytes(b"a" * 300)
    (tmp_path / "B.TXT").write_bytes(b"b" * 300)
    peer = host()
    peer.send("R", 0, b"*.*")
    assert receive_batch(peer, acks={(0, 0): skip}) == expected


def test_a_stale_acknowledgement_is_not_answered(tmp_path, host):
    (tmp_path / "A.TXT").write_bytes(b"a" * 300)
    peer = host("--timeout", "60")
    peer.send("R", 0, b"A.TXT")
    peer.expect("S", 0)
    peer.send("Y", 0, INIT)
    peer.expect("F", 1)
    peer.send("Y", 0, INIT)  # a late copy of the S's acknowledgement
    assert peer.packet(timeout=1.5) is None, "the host sent again for a stale acknowledgement"
    peer.send("Y", 1)
    peer.expect("D", 2)


# ---- generic commands -----------------------------------------------------

def test_generic_commands(host):
    peer = host()
    peer.send("G", 0, b"F")
    peer.expect("Y", 0)
    peer.until_text(PROMPT)
    peer.send("G", 0, b"Q")
    assert b"Unknown server command" in peer.expect("E", 0)
    peer.send("G", 0, b"L")
    peer.expect("Y", 0)
    assert peer.exit_status() == 0


# ---- the timer -------------------------------------------------------------

def test_sender_resends_after_the_timeout_and_gives_up_after_the_tries(tmp_path, host):
    (tmp_path / "A.TXT").write_bytes(b"abc")
    peer = host("--timeout", "1", "--tries", "3")
    peer.send("R", 0, b"A.TXT")
    first = peer.expect("S", 0)
    for _ in range(2):
        assert peer.expect("S", 0) == first  # sent again, unanswered
    assert b"gave up" in peer.expect("E", 0)
    peer.until_text(PROMPT)


def test_receiver_naks_after_the_timeout_and_recovers(tmp_path, host):
    peer = host("--timeout", "1", "--tries", "3")
    peer.exchange("S", 0, INIT)
    peer.expect("N", 1)  # the F never came: asked for again
    peer.exchange("F", 1, b"LATE.TXT")
    peer.exchange("D", 2, b"ok")
    peer.expect("N", 3)
    peer.expect("N", 3)
    assert b"gave up" in peer.expect("E", 3)
    peer.until_text(PROMPT)
    assert not (tmp_path / "LATE.TXT").exists()  # the partial file is removed


def test_peer_timeout_from_send_init_is_used(host):
    peer = host()
    peer.exchange("S", 0, b"~! @-#")  # asks for a timeout of 1 s
    started = time.monotonic()
    peer.expect("N", 1)
    assert time.monotonic() - started < 4.5  # well before the default 5 s


# ---- names -------------------------------------------------------------------

@pytest.mark.parametrize("sent, stored", [
    (b"../../escape.txt", "ESCAPE.TXT"),
    (b"/etc/passwd", "PASSWD"),
    (b"C:\\DOS\\report.doc", "REPORT.DOC"),
    (b"A Long Name.markdown", "ALONGNAM.MAR"),
    (b".profile", "PROFILE"),
])
def test_incoming_names_are_reduced_to_a_base_name_in_dir(tmp_path, host, sent, stored):
    peer = host()
    send_batch(peer, [(sent, b"data", b"")])
    assert os.listdir(tmp_path) == [stored]


@pytest.mark.parametrize("sent", [b"..", b"/", b"..."])
def test_an_unusable_incoming_name_is_refused(tmp_path, host, sent):
    peer = host()
    peer.exchange("S", 0, INIT)
    peer.send("F", 1, sent)
    assert b"Unusable file name" in peer.expect("E", 1)
    assert os.listdir(tmp_path) == []


def test_existing_files_and_links_are_never_replaced(tmp_path, host):
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    outside.write_bytes(b"secret")
    (tmp_path / "README.TXT").write_bytes(b"old")
    os.symlink(outside, tmp_path / "LINK.TXT")
    peer = host()
    send_batch(peer, [(b"readme.txt", b"new", b""), (b"README.TXT", b"newer", b""),
                      (b"LINK.TXT", b"via link", b"")])
    assert (tmp_path / "README.TXT").read_bytes() == b"old"
    assert (tmp_path / "README~1.TXT").read_bytes() == b"new"
    assert (tmp_path / "README~2.TXT").read_bytes() == b"newer"
    assert (tmp_path / "LINK~1.TXT").read_bytes() == b"via link"
    assert outside.read_bytes() == b"secret"
    outside.unlink()


def test_requests_never_reach_outside_dir(tmp_path, host):
    outside = tmp_path.parent / (tmp_path.name + "-secret")
    outside.write_bytes(b"secret")
    os.symlink(outside, tmp_path / "LINK.TXT")
    peer = host()
    for name in (b"../" + outside.name.encode(), b"LINK.TXT", b"..", b"/etc/passwd"):
        peer.send("R", 0, name)
        peer.expect("E", 0)
        peer.until_text(PROMPT)
    outside.unlink()


def test_long_names_are_served_under_their_alias(tmp_path, host):
    (tmp_path / "report-2024.txt").write_bytes(b"first")
    (tmp_path / "report-2025.txt").write_bytes(b"second")  # the same alias, later in order
    peer = host()
    peer.send("R", 0, b"*.*")
    assert receive_batch(peer) == {"REPORT-2.TXT": b"first", "REPORT~1.TXT": b"second"}
    peer.until_text(PROMPT)
    peer.send("R", 0, b"report-2025.txt")  # not the file its alias stands for
    peer.expect("E", 0)


def test_a_full_disk_ends_with_an_e_packet_and_no_partial_file(tmp_path, host):
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
    peer = host(preexec_fn=small_files)
    peer.exchange("S", 0, INIT)
    peer.exchange("F", 1, b"BIG.DAT")
    seq, reply = 2, None
    for _ in range(60):
        peer.send("D", seq, b"x" * 80)
        reply = peer.packet()
        if reply[0] != "Y":
            break
        seq += 1
    assert reply[0] == "E" and b"disk full" in reply[2], reply
    peer.until_text(PROMPT)
    assert os.listdir(tmp_path) == []


# The limit falls inside the file's last 128-byte record (896 to 1024): a
# file up to the limit is whole; one past it is refused, even when the bytes
# past the limit are NUL like the record's filler.
@pytest.mark.parametrize("size, tail, fits", [
    (897, b"", True), (1000 - 127, b"", True), (1000, b"", True),
    (1001, b"", False), (990, b"\0" * 20, False)])
def test_a_file_up_to_the_file_size_limit_is_received(tmp_path, host, size, tail, fits):
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
    data = random_bytes(size) + tail
    size = len(data)
    peer = host(preexec_fn=small_files)
    peer.exchange("S", 0, INIT)
    peer.exchange("F", 1, b"EDGE.DAT")
    seq = 2
    for i in range(0, size, 40):
        peer.exchange("D", seq, encode(data[i:i + 40]))
        seq += 1
    peer.send("Z", seq)
    reply = peer.packet()
    if fits:
        assert reply[0] == "Y", reply
        assert (tmp_path / "EDGE.DAT").read_bytes() == data
    else:
        assert reply[0] == "E", reply
        assert os.listdir(tmp_path) == []


def random_bytes(n):
    return bytes((i * 131 + 7) % 251 + 1 for i in range(n))  # no NUL


# ---- the log -----------------------------------------------------------------

LOG_LINE = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ quodle-host: (.*)$")


def log_lines(proc):
    """What the host wrote to stderr until it ended, as log texts."""
    out = proc.stderr.read()
    lines = out.splitlines()
    assert all(LOG_LINE.match(line) for line in lines), out
    return [LOG_LINE.match(line).group(1).decode() for line in lines]


@pytest.mark.parametrize("quiet", [False, True])
def test_a_log_line_per_file_and_refused_request_on_stderr(tmp_path, host, quiet):
    (tmp_path / "DOWN.TXT").write_bytes(b"d" * 100)
    peer = host(*(["-q"] if quiet else []))
    send_batch(peer, [(b"up\x1b[2J.txt", b"up", b"")])
    peer.until_text(PROMPT)
    peer.send("R", 0, b"DOWN.TXT")
    receive_batch(peer)
    peer.until_text(PROMPT)
    peer.send("R", 0, b"none.*")
    peer.expect("E", 0)
    peer.send("G", 0, b"L")
    peer.expect("Y", 0)
    assert peer.exit_status() == 0
    lines = log_lines(peer.proc)
    if quiet:
        assert lines == []
        return
    stored, = set(os.listdir(tmp_path)) - {"DOWN.TXT"}
    assert lines == [
        'receive name="up\\x1b[2J.txt" stored="%s" bytes=2 packets=3 resends=0 outcome=completed' % stored,
        'send name="DOWN.TXT" stored="DOWN.TXT" bytes=100 packets=4 resends=0 outcome=completed',
        'send name="none.*" stored="" bytes=0 packets=0 resends=0 outcome=refused reason="?No such file"',
    ], lines


def test_no_log_on_a_stderr_that_is_the_line(tmp_path):
    master, slave = pty.openpty()
    proc = subprocess.Popen([HOST, "--dir", str(tmp_path)], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)  # the host's end only: its exit ends the pty's output
    peer = Peer(master, master, proc)
    try:
        peer.until_text(PROMPT)
        send_batch(peer, [(b"A.TXT", b"a", b"")])
        peer.write(b"exit\r")
        assert proc.wait(WAIT) == 0
        try:
            while peer._fill(time.monotonic() + WAIT):  # the rest it wrote, to the pty's end
                pass
        except EOFError:
            pass
        seen = bytes(peer.text + peer.buf)
        assert b"Goodbye." in seen and b"quodle-host:" not in seen, seen
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(WAIT)
        os.close(master)
    assert (tmp_path / "A.TXT").read_bytes() == b"a"


# ---- the prompt --------------------------------------------------------------

def test_prompt_greeting_help_dir_editing_and_exit(tmp_path, hosts):
    (tmp_path / "notes.txt").write_bytes(b"12345")
    (tmp_path / "A much longer name.text").write_bytes(b"1")
    proc = subprocess.Popen([HOST, "--dir", str(tmp_path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peer = Peer(proc.stdout.fileno(), proc.stdin.fileno(), proc)
    hosts.append(peer)
    greeting = peer.until_text(PROMPT)
    assert b"serving " + str(tmp_path).encode() in greeting
    peer.write(b"\r")
    peer.until_text(PROMPT)
    peer.write(b"help\r")
    assert b"SEND" in peer.until_text(PROMPT)
    peer.write(b"dx\x08ir\x7f\x7fir\r")  # BS and DEL edit the line
    listing = peer.until_text(PROMPT)
    assert b"dx\b \bir\b \b\b \bir" in listing
    assert re.search(rb"NOTES\.TXT +5\r\n", listing)
    assert re.search(rb"AMUCHLON\.TEX +1  A much longer name\.text", listing)
    assert b"2 files in" in listing
    peer.write(b"frobnicate\r")
    assert b"?Unknown command" in peer.until_text(PROMPT)
    peer.write(b"exit\r")
    peer.until_text(b"Goodbye.")
    assert peer.exit_status() == 0


def test_a_thousand_long_names_of_one_alias_are_listed_and_received_by_theirs(tmp_path, host):
    for i in range(1000):
        (tmp_path / f"file_{i:06d}.txt").write_bytes(b"%d" % i)
    peer = host()
    peer.write(b"dir\r")
    listing = peer.until_text(b"1000 files in ")
    rows = dict(re.findall(rb"\r\n(\S+) +\d+  (file_\d{6}\.txt)", listing))
    assert len(rows) == 1000 and len(set(rows.values())) == 1000
    assert rows[b"FILE_000.TXT"] == b"file_000000.txt"
    assert rows[b"FILE~999.TXT"] == b"file_000999.txt"
    peer.until_text(PROMPT)
    for alias in (b"FILE_~10.TXT", b"FILE~999.TXT"):
        peer.send("R", 0, alias)
        number = int(rows[alias][5:11])
        assert receive_batch(peer) == {alias.decode(): b"%d" % number}
        peer.until_text(PROMPT)


def test_dir_of_thousands_of_files_with_hostile_and_huge_ones(tmp_path, host):
    for i in range(8000):
        (tmp_path / f"f{i:05d}.txt").touch()
    (tmp_path / "x\x1b[2J\x1b]0;PWNED\x07.txt").write_bytes(b"1")
    sparse(tmp_path / "HUGE.BIN", (1 << 30) + 1)  # beyond the old 1 GiB limit
    sparse(tmp_path / "BIG.BIN", 4 << 30)
    peer = host()
    peer.write(b"dir\r")
    listing = peer.until_text(b"and is not sent")
    assert b"8003 files in " in listing
    assert re.search(rb"\r\nHUGE\.BIN +1073741825\r\n", listing)
    assert re.search(rb"\r\nBIG\.BIN +-  cannot be opened: 4 GiB or larger\r\n", listing)
    assert b"  x\\x1b[2J\\x1b]0;PWNED\\x07.txt\r\n" in listing
    assert b"\x1b" not in listing and b"\x07" not in listing
    assert b"; 1 cannot be opened and is not sent" in listing
    peer.until_text(PROMPT)


def test_send_command_waits_then_sends(tmp_path, host):
    (tmp_path / "A.TXT").write_bytes(b"abc")
    peer = host()
    peer.write(b"send a.txt\r")
    peer.until_text(b"escape back")
    started = time.monotonic()
    assert receive_batch(peer) == {"A.TXT": b"abc"}
    assert time.monotonic() - started >= 2  # the user had time to escape back
    peer.until_text(PROMPT)


def test_receive_and_server_commands(tmp_path, host):
    peer = host("--timeout", "1")
    peer.write(b"receive\r")
    peer.expect("N", 0)  # the S is asked for while it does not come
    send_batch(peer, [(b"UP.TXT", b"up", b"")])
    peer.until_text(PROMPT)
    peer.write(b"server\r")
    peer.until_text(b"packets only")
    peer.write(b"dir\r")  # typing is ignored while serving
    peer.send("G", 0, b"F")
    peer.expect("Y", 0)
    seen = peer.until_text(PROMPT)
    assert b"UP.TXT" not in seen
    assert (tmp_path / "UP.TXT").read_bytes() == b"up"


def test_end_of_input_ends_the_host(host):
    peer = host()
    peer.proc.stdin.close()
    assert peer.exit_status() == 0


# ---- lines -----------------------------------------------------------------

def test_a_terminal_on_stdin_is_raw_and_restored(tmp_path):
    for ending in ("exit", "sigterm"):
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        proc = subprocess.Popen([HOST, "--dir", str(tmp_path)], stdin=slave, stdout=slave,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        peer = Peer(master, master, proc)
        try:
            peer.until_text(PROMPT)
            raw = termios.tcgetattr(slave)
            assert not raw[3] & termios.ECHO and not raw[3] & termios.ICANON
            peer.exchange("G", 0, b"F")  # 8-bit clean packets through the terminal
            if ending == "exit":
                peer.write(b"exit\r")
                assert proc.wait(WAIT) == 0
            else:
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(WAIT) == -signal.SIGTERM
            assert termios.tcgetattr(slave) == before
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(WAIT)
            os.close(master)
            os.close(slave)


def blocked_in_pipe_write(pid):
    with open("/proc/%d/wchan" % pid) as f:
        return "pipe_write" in f.read()


def fill_until_blocked(master, proc, seq):
    """D packets without reading the host's answers, until the host is stuck
    writing one to its full stdout."""
    os.set_blocking(master, False)
    pending = bytearray()
    deadline = time.monotonic() + WAIT
    while not blocked_in_pipe_write(proc.pid):
        assert time.monotonic() < deadline and proc.poll() is None, "the host never blocked"
        if not pending:
            pending += frame("D", seq % 64, b"y" * 80)
            seq += 1
        try:
            del pending[:os.write(master, pending)]
        except BlockingIOError:  # the host no longer reads: it is writing
            select.select([], [master], [], 0.1)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("stuck", ["reading", "writing"])
def test_an_end_signal_in_a_receive_removes_the_partial_file(tmp_path, sig, stuck):
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    # Writing: the host's stdout is a small pipe that the peer stops reading.
    out_r, out_w = os.pipe() if stuck == "writing" else (master, slave)
    if stuck == "writing":
        fcntl.fcntl(out_r, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([HOST, "--dir", str(tmp_path)], stdin=slave, stdout=out_w,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        peer = Peer(out_r, master, proc)
        peer.until_text(PROMPT)
        peer.exchange("S", 0, INIT)
        peer.exchange("F", 1, b"PART.DAT")
        for seq in range(2, 6):
            peer.exchange("D", seq, b"x" * 80)
        if stuck == "writing":
            fill_until_blocked(master, proc, 6)
        # The file is there, under its hidden temporary name until its end;
        # its data may still wait in the file services' write-behind.
        partial, = os.listdir(tmp_path)
        assert partial.startswith(".q86-"), partial
        proc.send_signal(sig)
        assert proc.wait(WAIT) == -sig
        assert termios.tcgetattr(slave) == before
        assert os.listdir(tmp_path) == []  # neither the file nor a temporary one
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(WAIT)
        for fd in {master, slave, out_r, out_w}:
            os.close(fd)


@contextlib.contextmanager
def host_process(*args):
    """quodle-host started with `args` (its stderr a pipe), killed and
    reaped on the way out whatever the test did."""
    proc = subprocess.Popen([HOST, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(WAIT)
        proc.stderr.close()


def listening_line(proc):
    """What a --listen host wrote to its stderr up to the end of its first
    line ("listening on HOST port N"), or all it wrote within WAIT."""
    said = b""
    deadline = time.monotonic() + WAIT
    while b"\n" not in said and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], deadline - time.monotonic())
        if ready:
            said += os.read(proc.stderr.fileno(), 4096)
    return said


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_an_end_signal_ends_a_host_waiting_for_its_connection(tmp_path, sig):
    with host_process("--dir", str(tmp_path), "--listen", "127.0.0.1:0") as proc:
        said = listening_line(proc)
        assert b"listening on" in said, said
        proc.send_signal(sig)
        assert proc.wait(WAIT) == -sig


def test_listen_serves_one_tcp_connection(tmp_path):
    with host_process("--dir", str(tmp_path), "--listen", "127.0.0.1:0") as proc:
        line = listening_line(proc)
        port = int(re.search(rb"listening on 127\.0\.0\.1 port (\d+)", line).group(1))
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
            peer = Peer(sock.fileno(), sock.fileno(), proc)
            peer.until_text(PROMPT)
            send_batch(peer, [(b"NET.TXT", b"over tcp", b"")])
        assert proc.wait(WAIT) == 0  # the connection closed: the host ends
        assert (tmp_path / "NET.TXT").read_bytes() == b"over tcp"


def test_line_on_a_pty(tmp_path):
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    try:
        with host_process("--dir", str(tmp_path), "--line", path) as proc:
            peer = Peer(master, master, proc)
            peer.until_text(PROMPT)
            (tmp_path / "PTY.TXT").write_bytes(b"\x00\x7f\xff")
            peer.send("R", 0, b"PTY.TXT")
            assert receive_batch(peer) == {"PTY.TXT": b"\x00\x7f\xff"}
            peer.send("G", 0, b"L")
            peer.expect("Y", 0)
            assert proc.wait(WAIT) == 0
    finally:
        os.close(master)
        os.close(slave)


def test_line_tcp_connects_to_a_listening_serial_port(tmp_path):
    # An emulator's serial port that listens on TCP: the host connects to it.
    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]
        with host_process("--dir", str(tmp_path), "--line", "tcp:127.0.0.1:%d" % port) as proc:
            server.settimeout(WAIT)
            sock, _ = server.accept()
            with sock:
                peer = Peer(sock.fileno(), sock.fileno(), proc)
                peer.until_text(PROMPT)
                send_batch(peer, [(b"EMU.TXT", b"from the emulator", b"")])
            assert proc.wait(WAIT) == 0  # the connection closed: the host ends
            assert (tmp_path / "EMU.TXT").read_bytes() == b"from the emulator"


def test_line_tcp_that_nobody_answers_ends_with_status_2(tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]  # bound, then closed: nothing listens there
    r = subprocess.run([HOST, "--dir", str(tmp_path), "--line", "tcp:127.0.0.1:%d" % port],
                       capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert r.returncode == 2
    assert ("tcp:127.0.0.1:%d: connect: Connection refused" % port) in r.stderr.decode()


def test_speed_sets_the_device_line(tmp_path):
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    assert termios.tcgetattr(slave)[5] != termios.B115200
    try:
        with host_process("--dir", str(tmp_path), "-l", path, "--speed", "115200") as proc:
            peer = Peer(master, master, proc)
            peer.until_text(PROMPT)
            attrs = termios.tcgetattr(slave)
            assert attrs[4] == attrs[5] == termios.B115200
            peer.send("G", 0, b"L")
            peer.expect("Y", 0)
            assert proc.wait(WAIT) == 0
    finally:
        os.close(master)
        os.close(slave)
