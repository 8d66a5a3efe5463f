#!/usr/bin/env python3
"""The line benchmarks: quodle86 in a pty of its own, as a user runs it,
against a host over a pty pair, measured beside the pty's own stop-and-wait
limit and beside lrzsz. Prints one table and writes it to bench/results.md.

Usage: run_bench.py BUILD_DIR [--quick] [--out FILE] [--host PROGRAM]

BUILD_DIR holds quodle86, pingpong, pace_relay and lean_peer (and
quodle-host, which is the host when it is there; --host lean takes the lean
peer instead). --quick runs a subset in under two minutes.
"""
import argparse
import concurrent.futures
import datetime
import fcntl
import os
import random
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = b"Quodle-86>"
ENDINGS = [b"Completed", b"Failed", b"Interrupted"]
MIB = 1 << 20
# The program's packet counter as the screen shows it (row 4, column 22).
PACKET_FIELD = b"\x1b[4;22H"
QUOTE = ord("#")
LINE_DATA = 91  # data characters in the longest packet


# ---- Processes and their CPU ------------------------------------------------

def cpu_ns(pid):
    """CPU time (user+sys) the process has used so far, in nanoseconds."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except OSError:
        return None


def user_share(pid):
    """(user, system) CPU ticks of the process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]), int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def work_counts(pid):
    """(read and write calls, voluntary context switches) of the process so
    far: counts that machine load does not change, as it changes times."""
    try:
        with open("/proc/%d/io" % pid) as f:
            io = dict(line.split(": ") for line in f.read().splitlines())
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":\t") for line in f.read().splitlines() if ":\t" in line)
        return int(io["syscr"]) + int(io["syscw"]), int(status["voluntary_ctxt_switches"])
    except (OSError, KeyError, ValueError):
        return None


def memory_kib(pid):
    """(peak resident set since the exec, anonymous resident pages now), in
    KiB. The peak counts file pages the kernel maps around each fault from
    the page cache, which vary from run to run; the program's own memory is
    its anonymous pages (fixed buffers, nothing freed), so they are the
    figure to compare. rusage would add the harness's pages from before the
    exec."""
    peak = anon = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1])
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1])
    return peak, anon


def reap(proc, timeout=10.0):
    """Waits for the process (SIGTERM, then SIGKILL, after `timeout`);
    returns (user+sys seconds, peak RSS in KiB) from wait4."""
    deadline = time.monotonic() + timeout
    killed = 0
    while True:
        pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return ru.ru_utime + ru.ru_stime, ru.ru_maxrss
        if time.monotonic() > deadline:
            os.kill(proc.pid, signal.SIGTERM if killed == 0 else signal.SIGKILL)
            killed += 1
            deadline = time.monotonic() + 2
        time.sleep(0.01)


def raw_pty():
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Console:
    """quodle86 on a pty of its own: keys in, the screen out."""

    def __init__(self, binary, cwd, line_path, rate=None, wrap=()):
        self.master, slave = os.openpty()
        set_size(slave, 25, 80)
        self.proc = subprocess.Popen(list(wrap) + [binary, "--line", line_path], stdin=slave, stdout=slave,
                                     stderr=slave, cwd=cwd, start_new_session=True, close_fds=True)
        os.close(slave)
        self.tail = bytearray()
        self.total = 0
        # A slow terminal (over ssh, a slow emulator): it reads `rate` bytes
        # a second at most, 1 KiB at a time; None reads at once.
        self.rate = rate
        self.rate_from = time.monotonic()
        self.rate_total = 0

    def throttle(self, deadline):
        if not self.rate:
            return
        due = self.rate_from + self.rate_total / self.rate
        pause = min(due - time.monotonic(), deadline - time.monotonic())
        if pause > 0:
            time.sleep(pause)

    def read_until(self, words, timeout):
        """Reads the screen until one of `words` appears in what arrives
        from now on; the word, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        start = len(self.tail)
        longest = max(len(w) for w in words)
        while True:
            view = bytes(self.tail[max(0, start - longest):])
            for w in words:
                if w in view:
                    return w
            start = len(self.tail)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.throttle(deadline)
            ready, _, _ = select.select([self.master], [], [], min(left, 1.0))
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 1024 if self.rate else 1 << 16)
            except OSError:
                return None
            if not chunk:
                return None
            self.total += len(chunk)
            self.rate_total += len(chunk)
            self.tail += chunk
            if len(self.tail) > 1 << 18:
                cut = len(self.tail) - (1 << 17)
                del self.tail[:cut]
                start -= cut

    def type(self, keys):
        os.write(self.master, keys)

    def packet_count(self):
        """The last packet count the screen showed (it counts modulo 65536)."""
        at = self.tail.rfind(PACKET_FIELD)
        if at < 0:
            return None
        digits = bytearray()
        for c in self.tail[at + len(PACKET_FIELD):]:
            if not 48 <= c <= 57:
                break
            digits.append(c)
        return int(digits) if digits else None

    def close(self):
        try:
            os.close(self.master)
        except OSError:
            pass


# ---- Contents ---------------------------------------------------------------

def make_random(size, seed=86):
    data = bytearray(random.Random(seed).randbytes(size))
    if data and data[-1] == 0x1A:
        data[-1] = 0  # a trailing ^Z would not be sent
    return bytes(data)


def make_text(size, seed=86):
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 9)))
             for _ in range(500)]
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 12)))
        out += line[:78] + b"\r\n"
    return bytes(out[:size])


def quoted_count(data):
    """How many bytes of `data` go out as a prefixed pair."""
    plain = bytes(b for b in range(256) if not ((b & 0x7F) < 0x20 or (b & 0x7F) == 0x7F or (b & 0x7F) == QUOTE))
    return len(data.translate(None, plain))


def packets_for(data, shown):
    """The transfer's packet count: S, F, the D packets, Z and B. The screen's
    counter wraps at 65536; the estimate from the encoded length picks the
    right turn of it."""
    encoded = len(data) + quoted_count(data)
    estimate = 4 + encoded / (LINE_DATA - 0.5)
    if shown is None:
        return round(estimate)
    turns = round((estimate - shown) / 65536)
    return shown + 65536 * turns


# ---- One transfer ------------------------------------------------------------

class Setup:
    def __init__(self, build, host):
        self.build = build
        self.quodle = os.path.join(build, "quodle86")
        self.relay = os.path.join(build, "pace_relay")
        self.pingpong = os.path.join(build, "pingpong")
        bundled = os.path.join(build, "quodle-host")
        if host == "auto":
            host = "bundled" if os.access(bundled, os.X_OK) else "lean"
        self.host = host
        self.host_bin = bundled if host == "bundled" else os.path.join(build, "lean_peer")
        self.cache = {}

    def host_argv(self, directory):
        if self.host == "bundled":
            return [self.host_bin, "--dir", directory]
        return [self.host_bin, directory]

    def content(self, kind, size):
        key = (kind, size)
        if key not in self.cache:
            self.cache[key] = make_random(size) if kind == "random" else make_text(size)
        return self.cache[key]


class Line:
    """A pty pair, or two joined by the paced relay: `program_path` is the
    device the program opens, `host_fd` the host's stdin and stdout."""

    def __init__(self, setup, bps=None):
        self.relay = None
        self.keep = []
        if bps is None:
            master, slave = raw_pty()
            self.program_path = os.ttyname(slave)
            self.host_fd = master
            self.keep = [master, slave]
        else:
            am, aslave = raw_pty()
            bm, bslave = raw_pty()
            self.program_path = os.ttyname(aslave)
            self.host_fd = bslave
            # The speed the line runs at, set on the device as stty would.
            for fd in (aslave, bslave):
                attrs = termios.tcgetattr(fd)
                attrs[4] = attrs[5] = getattr(termios, "B%d" % bps)
                termios.tcsetattr(fd, termios.TCSANOW, attrs)
            self.keep = [am, aslave, bm, bslave]
            self.relay = subprocess.Popen([setup.relay, str(bps), str(am), str(bm)], pass_fds=(am, bm),
                                          stdout=subprocess.PIPE, start_new_session=True)

    def close(self):
        """Closes the harness's ends; the relay's byte counts (program to
        host, host to program) and how late its timer woke on average (µs),
        or None."""
        counts = None
        if self.relay:
            self.relay.send_signal(signal.SIGTERM)
            out = self.relay.communicate(timeout=10)[0].decode()
            fields = dict(kv.split("=") for kv in out.split())
            counts = (int(fields["a_to_b"]), int(fields["b_to_a"]), float(fields["late_us"]))
        for fd in self.keep:
            try:
                os.close(fd)
            except OSError:
                pass
        return counts


def strace_counts(path):
    """The calls of each system call in an strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                counts[parts[-1]] = int(parts[3])
    return counts


def transfer(setup, direction, kind, size, bps=None, term_rate=None, strace=False):
    """One SEND or RECEIVE of `size` bytes of `kind`; a dict of figures.
    `term_rate`: quodle86's terminal reads that many bytes a second;
    `strace`: both programs run under strace -c, and the result holds their
    system calls."""
    data = setup.content(kind, size)
    work = tempfile.mkdtemp(prefix="quodle-bench-")
    disk, hostdir = os.path.join(work, "disk"), os.path.join(work, "host")
    os.mkdir(disk)
    os.mkdir(hostdir)
    name = "BIG.BIN"
    with open(os.path.join(disk if direction == "send" else hostdir, name), "wb") as f:
        f.write(data)
    line = Line(setup, bps)
    traces = (os.path.join(work, "prog.strace"), os.path.join(work, "host.strace"))
    wraps = [["strace", "-qq", "-c", "-o", t] if strace else [] for t in traces]
    host = subprocess.Popen(wraps[1] + setup.host_argv(hostdir), stdin=line.host_fd, stdout=line.host_fd,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    con = Console(setup.quodle, disk, line.program_path, term_rate, wraps[0])
    try:
        if con.read_until([PROMPT], 20) is None:
            raise SystemExit("no prompt from quodle86")
        command = b"send %s\r" % name.encode() if direction == "send" else b"receive %s\r" % name.encode()
        prog_cpu0, host_cpu0 = cpu_ns(con.proc.pid), cpu_ns(host.pid)
        work0, ticks0 = work_counts(con.proc.pid), user_share(con.proc.pid)
        t0 = time.monotonic()
        con.type(command)
        word = con.read_until(ENDINGS, 600)
        took = time.monotonic() - t0
        prog_cpu1, host_cpu1 = cpu_ns(con.proc.pid), cpu_ns(host.pid)
        work1, ticks1 = work_counts(con.proc.pid), user_share(con.proc.pid)
        if word != b"Completed":
            raise SystemExit("%s of %s: %r; the screen ended %r" % (direction, kind, word, bytes(con.tail[-300:])))
        shown = con.packet_count()
        con.read_until([PROMPT], 10)
        rss, anon = memory_kib(con.proc.pid)
        con.type(b"exit\r")
        reap(con.proc)
    finally:
        con.close()
    counts = line.close()
    reap(host)
    got_path = os.path.join(hostdir if direction == "send" else disk, name)
    with open(got_path, "rb") as f:
        got = f.read()
    # A received file ends on a whole record, filled with ^Z.
    if got[:len(data)] != data or got[len(data):].strip(b"\x1a"):
        raise SystemExit("%s of %s: the file arrived different" % (direction, kind))
    packets = packets_for(data, shown)
    result = {
        "seconds": took, "bytes": size, "packets": packets,
        "prog_cpu": (prog_cpu1 - prog_cpu0) / 1e9, "host_cpu": (host_cpu1 - host_cpu0) / 1e9,
        "rss_kib": rss, "anon_kib": anon,
        "calls": work1[0] - work0[0], "switches": work1[1] - work0[1],
        "screen_bytes": con.total,
        # The part of quodle86's CPU spent in its own code rather than the kernel.
        "user_part": (ticks1[0] - ticks0[0]) / max(1, ticks1[0] - ticks0[0] + ticks1[1] - ticks0[1]),
    }
    if counts:
        result["line_out"], result["line_in"], result["relay_late_us"] = counts
    if strace:
        result["prog_calls"], result["host_calls"] = strace_counts(traces[0]), strace_counts(traces[1])
    shutil.rmtree(work, ignore_errors=True)
    return result


def dir_listing(setup, files):
    """DIR at the bundled host's prompt, over CONNECT, of a directory of
    `files` files: seconds, bytes on the screen."""
    work = tempfile.mkdtemp(prefix="quodle-bench-")
    disk, hostdir = os.path.join(work, "disk"), os.path.join(work, "host")
    os.mkdir(disk)
    os.mkdir(hostdir)
    for i in range(files):
        with open(os.path.join(hostdir, "F%07d.TXT" % i), "wb") as f:
            f.write(b"x" * (i % 300))
    line = Line(setup)
    host = subprocess.Popen(setup.host_argv(hostdir), stdin=line.host_fd, stdout=line.host_fd,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    con = Console(setup.quodle, disk, line.program_path)
    try:
        if con.read_until([PROMPT], 20) is None:
            raise SystemExit("no prompt from quodle86")
        con.type(b"connect\r")
        con.type(b"\r")
        if con.read_until([b"Quodle-Host> "], 20) is None:
            raise SystemExit("no prompt from the host")
        bytes0 = con.total
        t0 = time.monotonic()
        con.type(b"DIR\r")
        # A line of the listing first: the prompt before it is no end.
        if con.read_until([b".TXT"], 60) is None or con.read_until([b"Quodle-Host> "], 600) is None:
            raise SystemExit("DIR did not end")
        took = time.monotonic() - t0
        shown = con.total - bytes0
        con.type(b"\x1cC")
        con.read_until([PROMPT], 10)
        con.type(b"exit\r")
        reap(con.proc)
    finally:
        con.close()
    line.close()
    reap(host)
    shutil.rmtree(work, ignore_errors=True)
    return {"seconds": took, "bytes": shown}


# A pause of the receiver longer than this is one of its time-outs, not
# the line: lrzsz waits 1 s and more before each retry.
STALL = 0.3


def io_bytes(pid):
    """Bytes the process has read and written so far, or None."""
    try:
        with open("/proc/%d/io" % pid) as f:
            io = dict(line.split(": ") for line in f.read().splitlines())
        return int(io["rchar"]) + int(io["wchar"])
    except (OSError, KeyError, ValueError):
        return None


def waiting_on_line(pid, timeout):
    """Waits until the process sleeps in a system call on its standard input
    (a read of its line), or `timeout` seconds; whether it got there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/syscall" % pid) as f:
                call = f.read().split()
        except (OSError, IndexError):
            return False
        if state == "S" and len(call) > 1 and call[1] == "0x0":
            return True
        time.sleep(0.002)
    return False


def lrzsz(setup, protocol, kind, size, bps=None):
    """lrzsz's sender and receiver over the same kind of line: ZMODEM (sz,
    rz) or XMODEM-CRC with 128-byte blocks (sx, rx -c).

    The session is over when the first of the two ends exits: rx after it
    has acknowledged the sender's EOT, sz after the receiver's ZFIN, which
    rz sends once the file is closed. The other end then gets a second. On
    a pty each end's exit discards what the other has not read yet (tcdrain
    returns before the far side has read, and the tcflush that follows
    throws the bytes away), so sz's closing "OO" is lost and rz would wait
    for it three times ten seconds: that wait is the pty's, not the
    transfer's, and is reported apart. rx flushes its input right after
    each answer, which on a pty at times throws away the next block: the
    receiver's pauses are recorded, to be told apart from the line's pace."""
    data = setup.content(kind, size)
    work = tempfile.mkdtemp(prefix="quodle-bench-lrzsz-")
    src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
    os.mkdir(src)
    os.mkdir(dst)
    with open(os.path.join(src, "big.bin"), "wb") as f:
        f.write(data)
    line = Line(setup, bps)
    side_a = os.open(line.program_path, os.O_RDWR | os.O_NOCTTY)
    if protocol == "zmodem":
        send, recv = ["sz", "-q", "big.bin"], ["rz", "-q", "-y"]
    else:
        send, recv = ["sx", "-q", "big.bin"], ["rx", "-q", "-c", "big.bin"]
    # The sender first, as a user starts it, and the receiver once the sender
    # listens, so that the receiver's first call finds it there.
    s = subprocess.Popen(send, stdin=side_a, stdout=side_a, stderr=subprocess.DEVNULL, cwd=src,
                         start_new_session=True)
    waiting_on_line(s.pid, 10)
    t0 = last_move = time.monotonic()
    moved, stalls = None, []  # the receiver's read and written bytes; its pauses
    r = subprocess.Popen(recv, stdin=line.host_fd, stdout=line.host_fd, stderr=subprocess.DEVNULL, cwd=dst,
                         start_new_session=True)
    deadline = t0 + 60 + 3 * size / (bps / 10 if bps else 100000)
    ends = {"send": s, "recv": r}
    done = {}  # name: (exit code, user+sys seconds)
    took = first = None
    stopped = []
    while len(done) < 2:
        if took is None:
            now, io = time.monotonic(), io_bytes(r.pid)
            if io != moved:
                if now - last_move > STALL:
                    stalls.append(now - last_move)
                moved, last_move = io, now
        for name, proc in ends.items():
            if name in done:
                continue
            pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                done[name] = (os.waitstatus_to_exitcode(status), ru.ru_utime + ru.ru_stime)
                if took is None:
                    took, first = time.monotonic() - t0, name
                    deadline = time.monotonic() + 1
        if len(done) < 2 and time.monotonic() > deadline:
            for name, proc in ends.items():
                if name not in done:
                    os.kill(proc.pid, signal.SIGKILL)
                    stopped.append(name)
            deadline = time.monotonic() + 10
        time.sleep(0.002)
    os.close(side_a)
    counts = line.close()
    with open(os.path.join(dst, "big.bin"), "rb") as f:
        got = f.read()
    shutil.rmtree(work, ignore_errors=True)
    if took is None or first in stopped or done[first][0] != 0:
        raise SystemExit("lrzsz %s: no end finished the session (%r)" % (protocol, done))
    # rx fills the last block with ^Z.
    if got[:len(data)] != data or got[len(data):].strip(b"\x1a"):
        raise SystemExit("lrzsz %s: the file arrived different" % protocol)
    blocks = -(-size // 128)
    result = {"protocol": protocol, "seconds": took, "bytes": size, "packets": blocks, "prog_cpu": done["send"][1],
              "host_cpu": done["recv"][1], "waiting": stopped, "stalls": stalls}
    if counts:
        result["line_out"], result["line_in"], result["relay_late_us"] = counts
    return result


def pingpong(setup, seconds, relay=None, bps=None):
    """The pty's stop-and-wait limit; through the paced relay, its floor
    (line_share: the part of the time the line carried bytes)."""
    argv = [setup.pingpong, str(seconds)] + ([relay, str(bps)] if relay else [])
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    return {k: float(v) for k, v in fields.items()}


def idle_wait(setup, seconds):
    """quodle86 waiting in RECEIVE for a host that never answers: its CPU
    share of a core over `seconds`."""
    work = tempfile.mkdtemp(prefix="quodle-bench-idle-")
    line = Line(setup)
    con = Console(setup.quodle, work, line.program_path)
    try:
        con.read_until([PROMPT], 20)
        con.type(b"receive\r")
        con.read_until([b"Waiting"], 10)
        c0, t0 = cpu_ns(con.proc.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_ns(con.proc.pid), time.monotonic()
        os.kill(con.proc.pid, signal.SIGTERM)
        reap(con.proc)
    finally:
        con.close()
        line.close()
        shutil.rmtree(work, ignore_errors=True)
    return (c1 - c0) / 1e9 / (t1 - t0)


# ---- The run -------------------------------------------------------------------

class Plan:
    """What a run measures. The full run keeps to ten minutes on a machine
    whose pty carries some 10,000 round trips a second: random data takes
    five runs of each direction, text three; the growth series takes 1 and
    4 MiB three times and 64 MiB once among them, and reuses the 16 MiB
    SEND runs."""

    def __init__(self, quick):
        self.quick = quick
        self.size = 2 * MIB if quick else 16 * MIB
        self.reps = {"random": 3, "text": 0} if quick else {"random": 5, "text": 3}
        self.ping_seconds = 0.4
        self.paced = [(115200, 64 * 1024)] if quick else [(9600, 32 * 1024), (115200, 256 * 1024)]
        # MiB: runs. Short transfers are the noisiest and the cheapest.
        self.growth = {1: 3, 4: 1} if quick else {1: 3, 4: 3, 16: 5, 64: 1}
        self.idle = 3 if quick else 10
        # lrzsz over a pty: ZMODEM streams the ratio's size in a fraction of
        # a second; XMODEM takes 256 KiB, since its time-outs there (some 6 s
        # each) come with the number of blocks.
        self.lrzsz_size = {"zmodem": self.size, "xmodem": 256 * 1024}
        self.lrzsz_runs = 3
        # A terminal reading 100 KB/s against one that reads at once: SEND
        # of 2 MiB random, the two taken in turn.
        self.term_rate = 100 * 1000
        self.term_size = 2 * MIB
        self.term_runs = 2 if quick else 3
        # System calls a packet, under strace: 1 MiB each way.
        self.strace_size = MIB
        self.dir_files = 50000


# The goals, each against the limit measured in the same run.
RATIO_GOAL = 0.95
CPU_GOAL = 1.2
TERM_GOAL = 1.05


def fmt(v, digits=0):
    return "{:,.{}f}".format(v, digits)


PEER_NAMES = {"xmodem": "XMODEM-CRC (sx/rx -c)", "zmodem": "ZMODEM (sz/rz)"}
SHORT_NAMES = {"xmodem": "XMODEM-CRC", "zmodem": "ZMODEM"}


def size_text(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // 1024)


def peer_figures(r, rs):
    """An lrzsz run's figures: time, file bytes/s, blocks/s, its receiver's
    pauses and the end it left waiting; `rs` are the runs it is the median of."""
    out = "%.2f s, %s B/s" % (r["seconds"], fmt(r["bytes"] / r["seconds"]))
    if r["protocol"] == "xmodem":
        out += ", %s blocks/s" % fmt(r["packets"] / r["seconds"], 1)
    paused = sum(r["stalls"])
    if paused:
        out += "; its receiver paused %d time%s, %.1f s in all: %s B/s without the pauses" % (
            len(r["stalls"]), "" if len(r["stalls"]) == 1 else "s", paused, fmt(r["bytes"] / (r["seconds"] - paused)))
    if len(rs) > 1:
        out += " (its runs %.2f to %.2f s)" % (min(x["seconds"] for x in rs), max(x["seconds"] for x in rs))
    left = sum(1 for x in rs if x["waiting"])
    if left:
        out += "; rz left waiting for the closing \"OO\"%s, not counted" % (
            "" if len(rs) == 1 else " after %d of %d runs" % (left, len(rs)))
    if "line_out" in r:
        out += "; CPU sender %.2f%% of a core" % (r["prog_cpu"] / r["seconds"] * 100)
    else:
        out += "; CPU sender %.2f s, receiver %.2f s" % (r["prog_cpu"], r["host_cpu"])
    return out


def peer_seconds(r, paced):
    """The time a peer's transfer is compared by. Over a pty, without the
    time-outs lrzsz's own flushes cause there (a serial line has none of
    them); on a paced line, all of it."""
    return r["seconds"] if paced else r["seconds"] - sum(r["stalls"])


def peer_line(ours, peers, size, paced):
    """Every peer's time for `size` bytes, file bytes/s and packets/s."""
    parts = ["quodle86 SEND %.2f s, %s B/s, %s packets/s of %.1f file bytes each" % (
        ours["seconds"], fmt(ours["bytes"] / ours["seconds"]), fmt(ours["packets"] / ours["seconds"], 1),
        ours["bytes"] / ours["packets"])]
    for protocol, r in peers.items():
        seconds = peer_seconds(r, paced)
        rate = r["bytes"] / seconds
        took = "%.2f s" % (size / rate) if r["bytes"] == size else "%.2f s at its %s runs' rate" % (
            size / rate, size_text(r["bytes"]))
        parts.append("%s %s, %s B/s%s, %s" % (
            SHORT_NAMES[protocol], took, fmt(rate), "" if seconds == r["seconds"] else " between its time-outs",
            "%s blocks/s of 128 file bytes" % fmt(r["packets"] / seconds, 1) if protocol == "xmodem"
            else "streaming, no answer awaited per block"))
    return "; ".join(parts)


def peer_verdict(ours, peers, rate):
    """Which peers move file bytes faster than ours, by how much, and why:
    on a paced line the bytes each block carries, over a pty the wait for
    each answer."""
    mine = ours["bytes"] / ours["seconds"]
    factors = {p: r["bytes"] / peer_seconds(r, rate) / mine for p, r in peers.items()}
    faster = [p for p in peers if factors[p] > 1]
    slower = [p for p in peers if factors[p] <= 1]
    out = []
    if faster:
        out.append("faster than ours: " + ", ".join("%s %.2f x" % (SHORT_NAMES[p], factors[p]) for p in faster))
    if slower:
        out.append("slower: " + ", ".join("%s %.2f x" % (SHORT_NAMES[p], factors[p]) for p in slower))
    per_packet = ours["bytes"] / ours["packets"]
    if rate:
        line_bytes = ours["line_out"] + ours["line_in"]
        out.append("the line is the limit, and our packet of 94 characters carries at most 91 of data, a "
                   "control byte or '#' taking two: %.1f file bytes a packet and its answer, where an XMODEM "
                   "block carries 128 in 133 and ZMODEM streams; ours reaches %.3f of what its protocol allows "
                   "(file bytes / capacity %.3f, ceiling %.3f)" % (
                       per_packet, line_bytes / rate / ours["seconds"], ours["bytes"] / rate / ours["seconds"],
                       ours["bytes"] / line_bytes))
    else:
        out.append("over a pty the round trip is the limit: ours carries %.1f file bytes a round trip, "
                   "XMODEM 128, and ZMODEM waits for no answer" % per_packet)
    for p, r in peers.items():
        paused = sum(r["stalls"])
        if not rate and paused > 1.5:
            out.append("with its time-outs %s is %.2f x ours: its receiver flushes its input right after each "
                       "answer, and over a pty the next block, there at once, is thrown away at times" % (
                           SHORT_NAMES[p], r["bytes"] / r["seconds"] / mine))
    return "; ".join(out)


def goal(ok):
    return "met" if ok else "**not met**"


def ratio_reason(rs, ping_cpu, pong_cpu):
    """Beside a ratio miss: how far its runs spread, and the ratio a round
    trip bound by CPU alone allows (both ping-pong sides' CPU over the
    program's and the host's a packet)."""
    ratios = sorted(r["ratio"] for r in rs)
    ours = statistics.median((r["prog_cpu"] + r["host_cpu"]) / r["packets"] * 1e6 for r in rs)
    return (" (its runs %.3f to %.3f; a round trip costs quodle86 and the host %.1f µs of CPU together, "
            "the ping-pong's two sides %.1f µs: bound by CPU, no better than %.2f)" % (
                ratios[0], ratios[-1], ours, ping_cpu + pong_cpu, (ping_cpu + pong_cpu) / ours))


def run(setup, plan, log):
    rows = []  # (section, what, figures, goal)
    notes = []

    def say(text):
        log.write(text + "\n")
        log.flush()

    # 1. Limit and ratio: each transfer between two ping-pong runs (the one
    # after a transfer is the one before the next), the cases taken in turn.
    # The growth series (5.) runs in the same rounds, so that every size
    # meets the same spells of the machine's load; its 16 MiB SEND runs are
    # the ratio's.
    say("limit and ratio: %d MiB, host %s; growth %s MiB" % (
        plan.size // MIB, setup.host, ", ".join(str(m) for m in plan.growth)))
    cases = [(d, k) for k in ("random", "text") for d in ("send", "receive") if plan.reps[k]]
    runs = {c: [] for c in cases}
    rounds = max(plan.reps.values())
    growth_order = [m for m in plan.growth if m * MIB != plan.size]
    growth_order = [m for rep in range(max(plan.growth.values())) for m in growth_order if rep < plan.growth[m]]
    growth_runs = {m: [] for m in plan.growth}
    pings = []
    last = [None]

    def measured(direction, kind, size):
        before = last[0] or pingpong(setup, plan.ping_seconds)
        r = transfer(setup, direction, kind, size)
        after = last[0] = pingpong(setup, plan.ping_seconds)
        pings.append(after)
        # The limit the transfer met: the pty's, just before and just after.
        ping = {k: (before[k] + after[k]) / 2 for k in before}
        r["limit"] = ping["rtt_per_s"]
        r["ratio"] = r["packets"] / r["seconds"] / ping["rtt_per_s"]
        # Its CPU a packet against a ping-pong side's a round trip, then.
        side = ping["ping_cpu_us"] if direction == "send" else ping["pong_cpu_us"]
        r["cpu_ratio"] = r["prog_cpu"] / r["packets"] * 1e6 / side
        say("  %s %s %d MiB: %.2f s, %s packets/s, limit %s, ratio %.3f, cpu %.1f us/packet (%.2f x), "
            "%.2f calls and %.2f switches a packet" % (
                direction, kind, size // MIB, r["seconds"], fmt(r["packets"] / r["seconds"]), fmt(r["limit"]),
                r["ratio"], r["prog_cpu"] / r["packets"] * 1e6, r["cpu_ratio"],
                r["calls"] / r["packets"], r["switches"] / r["packets"]))
        return r

    for rep in range(rounds):
        for case in cases:
            if rep < plan.reps[case[1]]:
                runs[case].append(measured(case[0], case[1], plan.size))
        share = growth_order[rep * len(growth_order) // rounds:(rep + 1) * len(growth_order) // rounds]
        for mib in share:
            growth_runs[mib].append(measured("send", "random", mib * MIB))
    if plan.size // MIB in growth_runs and ("send", "random") in runs:
        growth_runs[plan.size // MIB] = runs[("send", "random")]
    limit = statistics.median(p["rtt_per_s"] for p in pings)
    ping_cpu = statistics.median(p["ping_cpu_us"] for p in pings)
    pong_cpu = statistics.median(p["pong_cpu_us"] for p in pings)
    rows.append(("Limit", "pty ping-pong, 96-byte line / 6-byte reply", "%s round trips/s; CPU %.1f µs (writer) %.1f µs (answerer) per round trip" % (fmt(limit), ping_cpu, pong_cpu), ""))
    medians = {}
    for case in cases:
        rs = runs[case]
        m = {key: statistics.median(r[key] for r in rs)
             for key in ("seconds", "ratio", "prog_cpu", "host_cpu", "cpu_ratio")}
        m["packets"] = rs[0]["packets"]
        medians[case] = m
        d, k = case
        per_packet = m["prog_cpu"] / m["packets"] * 1e6
        rows.append(("Ratio", "%s %d MiB %s, median of %d" % (d.upper(), plan.size // MIB, k, len(runs[case])),
                     "%s B/s, %s packets/s, ratio %.3f" % (fmt(plan.size / m["seconds"]), fmt(m["packets"] / m["seconds"]), m["ratio"]),
                     "%.2f: %s" % (RATIO_GOAL, goal(m["ratio"] >= RATIO_GOAL)) +
                     ("" if m["ratio"] >= RATIO_GOAL else ratio_reason(rs, ping_cpu, pong_cpu))))
        rows.append(("CPU", "%s %s over a pty" % (d.upper(), k),
                     "quodle86 %.2f s (%.3f s/MiB, %.1f µs/packet = %.2f x a ping-pong side at the time); "
                     "host %.2f s (%.1f µs/packet)" % (
                         m["prog_cpu"], m["prog_cpu"] / (plan.size / MIB), per_packet, m["cpu_ratio"],
                         m["host_cpu"], m["host_cpu"] / m["packets"] * 1e6),
                     "%.2gx: %s" % (CPU_GOAL, goal(m["cpu_ratio"] <= CPU_GOAL)) + ("" if m["cpu_ratio"] <= CPU_GOAL else
                         " (its runs %.2f to %.2f; of its %.1f µs a packet %.1f µs in its own code, the rest in the "
                         "kernel's pty, poll and task switches)" % (
                             min(r["cpu_ratio"] for r in rs), max(r["cpu_ratio"] for r in rs), per_packet,
                             per_packet * statistics.median(r["user_part"] for r in rs)))))

    # 2b. A slow terminal: the transfer's time against one with a terminal
    # that reads at once, the runs taken in turn; and the screen's bytes.
    say("terminal reading %d B/s" % plan.term_rate)
    slow, fast = [], []
    for _ in range(plan.term_runs):
        fast.append(transfer(setup, "send", "random", plan.term_size))
        slow.append(transfer(setup, "send", "random", plan.term_size, term_rate=plan.term_rate))
        say("  at once %.2f s, slow %.2f s" % (fast[-1]["seconds"], slow[-1]["seconds"]))
    t_fast = statistics.median(r["seconds"] for r in fast)
    t_slow = statistics.median(r["seconds"] for r in slow)
    per = lambda rs: statistics.median(r["screen_bytes"] / r["packets"] for r in rs)
    rows.append(("Screen", "SEND %d MiB random, the terminal reading %s KB/s against one reading at once, median of %d" % (
                     plan.term_size // MIB, fmt(plan.term_rate / 1000), plan.term_runs),
                 "%.2f s against %.2f s: %.3f x; screen bytes a packet %.2f (slow) and %.2f (at once)" % (
                     t_slow, t_fast, t_slow / t_fast, per(slow), per(fast)),
                 "%.2fx: %s" % (TERM_GOAL, goal(t_slow / t_fast <= TERM_GOAL))))

    # 2c. System calls a packet, both programs under strace -c.
    if shutil.which("strace"):
        say("system calls under strace")
        for d in ("send", "receive"):
            r = transfer(setup, d, "random", plan.strace_size, strace=True)
            shown = []
            for who, calls in (("quodle86", r["prog_calls"]), (setup.host, r["host_calls"])):
                waits = {k: v for k, v in calls.items() if k in ("poll", "ppoll", "read", "write", "select", "pselect6")}
                shown.append("%s %.2f (%s)" % (who, sum(waits.values()) / r["packets"], ", ".join(
                    "%s %.2f" % (k, v / r["packets"]) for k, v in sorted(waits.items()))))
            rows.append(("Calls", "%s %s random under strace -c: poll, read and write calls a packet" % (
                d.upper(), size_text(plan.strace_size)), "; ".join(shown), ""))

    # 2d. DIR of a large directory at the bundled host's prompt.
    if setup.host == "bundled":
        say("DIR of %d files" % plan.dir_files)
        r = dir_listing(setup, plan.dir_files)
        rows.append(("DIR", "DIR of %s files at quodle-host's prompt, over CONNECT and a pty" % fmt(plan.dir_files),
                     "%.2f s, %s bytes on the screen, %s files/s" % (
                         r["seconds"], fmt(r["bytes"]), fmt(plan.dir_files / r["seconds"])), ""))

    # 3. lrzsz on the same pty pair, unpaced, and the peers side by side in
    # file bytes a second: what the user waits for.
    say("lrzsz over a pty")
    ours_send = dict(medians[("send", "random")], bytes=plan.size)
    pty_peers = {}
    for protocol in ("xmodem", "zmodem"):
        size = plan.lrzsz_size[protocol]
        rs = [lrzsz(setup, protocol, "random", size) for _ in range(plan.lrzsz_runs)]
        r = min(rs, key=lambda x: abs(x["seconds"] - statistics.median(y["seconds"] for y in rs)))
        pty_peers[protocol] = r
        rows.append(("lrzsz", "%s, %s random over a pty, median of %d" % (PEER_NAMES[protocol], size_text(size), len(rs)),
                     peer_figures(r, rs), ""))
        say("  %s: %s" % (protocol, peer_figures(r, rs)))
    rows.append(("Peers", "%s random over a pty: file bytes/s" % size_text(plan.size),
                 peer_line(ours_send, pty_peers, plan.size, False),
                 peer_verdict(ours_send, pty_peers, None)))

    # 2. and 4. Paced lines and the idle wait, side by side: each spends its
    # time waiting on the line, and together they take one transfer's time.
    say("paced lines and the idle wait, side by side")
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
        for bps, size in plan.paced:
            for d in ("send", "receive"):
                jobs[("ours", d, "random", bps)] = pool.submit(transfer, setup, d, "random", size, bps)
            jobs[("ours", "send", "text", bps)] = pool.submit(transfer, setup, "send", "text", size, bps)
            for protocol in ("xmodem", "zmodem"):
                for kind in ("random", "text"):
                    jobs[(protocol, "send", kind, bps)] = pool.submit(lrzsz, setup, protocol, kind, size, bps)
        idle = pool.submit(idle_wait, setup, plan.idle)
        floors = {bps: pool.submit(pingpong, setup, 3 if bps <= 9600 else 2, setup.relay, bps)
                  for bps, _ in plan.paced}
        floors = {bps: f.result() for bps, f in floors.items()}
        share = idle.result()
        results = {k: f.result() for k, f in jobs.items()}
    for bps, size in plan.paced:
        rate = bps / 10
        rows.append(("Paced", "ping-pong through the relay at %d bit/s (the floor)" % bps,
                     "line time / time %.3f" % floors[bps]["line_share"], ""))
        # What a round trip of the floor takes beyond its bytes' line time.
        floor_us = (1 - floors[bps]["line_share"]) / floors[bps]["rtt_per_s"] * 1e6
        for d, kind in (("send", "random"), ("receive", "random"), ("send", "text")):
            r = results[("ours", d, kind, bps)]
            line_bytes = r["line_out"] + r["line_in"]
            busy = line_bytes / rate / r["seconds"]
            cpu_share = r["prog_cpu"] / r["seconds"]
            limit_share = 0.005 if bps <= 9600 else 0.03
            rows.append(("Paced", "%s %d KiB %s at %d bit/s" % (d.upper(), size // 1024, kind, bps),
                         "%.2f s; line time / time %.3f; file bytes / capacity %.3f (ceiling %.3f); %s B out, %s B in" % (
                             r["seconds"], busy, size / rate / r["seconds"], size / line_bytes,
                             fmt(r["line_out"]), fmt(r["line_in"])),
                         "0.98: " + goal(busy >= 0.98) + ("" if busy >= 0.98 else
                             " (the relay's own floor is %.3f: a ping-pong round trip takes %.0f µs beyond its "
                             "line time, a packet here %.0f µs; the relay's timer woke %.0f µs late on average)" % (
                                 floors[bps]["line_share"], floor_us,
                                 (r["seconds"] - line_bytes / rate) / r["packets"] * 1e6, r["relay_late_us"]))))
            if kind == "random":
                rows.append(("CPU", "%s at %d bit/s" % (d.upper(), bps),
                             "quodle86 %.2f%% of a core (%.3f s, %.1f µs/packet); host %.2f%%" % (
                                 cpu_share * 100, r["prog_cpu"], r["prog_cpu"] / r["packets"] * 1e6,
                                 r["host_cpu"] / r["seconds"] * 100),
                             "%.1f%%: %s" % (limit_share * 100, goal(cpu_share < limit_share))))
            say("  %s %s %d: %.2f s, busy %.3f, cpu %.2f%%" % (d, kind, bps, r["seconds"], busy, cpu_share * 100))
        for kind in ("random", "text"):
            peers = {}
            for protocol in ("xmodem", "zmodem"):
                r = peers[protocol] = results[(protocol, "send", kind, bps)]
                line_bytes = r["line_out"] + r["line_in"]
                rows.append(("lrzsz", "%s %d KiB %s at %d bit/s" % (PEER_NAMES[protocol], size // 1024, kind, bps),
                             "%s; line time / time %.3f; file bytes / capacity %.3f" % (
                                 peer_figures(r, [r]), line_bytes / rate / r["seconds"], size / rate / r["seconds"]),
                             ""))
            rows.append(("Peers", "%d KiB %s at %d bit/s: file bytes/s" % (size // 1024, kind, bps),
                         peer_line(results[("ours", "send", kind, bps)], peers, size, True),
                         peer_verdict(results[("ours", "send", kind, bps)], peers, rate)))
    rows.append(("CPU", "waiting %d s in RECEIVE for a silent host" % plan.idle, "%.3f%% of a core" % (share * 100),
                 "0.5%%: %s" % goal(share < 0.005)))

    # 5. Memory and growth: each size's median time per MiB, from the runs
    # taken in the rounds of 1.
    runs_of = growth_runs
    per_mib, limits, calls, switches, cpu, rss = [], {}, {}, {}, {}, {}
    for mib, rs in runs_of.items():
        per_mib.append((mib, statistics.median(x["seconds"] for x in rs) / mib))
        limits[mib] = statistics.median(x["limit"] for x in rs)
        calls[mib] = statistics.median(x["calls"] / x["packets"] for x in rs)
        switches[mib] = statistics.median(x["switches"] / x["packets"] for x in rs)
        cpu[mib] = statistics.median(x["prog_cpu"] / x["packets"] for x in rs) * 1e6
        rss[mib] = (max(x["rss_kib"] for x in rs), max(x["anon_kib"] for x in rs))
    spread = max(v for _, v in per_mib) / min(v for _, v in per_mib) - 1
    verdict = "flat within 10%%: %s (spread %.1f%%" % (goal(spread <= 0.10), spread * 100)
    if spread > 0.10:
        # The reason, from what the load does not move: the program's system
        # calls and context switches a packet, beside the limit's own drift.
        def drift(d):
            return (max(d.values()) / min(d.values()) - 1) * 100
        same = drift(calls) <= 5 and drift(switches) <= 10
        verdict += "; the program's work a packet: %s read/write calls (%.1f%% apart), " \
                   "%s context switches (%.1f%%), CPU %s µs (%.1f%%); the pty limit beside the runs moved %.1f%%: %s" % (
                       "/".join("%.2f" % calls[m] for m in runs_of), drift(calls),
                       "/".join("%.2f" % switches[m] for m in runs_of), drift(switches),
                       "/".join("%.1f" % cpu[m] for m in runs_of), drift(cpu), drift(limits),
                       "the same work at every size, the time moved with the machine" if same
                       else "the work grows with the size")
    verdict += ")"
    rows.append(("Growth", "SEND random, median time per MiB of %s runs (the pty limit at the time)" %
                 "/".join(str(len(runs_of[m])) for m in runs_of),
                 ", ".join("%d MiB %.3f s (%s/s)" % (m, v, fmt(limits[m])) for m, v in per_mib),
                 verdict))
    anon = [rss[m][1] for m in rss]
    pages = (max(anon) - min(anon)) // 4
    rows.append(("Memory", "quodle86: anonymous resident KiB (peak RSS with file pages)",
                 ", ".join("%d MiB: %s (%s)" % (m, fmt(rss[m][1]), fmt(rss[m][0])) for m in sorted(rss)),
                 "same within a few pages: %s (%d pages apart)" % (goal(pages <= 4), pages)))
    return rows, notes


def table(rows, setup, plan, started, took):
    out = []
    out.append("# Benchmark results%s" % (" (quick)" if plan.quick else ""))
    out.append("")
    out.append("%s, %d cores, load average at start %s, host: %s, %.0f s." % (
        started.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), started_load, setup.host, took))
    out.append("")
    out.append("Other work shares the machine's cores, so absolute figures move from one "
               "minute to the next: every goal is a ratio against a limit measured in the same run "
               "(the pty ping-pong runs just before and after each transfer, or the transfer beside it).")
    out.append("")
    out.append("| Part | What | Figures | Goal |")
    out.append("|---|---|---|---|")
    for part, what, figures, g in rows:
        out.append("| %s | %s | %s | %s |" % (part, what, figures, g))
    return "\n".join(out) + "\n"


started_load = ""


def main():
    global started_load
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--host", choices=["auto", "bundled", "lean"], default="auto")
    args = ap.parse_args()
    for tool in ("sz", "rz", "sx", "rx"):
        if not shutil.which(tool):
            raise SystemExit("run_bench: %s not found; install lrzsz" % tool)
    setup = Setup(os.path.abspath(args.build), args.host)
    plan = Plan(args.quick)
    started = datetime.datetime.now()
    started_load = "%.2f %.2f %.2f" % os.getloadavg()
    t0 = time.monotonic()
    rows, _ = run(setup, plan, sys.stderr)
    text = table(rows, setup, plan, started, time.monotonic() - t0)
    sys.stdout.write(text)
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
