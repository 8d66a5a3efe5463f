"""A long session: 500 cycles of a SEND and a RECEIVE of a small file
between quodle86 (in tmux) and quodle-host (its line, over exec:). Every
file must arrive intact, and neither program may gather descriptors or
memory: the open descriptors (/proc/PID/fd) of both are the same at the
end as after the first cycle, and so is their resident size (VmRSS),
within two pages (after cycle 100 instead in a sanitizer build, whose
allocator is still warming up after the first).

The programs are the binaries named by QUODLE86 and QUODLE_HOST;
QUODLE_SOAK_CYCLES changes the number of cycles.

    QUODLE86=build/quodle86 QUODLE_HOST=build/quodle-host \\
        python3 -m pytest -q tests/e2e/test_soak.py
"""

import os
import random
import shlex
import time

from tmuxterm import Term

PROGRAM = os.path.abspath(os.environ.get("QUODLE86", "build/quodle86"))
HOST = os.path.abspath(os.environ.get("QUODLE_HOST", "build/quodle-host"))
CYCLES = int(os.environ.get("QUODLE_SOAK_CYCLES", "500"))
PROMPT = b"Quodle-86>"
WAIT = 30  # seconds: the bound of a wait for something that must come
PAGE = os.sysconf("SC_PAGE_SIZE")
RSS_SLACK = 2 * PAGE
# Under AddressSanitizer the allocator fills its size classes and their
# shadow over the first hundred cycles or so (some 350 kB, then flat): there
# the baseline is taken later.
SANITIZED_BASELINE = 100
CTRL_Z = b"\x1a"


class Output:
    """What the program wrote to its terminal, as tmux's pipe-pane copies
    it into a file, read on from where the last wait stopped."""

    def __init__(self, path):
        self.path = path
        self.seen = b""
        self.offset = 0

    def _more(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        self.offset += len(chunk)
        self.seen += chunk
        return bool(chunk)

    def wait_for(self, mark, what):
        """Waits for mark after what was taken last; returns the bytes up to
        and including it, and drops them."""
        end = time.monotonic() + WAIT
        pause = 0.001
        while mark not in self.seen:
            if self._more():
                pause = 0.001
                continue
            assert time.monotonic() < end, "no %s; last output: %r" % (what, self.seen[-300:])
            time.sleep(pause)
            pause = min(pause * 2, 0.05)
        i = self.seen.index(mark) + len(mark)
        taken, self.seen = self.seen[:i], self.seen[i:]
        return taken


def proc_children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def find_descendant(pid, exe):
    """The process below pid whose executable is exe (the shell in between
    is looked through)."""
    todo = [pid]
    while todo:
        p = todo.pop()
        for kid in proc_children(p):
            try:
                if os.path.realpath("/proc/%d/exe" % kid) == os.path.realpath(exe):
                    return kid
            except OSError:
                continue
            todo.append(kid)
    return None


def usage(pid):
    """(the open descriptors as {fd: what it is}, VmRSS in bytes)."""
    fds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            fds[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
    return fds, rss


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def wait_for_host(program_pid):
    end = time.monotonic() + WAIT
    while True:
        pid = find_descendant(program_pid, HOST)
        if pid is not None:
            return pid
        assert time.monotonic() < end, "quodle-host did not start"
        time.sleep(0.02)


def small_file(rng, i):
    # Sizes around the 128-byte records and the packet lengths; no trailing
    # ^Z, which a sender leaves out.
    size = rng.choice([0, 1, 90, 127, 128, 129, 300, rng.randrange(1, 2000)])
    data = bytearray(rng.randbytes(size))
    if data and data[-1] == 0x1A:
        data[-1] = 0x1B
    return bytes(data)


def test_500_cycles_leak_no_descriptors_and_no_memory(tmp_path):
    disk = tmp_path / "disk"
    host_dir = tmp_path / "host"
    disk.mkdir()
    host_dir.mkdir()
    line = "exec:" + " ".join(shlex.quote(a) for a in
                              [HOST, "--dir", str(host_dir), "--timeout", "5"])
    # Under AddressSanitizer freed memory is held back in a quarantine, which
    # would look like growth: without it the resident size means the same
    # as in a normal build. (Ignored by a normal build.)
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0"}
    term = Term([PROGRAM, "--line", line], cwd=str(disk), env=env)
    try:
        out = Output(str(tmp_path / "screen.out"))
        term.record_output(str(tmp_path / "screen.out"))
        term.send("\r")
        out.wait_for(PROMPT, "the prompt")
        program_pid = term.pane_pid()
        assert os.path.realpath("/proc/%d/exe" % program_pid) == os.path.realpath(PROGRAM)
        host_pid = wait_for_host(program_pid)
        # The host's greeting, read in CONNECT, also shows that it is up
        # with its line raw.
        term.send("connect\r")
        out.wait_for(b"Quodle-Host> ", "the host's prompt")
        term.send("\x1cc")
        out.wait_for(PROMPT, "the prompt after CONNECT")

        baseline = SANITIZED_BASELINE if sanitized(program_pid) else 1
        assert CYCLES >= baseline * 2, "too few cycles for a baseline after cycle %d" % baseline
        rng = random.Random(500)
        began = time.monotonic()
        first = None
        for i in range(1, CYCLES + 1):
            up = small_file(rng, i)
            down = small_file(rng, i)
            (disk / ("up%d.bin" % i)).write_bytes(up)
            (host_dir / ("down%d.bin" % i)).write_bytes(down)
            # quodle-host keeps exactly the bytes sent; quodle86 ends a
            # received file with one ^Z, as its disk format does.
            for command, name, into, data in (("send up%d.bin" % i, "UP%d.BIN" % i, host_dir, up),
                                              ("receive down%d.bin" % i, "DOWN%d.BIN" % i, disk,
                                               down + CTRL_Z)):
                term.send(command + "\r")
                shown = out.wait_for(PROMPT, "the prompt after %r (cycle %d)" % (command, i))
                assert b"Completed    " in shown and b"Failed" not in shown, (command, shown[-400:])
                got = (into / name).read_bytes()
                assert got == data, "%s differs after cycle %d" % (name, i)
            # Both sides' copies go, so that the directories stay small.
            for p in (disk / ("up%d.bin" % i), disk / ("DOWN%d.BIN" % i),
                      host_dir / ("down%d.bin" % i), host_dir / ("UP%d.BIN" % i)):
                p.unlink()
            if i == 1:
                first_fds = usage(program_pid)[0], usage(host_pid)[0]
            if i == baseline:
                first = usage(program_pid), usage(host_pid)
        seconds = time.monotonic() - began
        last = usage(program_pid), usage(host_pid)

        report = []
        for who, fds0, (_, rss0), (fds1, rss1) in (("quodle86", first_fds[0], first[0], last[0]),
                                                    ("quodle-host", first_fds[1], first[1], last[1])):
            report.append("%s: descriptors %s after cycle 1, VmRSS %d kB after cycle %d; "
                          "%d descriptors, %d kB after %d"
                          % (who, sorted(fds0.items()), rss0 // 1024, baseline, len(fds1),
                             rss1 // 1024, CYCLES))
            assert fds1 == fds0, "%s: descriptors %s, then %s" % (who, fds0, fds1)
            assert rss1 - rss0 <= RSS_SLACK, "%s: VmRSS %d kB, then %d kB" % (who, rss0 // 1024,
                                                                             rss1 // 1024)
        print("\n%d cycles in %.1f s; %s" % (CYCLES, seconds, "; ".join(report)))
    finally:
        term.close()
