"""Bad local conditions and a vanished device, end to end: the built program
(QUODLE86 in the environment) on a pty console, its line a pty whose other
end the test plays as the host with the scripted sender's packets.

- the disk fills during RECEIVE (a 64 KiB tmpfs, or a file-size limit where
  no tmpfs can be mounted), under KEEP and under DISCARD;
- the directory cannot be written (a read-only tmpfs);
- SIGTERM, SIGHUP and a terminal that goes away during RECEIVE and during
  CONNECT: the terminal is restored, the program ends by the signal, and the
  partial file is kept with every byte acknowledged (KEEP) or deleted
  (DISCARD);
- the line's device goes away during CONNECT and comes back under its name
  (a symbolic link the test points at a new pty): "[Line lost]" and
  "[Line back]", and the line works again.

Run with: QUODLE86=/path/to/quodle86 python3 -m pytest -q tests/e2e/test_robust.py
"""

import contextlib
import os
import pty
import random
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time

import pytest

from host_sender import Line, Sender, encode
from tmuxterm import Term

PROMPT = b"Quodle-86>"
# Generous: CI runs on a loaded machine.
TIMEOUT = 20.0
DISK_SIZE = 64 * 1024


@pytest.fixture
def binary():
    path = os.environ.get("QUODLE86")
    if not path:
        pytest.skip("QUODLE86 names no program")
    return os.path.abspath(path)


class HostPty:
    """The far end of the line: a pty's master. The slave stays open here
    too until close(), so that the master reads no EIO before the program
    has opened it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.got = b""

    def write(self, data):
        os.write(self.master, data)

    def expect(self, data, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while data not in self.got and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.got += os.read(self.master, 4096)
                except OSError:
                    break
        assert data in self.got, "the host got %r" % self.got

    def close(self):
        """Both ends: the pty is gone, its node with it."""
        for fd in (self.master, self.slave):
            with contextlib.suppress(OSError):
                os.close(fd)


class Program:
    """The program with its console on a pty. A thread reads the console
    all the time: a console nobody reads fills up and blocks the program."""

    def __init__(self, binary, cwd, args, preexec=None):
        self.shown = bytearray()
        self.status = None
        self.lock = threading.Lock()
        self.stop = False
        # The console's usual mode is read before the program can change it.
        self.fd, slave = pty.openpty()
        self.cooked = termios.tcgetattr(self.fd)
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.fd)
                os.login_tty(slave)
                os.chdir(cwd)
                if preexec:
                    preexec()
                os.execv(binary, [binary, *args])
            finally:
                os._exit(127)
        os.close(slave)
        self.reader = threading.Thread(target=self._read_console, args=(self.fd,), daemon=True)
        self.reader.start()

    def _read_console(self, fd):
        # Never blocked in read for long: a descriptor closed under a read
        # stays open until the read returns.
        while not self.stop:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.shown += chunk

    def screen(self):
        with self.lock:
            return bytes(self.shown)

    def read_until(self, mark, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while mark not in self.screen():
            if time.monotonic() > deadline or not self.reader.is_alive() and mark not in self.screen():
                raise AssertionError("%r did not come; the screen showed: %r"
                                     % (mark, self.screen()[-600:]))
            time.sleep(0.02)

    def type(self, keys):
        os.write(self.fd, keys)

    def command(self, text):
        self.read_until(PROMPT)
        with self.lock:
            del self.shown[:]
        self.type(text.encode() + b"\r")

    def wait(self, timeout=TIMEOUT):
        """The wait status, within `timeout`."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                break
            if time.monotonic() > deadline:
                raise AssertionError("the program did not end")
            time.sleep(0.02)
        return self.status

    def close_terminal(self):
        """The session's terminal hangs up: its master closes."""
        self.stop = True
        self.reader.join(timeout=TIMEOUT)
        os.close(self.fd)
        self.fd = None

    def open_files(self):
        """What the program's descriptors point at."""
        fd_dir = "/proc/%d/fd" % self.pid
        found = []
        for fd in os.listdir(fd_dir):
            with contextlib.suppress(OSError):
                found.append(os.readlink(os.path.join(fd_dir, fd)))
        return found

    def kill(self):
        if self.status is None:
            with contextlib.suppress(OSError):
                os.kill(self.pid, signal.SIGKILL)
            with contextlib.suppress(OSError):
                os.waitpid(self.pid, 0)
            self.status = -1
        self.stop = True
        self.reader.join(timeout=TIMEOUT)
        if self.fd is not None:
            with contextlib.suppress(OSError):
                os.close(self.fd)


def restored(prog):
    """The console is in its usual mode again, as before the program."""
    return termios.tcgetattr(prog.fd) == prog.cooked


def data_of(size, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


def set_incomplete(prog, keep):
    prog.command("set incomplete %s" % ("keep" if keep else "discard"))


# ---- a disk that fills ---------------------------------------------------


@contextlib.contextmanager
def small_disk():
    """A directory with room for DISK_SIZE bytes: a tmpfs where one can be
    mounted, else a plain directory and a file-size limit for the program
    (its preexec). Yields (directory, preexec)."""
    top = tempfile.mkdtemp(prefix="quodle-disk-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % DISK_SIZE,
                              "tmpfs", top], stderr=subprocess.DEVNULL).returncode == 0

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (DISK_SIZE, DISK_SIZE))

    try:
        yield top, (None if mounted else limit)
    finally:
        if mounted:
            subprocess.run(["umount", top], check=True)
        for name in os.listdir(top):
            os.unlink(os.path.join(top, name))
        os.rmdir(top)


@pytest.mark.parametrize("keep", [True, False], ids=["keep", "discard"])
def test_a_disk_that_fills_during_receive(binary, keep):
    data = data_of(4 * DISK_SIZE, 11)
    host = HostPty()
    with small_disk() as (disk, preexec):
        prog = Program(binary, disk, ["--line", host.path], preexec)
        try:
            set_incomplete(prog, keep)
            prog.command("receive")
            sender = Sender(Line(host.master, host.master, None), timeout=TIMEOUT, tries=1)
            sender.send_init()
            with pytest.raises(SystemExit, match="Unable to receive data"):
                sender.send_file("FULL.BIN", data)
            prog.read_until(b"Failed")
            assert b"?Disk full" in prog.screen()
            path = os.path.join(disk, "FULL.BIN")
            if keep:
                # Every whole record written before the disk filled, exactly.
                kept = open(path, "rb").read()
                assert 0 < len(kept) <= DISK_SIZE and len(kept) % 128 == 0
                assert kept == data[:len(kept)]
            else:
                assert not os.path.exists(path)
            # Back at the prompt with nothing of the file left open.
            prog.read_until(PROMPT)
            assert not [f for f in prog.open_files() if f.startswith(path)]
            prog.command("exit")
            status = prog.wait()
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0  # EXIT at a terminal: a normal end
            assert restored(prog)
        finally:
            prog.kill()
            host.close()


def test_a_directory_that_cannot_be_written(binary):
    """A read-only file system (permission bits would not stop root): the
    file cannot be created, the transfer fails at its name with "?Disk full"
    on the screen and the cause in an E packet to the sender, and the program
    goes on."""
    top = tempfile.mkdtemp(prefix="quodle-ro-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", top],
                      stderr=subprocess.DEVNULL).returncode != 0:
        os.rmdir(top)
        pytest.skip("no read-only tmpfs can be mounted here")
    host = HostPty()
    prog = Program(binary, top, ["--line", host.path])
    try:
        prog.command("receive")
        sender = Sender(Line(host.master, host.master, None), timeout=2.0, tries=1)
        sender.send_init()
        with pytest.raises(SystemExit, match=r"error from the receiver: b'\?Unable to create file: Read-only file system'"):
            sender.exchange("F", b"NEW.TXT")
        prog.read_until(b"Failed")
        assert b"?Disk full" in prog.screen()
        assert os.listdir(top) == []
        prog.command("exit")
        status = prog.wait()
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0  # EXIT at a terminal: a normal end
    finally:
        prog.kill()
        host.close()
        subprocess.run(["umount", top], check=True)
        os.rmdir(top)


# ---- the program ended from outside ---------------------------------------


def end_by(prog, way):
    """Ends the program as `way` says; the signal it must die of."""
    if way == "terminal closes":
        prog.close_terminal()
        return signal.SIGHUP
    sig = getattr(signal, way)
    os.kill(prog.pid, sig)
    return sig


RECEIVE_CASES = [
    ("SIGTERM", True),
    ("SIGTERM", False),
    ("SIGHUP", True),
    ("SIGHUP", False),
    ("terminal closes", True),
    ("terminal closes", False),
]


@pytest.mark.parametrize("way,keep", RECEIVE_CASES,
                         ids=["%s-%s" % (w.replace(" ", "-"), "keep" if k else "discard")
                              for w, k in RECEIVE_CASES])
def test_ended_during_receive(binary, way, keep):
    data = data_of(1000, 5)  # 7 whole records written, 104 bytes held, all acknowledged
    host = HostPty()
    disk = tempfile.mkdtemp(prefix="quodle-end-")
    prog = Program(binary, disk, ["--line", host.path])
    try:
        set_incomplete(prog, keep)
        prog.command("receive")
        sender = Sender(Line(host.master, host.master, None), timeout=TIMEOUT, tries=1)
        sender.send_init()
        sender.exchange("F", b"PART.BIN")
        pos = 0
        while pos < len(data):
            chars, pos = encode(data, pos, 40, sender.quote)
            sender.exchange("D", chars)
        sig = end_by(prog, way)
        status = prog.wait()
        if way == "terminal closes":
            # The hang-up or the failed read of the keys, whichever the
            # program sees first, ends it.
            assert os.WIFEXITED(status) or os.WTERMSIG(status) == sig, status
        else:
            assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, status
            assert restored(prog)
        path = os.path.join(disk, "PART.BIN")
        if keep:
            assert open(path, "rb").read() == data
        else:
            assert not os.path.exists(path)
    finally:
        prog.kill()
        host.close()
        for name in os.listdir(disk):
            os.unlink(os.path.join(disk, name))
        os.rmdir(disk)


@pytest.mark.parametrize("way", ["SIGTERM", "SIGHUP"])
def test_ended_during_connect(binary, way):
    host = HostPty()
    prog = Program(binary, "/", ["--line", host.path])
    try:
        prog.command("connect")
        prog.read_until(b"[Connecting to host")
        host.write(b"host says hi")
        prog.read_until(b"host says hi")
        sig = end_by(prog, way)
        status = prog.wait()
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, status
        assert restored(prog)
    finally:
        prog.kill()
        host.close()


@pytest.mark.parametrize("way", ["SIGTERM", "SIGHUP"])
def test_ended_during_a_send_to_its_bundled_host(binary, way):
    """The program ends its bundled host with a hang-up alone, so the host
    gives up the file it was receiving: nothing is left where it serves."""
    disk = tempfile.mkdtemp(prefix="quodle-end-")
    data = tempfile.mkdtemp(prefix="quodle-data-")
    served = os.path.join(data, "quodle86", "host")
    with open(os.path.join(disk, "big.bin"), "wb") as f:
        f.write(random.Random(7).randbytes(4 << 20))
    prog = Program(binary, disk, [], preexec=lambda: os.environ.__setitem__("XDG_DATA_HOME", data))
    try:
        prog.command("send big.bin")
        # Well into the file: the host holds a part of it.
        deadline = time.monotonic() + TIMEOUT
        while not (os.path.isdir(served) and any(n.startswith(".q86-") and os.path.getsize(os.path.join(served, n))
                                                 for n in os.listdir(served))):
            assert time.monotonic() < deadline, "the host never began the file"
            time.sleep(0.02)
        sig = end_by(prog, way)
        status = prog.wait()
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, status
        assert os.listdir(served) == []
    finally:
        prog.kill()
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(data, ignore_errors=True)


# ---- a device that goes away and comes back -------------------------------


def point(link, target):
    """Points the symbolic link at target in one step, as udev does."""
    new = link + ".new"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(new)
    os.symlink(target, new)
    os.rename(new, link)


def test_a_device_that_goes_away_and_comes_back_during_connect(binary):
    top = tempfile.mkdtemp(prefix="quodle-dev-")
    link = os.path.join(top, "ttyUSB0")
    first = HostPty()
    second = None
    point(link, first.path)
    term = Term([binary, "--line", link], cwd=top)
    try:
        term.wait_for("Quodle-86>", timeout=TIMEOUT)
        term.send("connect\r")
        term.wait_for("[Connecting to host", timeout=TIMEOUT)
        first.write(b"first adapter\r\n")
        term.wait_for("first adapter", timeout=TIMEOUT)

        first.close()  # unplugged
        term.wait_for("[Line lost]", timeout=TIMEOUT)
        term.send("x")  # dropped: the line is silent, the program responsive

        second = HostPty()  # plugged in again, under the same name
        point(link, second.path)
        screen = term.wait_for("[Line back]", timeout=TIMEOUT)
        rows = screen.split("\n")
        assert "[Line lost]" in rows and "[Line back]" in rows, screen
        assert rows.index("[Line lost]") < rows.index("[Line back]")

        second.write(b"second adapter")
        term.wait_for("second adapter", timeout=TIMEOUT)
        term.send("k")
        second.expect(b"k")
        assert b"x" not in second.got
        term.send("\x1cC")
        term.wait_for("[Back at micro]", timeout=TIMEOUT)
        term.send("exit\r")
        assert term.wait_exit(timeout=TIMEOUT) == 0
    finally:
        term.close()
        first.close()
        if second:
            second.close()
        for name in os.listdir(top):
            os.unlink(os.path.join(top, name))
        os.rmdir(top)
