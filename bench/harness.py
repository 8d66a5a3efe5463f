"""The harness of the line benchmarks: the processes and their CPU, quodle86
on a pty of its own (Console), the files sent, the line to the host (Line),
the hosts a transfer can talk to (HostEnd), and one transfer."""
import fcntl
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import tty

PROMPT = b"Quodle-86>"
ENDINGS = [b"Completed", b"Failed", b"Interrupted"]
MIB = 1 << 20
# The program's packet counter as the screen shows it (row 4, column 22).
PACKET_FIELD = b"\x1b[4;22H"
QUOTE = ord("#")
LINE_DATA = 91  # data characters in the longest packet

# The hosts the ratio rows measure, by the name --host takes: quodle-host on
# the far end of a pty pair, quodle86's own default (no --line: it spawns
# quodle-host on a pty of its own), and the lean stop-and-wait peer.
HOST_NAMES = {
    "quodle-host": "quodle-host over a pty pair",
    "default": "quodle86's default line (its own quodle-host)",
    "lean": "tools/lean_peer over a pty pair",
}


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


def child_pid(pid, timeout=10.0):
    """The child of the (single-threaded) process once it has one, as
    /proc lists it: the host quodle86 spawns for its default line. None
    when the process ends or has none after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
        except OSError:
            return None
        if children:
            return int(children[0])
        time.sleep(0.01)
    return None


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
    """quodle86 on a pty of its own: keys in, the screen out. Without a
    `line_path` it runs with no --line, its host the one it spawns; `env`
    is its environment (None: the harness's)."""

    def __init__(self, binary, cwd, line_path, rate=None, wrap=(), env=None):
        self.master, slave = os.openpty()
        set_size(slave, 25, 80)
        argv = list(wrap) + [binary] + (["--line", line_path] if line_path else [])
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                                     start_new_session=True, close_fds=True)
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


def check_arrived(path, data, what):
    """Stops the run when the file at `path` is not `data`; a received file
    ends on a whole record, filled with ^Z."""
    with open(path, "rb") as f:
        got = f.read()
    if got[:len(data)] != data or got[len(data):].strip(b"\x1a"):
        raise SystemExit("%s: the file arrived different" % what)


# ---- The hosts and the line ---------------------------------------------------

class Setup:
    """The programs of BUILD_DIR and the hosts the run measures: `hosts` in
    the ratio rows, `host` (one on a pty pair) for the rest of the table."""

    def __init__(self, build, host):
        self.build = build
        self.quodle = os.path.join(build, "quodle86")
        self.relay = os.path.join(build, "pace_relay")
        self.pingpong = os.path.join(build, "pingpong")
        self.bundled = os.path.join(build, "quodle-host")
        self.lean = os.path.join(build, "lean_peer")
        present = os.access(self.bundled, os.X_OK)
        if host == "bundled":
            host = "quodle-host"
        if host == "all":
            self.hosts = ["quodle-host", "default", "lean"] if present else ["lean"]
        elif host == "auto":
            self.hosts = ["quodle-host" if present else "lean"]
        else:
            self.hosts = [host]
        # Paced lines need a pty pair: quodle86's default runs them on
        # quodle-host, which is the same program.
        self.host = "quodle-host" if self.hosts[0] == "default" else self.hosts[0]
        self.cache = {}

    def host_argv(self, host, directory):
        if host == "quodle-host":
            return [self.bundled, "--dir", directory]
        return [self.lean, directory]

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


class HostEnd:
    """The host of one session and the directory it serves, below `work`.
    quodle-host and the lean peer run here on a Line; quodle86's default is
    the quodle-host it spawns itself, serving XDG_DATA_HOME/quodle86/host,
    with XDG_DATA_HOME and HOME inside `work`."""

    def __init__(self, setup, host, work):
        self.setup, self.host = setup, host
        self.line = self.proc = self.env = self.line_path = None
        if host == "default":
            data, home = os.path.join(work, "data"), os.path.join(work, "home")
            os.mkdir(home)
            self.dir = os.path.join(data, "quodle86", "host")
            os.makedirs(self.dir)
            self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=data)
        else:
            self.dir = os.path.join(work, "host")
            os.mkdir(self.dir)

    def start(self, bps=None, wrap=()):
        """Starts the host on its line (the default's starts with quodle86)."""
        if self.host == "default":
            if bps is not None or wrap:
                raise SystemExit("quodle86's default line is an unpaced pty, not traced")
            return
        self.line = Line(self.setup, bps)
        self.line_path = self.line.program_path
        self.proc = subprocess.Popen(list(wrap) + self.setup.host_argv(self.host, self.dir),
                                     stdin=self.line.host_fd, stdout=self.line.host_fd,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def pid(self, con):
        """The host's process id; the default's is quodle86's child."""
        pid = self.proc.pid if self.proc else child_pid(con.proc.pid)
        if pid is None:
            raise SystemExit("quodle86 started no host")
        return pid

    def close(self):
        """Closes the line and reaps the host (quodle86 reaps its own);
        the relay's counts, as Line.close."""
        counts = self.line.close() if self.line else None
        if self.proc:
            reap(self.proc)
        return counts


def start_session(setup, host, work, bps=None, wraps=((), ()), term_rate=None, before=None):
    """The host and quodle86 of one session, up to quodle86's prompt;
    `before(end)` runs once the host's directory is there, before either
    starts. (console, host end)."""
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    end = HostEnd(setup, host, work)
    if before:
        before(end)
    end.start(bps, wraps[1])
    con = Console(setup.quodle, disk, end.line_path, term_rate, wraps[0], end.env)
    if con.read_until([PROMPT], 20) is None:
        con.close()
        end.close()
        raise SystemExit("no prompt from quodle86")
    return con, end


def strace_counts(path):
    """The calls of each system call in an strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                counts[parts[-1]] = int(parts[3])
    return counts


# ---- Sessions -----------------------------------------------------------------

def timed_command(con, end, command, what):
    """Types SEND or RECEIVE (`what`, for a message) and waits for its end:
    its time and what the processes did meanwhile."""
    host_pid = end.pid(con)
    prog_cpu0, host_cpu0 = cpu_ns(con.proc.pid), cpu_ns(host_pid)
    work0, ticks0 = work_counts(con.proc.pid), user_share(con.proc.pid)
    t0 = time.monotonic()
    con.type(command)
    word = con.read_until(ENDINGS, 600)
    took = time.monotonic() - t0
    prog_cpu1, host_cpu1 = cpu_ns(con.proc.pid), cpu_ns(host_pid)
    work1, ticks1 = work_counts(con.proc.pid), user_share(con.proc.pid)
    if word != b"Completed":
        raise SystemExit("%s: %r; the screen ended %r" % (what, word, bytes(con.tail[-300:])))
    return {
        "seconds": took, "shown": con.packet_count(),
        "prog_cpu": (prog_cpu1 - prog_cpu0) / 1e9, "host_cpu": (host_cpu1 - host_cpu0) / 1e9,
        "calls": work1[0] - work0[0], "switches": work1[1] - work0[1],
        # The part of quodle86's CPU spent in its own code rather than the kernel.
        "user_part": (ticks1[0] - ticks0[0]) / max(1, ticks1[0] - ticks0[0] + ticks1[1] - ticks0[1]),
    }


def transfer(setup, direction, kind, size, bps=None, term_rate=None, strace=False, host=None):
    """One SEND or RECEIVE of `size` bytes of `kind` with `host` (the run's
    own by default); a dict of figures. `term_rate`: quodle86's terminal
    reads that many bytes a second; `strace`: both programs run under
    strace -c, and the result holds their system calls."""
    data = setup.content(kind, size)
    work = tempfile.mkdtemp(prefix="quodle-bench-")
    name = "BIG.BIN"
    disk = os.path.join(work, "disk")

    def place(end):
        with open(os.path.join(disk if direction == "send" else end.dir, name), "wb") as f:
            f.write(data)

    traces = (os.path.join(work, "prog.strace"), os.path.join(work, "host.strace"))
    wraps = [["strace", "-qq", "-c", "-o", t] if strace else [] for t in traces]
    what = "%s of %s" % (direction, kind)
    con, end = start_session(setup, host or setup.host, work, bps, wraps, term_rate, place)
    try:
        result = timed_command(con, end, b"%s %s\r" % (direction.encode(), name.encode()), what)
        con.read_until([PROMPT], 10)
        result["rss_kib"], result["anon_kib"] = memory_kib(con.proc.pid)
        con.type(b"exit\r")
        reap(con.proc)
    finally:
        con.close()
    counts = end.close()
    check_arrived(os.path.join(end.dir if direction == "send" else disk, name), data, what)
    result.update(bytes=size, packets=packets_for(data, result.pop("shown")), screen_bytes=con.total)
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

    def fill(end):
        for i in range(files):
            with open(os.path.join(end.dir, "F%07d.TXT" % i), "wb") as f:
                f.write(b"x" * (i % 300))

    con, end = start_session(setup, setup.host, work, before=fill)
    try:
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
    end.close()
    shutil.rmtree(work, ignore_errors=True)
    return {"seconds": took, "bytes": shown}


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
