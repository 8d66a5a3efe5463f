#!/usr/bin/env python3
"""A fault-injecting relay for the packet line.

    fault_relay.py [options] -- COMMAND [ARG...]

Runs COMMAND (normally quodle-host) and relays bytes both ways between it
and the relay's own stdin/stdout, which are the program's line:

    quodle86 --line exec:"python3 tools/fault_relay.py --seed 7 --drop 0.02 \\
                          -- quodle-host --dir D --timeout 1"

The bytes are cut into packet lines, each from an SOH up to its end-of-line,
and faults hit whole packet lines. Each fault kind has its own rate (the
chance that it hits a packet line) and its own random generator per
direction, seeded from --seed: the same seed and the same traffic give the
same faults, and changing one rate leaves the others' choices alone. Bytes
outside packet lines pass unchanged.

    --drop P         the packet line is lost
    --dup P          it arrives twice
    --truncate P     it is cut short; its end-of-line is kept
    --noise P        1 to --noise-max bytes of noise precede it on its line
    --noise-line P   a line of noise of its own (noise, end-of-line) precedes it
    --delay P        it is held back up to --delay-max seconds; what follows
                     it the same way waits behind it, as on a slow line
    --flip P         one bit of one of its bytes, SOH to end-of-line, is inverted

Noise holds no SOH and no end-of-line, so it never frames a packet itself.
Every flip is judged by a model of a packet receiver: "detected" (no valid
packet left on the line), "intact" (the same packet still reads, as when the
end-of-line itself was hit) or "undetected" (a packet with a valid check but
another type, number or data: corruption the checksum let through).

--direction limits faults to one way (to-host: from the program to COMMAND;
to-program: back). --spare TYPES passes packets of those type letters, and
the next packet line the other way (their answer), untouched: the program
keeps no timer, so a lost RECEIVE request would be waited for until the
user pressed RETURN.

--lose TYPES drops the first packet line of each of those type letters, and
--lose-answer TYPES the first answer (the next packet line the other way)
to a packet of each, once per direction: the final packets (Z, B) and their
acknowledgements, lost on purpose.

--log FILE is rewritten as JSON with the counts per direction and kind
whenever the line falls idle, and at the end (then with "ended": true);
--trace FILE gets a timed line per fault. The counts also go to stderr at
the end. When stderr is a terminal (the program's line, under exec:), the
relay's and COMMAND's messages go to --stderr FILE instead (default
/dev/null), never onto the line. --pty gives COMMAND a raw pty instead of
pipes. --ready FILE is created once the relay's line is raw (should it be
a terminal that is not) and COMMAND runs.

The relay ends when either side closes, or on SIGTERM or SIGHUP; it then
ends COMMAND too.
"""

import argparse
import json
import os
import random
import select
import signal
import subprocess
import sys
import termios
import time
import tty
from collections import deque

SOH = 0x01
CR = 0x0D

KINDS = ("drop", "dup", "truncate", "noise", "noise_line", "delay", "flip")
FLIP_OUTCOMES = ("detected", "intact", "undetected")
DIRECTIONS = ("to-host", "to-program")

# A "packet line" that runs on this long without an end-of-line is passed on
# as plain bytes; one left unfinished this long (seconds) likewise.
LINE_LIMIT = 1024
HOLD_LIMIT = 1.0
DRAIN = 2.0
READ_SIZE = 65536
STARTED = time.monotonic()


# ---- packets ----

def fold_check(s):
    """The folded 6-bit check of an 8-bit sum."""
    s &= 0xFF
    return (s + (s >> 6)) & 63


def frame(kind, seq, data=b"", eol=CR):
    """SOH LEN SEQ TYPE DATA CHECK EOL."""
    body = bytes([len(data) + 35, (seq & 63) + 32, ord(kind)]) + bytes(data)
    return bytes([SOH]) + body + bytes([fold_check(sum(body)) + 32, eol])


def parse_line(line, eol=CR):
    """The packet a receiver takes from one line (the bytes up to its first
    end-of-line), as (type, seq, data), or None. Bytes before the first SOH
    are skipped, an SOH inside the packet starts it over, LEN must lie
    between '#' and '~', and the line must hold LEN's worth of characters
    before its end-of-line; what follows CHECK is not looked at."""
    end = line.find(bytes([eol]))
    if end >= 0:
        line = line[:end]
    i = line.find(bytes([SOH]))
    if i < 0:
        return None
    i += 1
    while True:
        fields = []
        while len(fields) < 3:
            if i >= len(line):
                return None
            c = line[i]
            i += 1
            if c == SOH:
                fields = []
                continue
            fields.append(c)
            if len(fields) == 1 and not 35 <= c <= 126:
                return None
        n = fields[0] - 35
        data = bytearray()
        restart = False
        for _ in range(n + 1):  # the data, then CHECK
            if i >= len(line):
                return None
            c = line[i]
            i += 1
            if c == SOH:
                restart = True
                break
            data.append(c)
        if restart:
            continue
        check = data.pop()
        if (check - 32) & 0xFF != fold_check(sum(fields) + sum(data)):
            return None
        return chr(fields[2]), (fields[1] - 32) & 0xFF, bytes(data)


def judge_flip(original, flipped, eol=CR):
    """What a receiver makes of a packet line with a bit flipped: the lines
    the flipped bytes make up are read one by one."""
    want = parse_line(original, eol)
    got = []
    rest = flipped
    while rest:
        end = rest.find(bytes([eol]))
        piece, rest = (rest, b"") if end < 0 else (rest[:end + 1], rest[end + 1:])
        p = parse_line(piece, eol)
        if p is not None:
            got.append(p)
    if any(p != want for p in got):
        return "undetected"
    return "intact" if got else "detected"


# ---- faults ----

class Faults:
    """The fault choices for one direction."""

    def __init__(self, direction, opts):
        self.direction = direction
        self.opts = opts
        self.rates = {k: getattr(opts, k) for k in KINDS}
        if opts.direction not in ("both", direction):
            self.rates = {k: 0.0 for k in KINDS}
        self.rng = {k: random.Random("%d/%s/%s" % (opts.seed, direction, k)) for k in KINDS}
        self.counts = {"packets": 0, "bytes": 0, "spared": 0, "lost": 0}
        self.counts.update({k: 0 for k in KINDS})
        self.counts.update({"flip_" + o: 0 for o in FLIP_OUTCOMES})
        self.spare_next = False
        self.targeted = opts.direction in ("both", direction)
        self.lost = set()           # types whose first line was dropped
        self.answer_lost = set()    # types whose first answer was dropped
        self.lose_next = False      # the next line answers a --lose-answer packet

    def lose(self, kind, trace, why):
        self.counts["lost"] += 1
        if trace:
            trace.write("%.3f %s lost %s\n" % (time.monotonic() - STARTED, self.direction, why))

    def noise(self, rng):
        n = rng.randint(1, self.opts.noise_max)
        return bytes(rng.choice(NOISE_BYTES[self.opts.eol]) for _ in range(n))

    def apply(self, line, trace):
        """The pieces (delay in seconds, bytes) that a packet line becomes."""
        eol = self.opts.eol
        self.counts["packets"] += 1
        # Every kind draws once per packet line, so that each kind's stream
        # depends only on the number of packet lines, never on other kinds.
        hit = {k: self.rng[k].random() < self.rates[k] for k in KINDS}
        kind = chr(line[3]) if len(line) > 3 else "?"
        what = "%s %s" % (kind, (line[2] - 32) & 63 if len(line) > 2 else "?")

        def note(k, detail=""):
            self.counts[k] += 1
            if trace:
                trace.write("%.3f %s %s %s%s\n" % (time.monotonic() - STARTED, self.direction, k,
                                                     what, detail))

        if hit["drop"]:
            note("drop")
            return []
        if hit["flip"]:
            rng = self.rng["flip"]
            pos = rng.randrange(len(line))
            bit = rng.randrange(8)
            flipped = bytearray(line)
            flipped[pos] ^= 1 << bit
            outcome = judge_flip(bytes(line), bytes(flipped), eol)
            self.counts["flip_" + outcome] += 1
            note("flip", " byte %d bit %d: %s" % (pos, bit, outcome))
            line = bytes(flipped)
        if hit["truncate"] and len(line) > 2:
            keep = self.rng["truncate"].randrange(1, len(line) - 1)
            note("truncate", " to %d of %d" % (keep, len(line) - 1))
            line = line[:keep] + bytes([eol])
        if hit["noise"]:
            junk = self.noise(self.rng["noise"])
            note("noise", " %d bytes" % len(junk))
            line = junk + line
        pieces = [line]
        if hit["noise_line"]:
            junk = self.noise(self.rng["noise_line"])
            note("noise_line", " %d bytes" % len(junk))
            pieces.insert(0, junk + bytes([eol]))
        if hit["dup"]:
            note("dup")
            pieces.append(line)
        delay = 0.0
        if hit["delay"]:
            delay = self.rng["delay"].uniform(0, self.opts.delay_max)
            note("delay", " %.3f s" % delay)
        return [(delay, b"".join(pieces))]


def _noise_bytes():
    table = {}
    for eol in range(256):
        table[eol] = [b for b in range(256) if b not in (SOH, eol)]
    return table


NOISE_BYTES = _noise_bytes()


# ---- relaying ----

class Direction:
    """One way through the relay: cuts what is read into packet lines,
    applies the faults, and queues the result for writing in order."""

    def __init__(self, name, out_fd, opts, trace):
        self.name = name
        self.out_fd = out_fd
        self.opts = opts
        self.trace = trace
        self.faults = Faults(name, opts)
        self.other = None
        self.line = None  # the packet line being collected, from its SOH
        self.line_began = 0.0
        self.queue = deque()  # (release time, bytes)
        self.last_release = 0.0
        self.out = bytearray()  # released, being written
        self.closed_in = False  # nothing more will be read for this way
        self.closed = False  # nothing more can be written

    def _enqueue(self, delay, data, now):
        if not data:
            return
        release = max(now + delay, self.last_release)
        self.last_release = release
        self.queue.append((release, data))

    def _packet_line(self, line, now):
        kind = chr(line[3]) if len(line) > 3 else ""
        f = self.faults
        if f.lose_next:
            f.lose_next = False
            f.lose(kind, self.trace, "%s answering" % kind)
            return
        if f.targeted and kind and kind in self.opts.lose and kind not in f.lost:
            f.lost.add(kind)
            f.lose(kind, self.trace, kind)
            return
        if f.targeted and kind and kind in self.opts.lose_answer and kind not in f.answer_lost:
            f.answer_lost.add(kind)
            self.other.faults.lose_next = True
        spare = self.faults.spare_next or (kind and kind in self.opts.spare)
        self.faults.spare_next = False
        if kind and kind in self.opts.spare:
            self.other.faults.spare_next = True
        if spare:
            self.faults.counts["packets"] += 1
            self.faults.counts["spared"] += 1
            self._enqueue(0.0, line, now)
            return
        for delay, data in self.faults.apply(line, self.trace):
            self._enqueue(delay, data, now)

    def feed(self, data, now):
        self.faults.counts["bytes"] += len(data)
        eol = self.opts.eol
        plain = bytearray()
        for b in data:
            if self.line is None:
                if b == SOH:
                    self._enqueue(0.0, bytes(plain), now)
                    plain.clear()
                    self.line = bytearray([b])
                    self.line_began = now
                else:
                    plain.append(b)
                continue
            self.line.append(b)
            if b == eol:
                line, self.line = bytes(self.line), None
                self._packet_line(line, now)
            elif len(self.line) >= LINE_LIMIT:
                self._enqueue(0.0, bytes(self.line), now)
                self.line = None
        self._enqueue(0.0, bytes(plain), now)

    def flush_unfinished(self, now, force=False):
        """Passes on a packet line that has waited too long for its end."""
        if self.line is not None and (force or now - self.line_began >= HOLD_LIMIT):
            self._enqueue(0.0, bytes(self.line), now)
            self.line = None

    def release(self, now):
        while self.queue and self.queue[0][0] <= now:
            self.out += self.queue.popleft()[1]

    def next_release(self):
        times = []
        if self.queue:
            times.append(self.queue[0][0])
        if self.line is not None:
            times.append(self.line_began + HOLD_LIMIT)
        return min(times) if times else None

    def write_some(self):
        """Writes what it can without blocking; False when the far end is gone."""
        try:
            n = os.write(self.out_fd, self.out)
        except BlockingIOError:
            return True
        except OSError:
            return False
        del self.out[:n]
        return True

    def idle(self):
        return self.line is None and not self.queue and not self.out


class Log:
    def __init__(self, opts, directions):
        self.path = opts.log
        self.opts = opts
        self.directions = directions
        self.written = None

    def summary(self, ended):
        return {
            "seed": self.opts.seed,
            "rates": {k: getattr(self.opts, k) for k in KINDS},
            "ended": ended,
            "counts": {d.name: dict(d.faults.counts) for d in self.directions},
        }

    def write(self, ended=False):
        if not self.path:
            return
        text = json.dumps(self.summary(ended), indent=1, sort_keys=True)
        if text == self.written:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text + "\n")
        os.replace(tmp, self.path)
        self.written = text


class Stop:
    """SIGTERM and SIGHUP end the relay from its loop; a signal only wakes
    the loop (through a pipe select watches), so that the relay's last log
    is never cut short."""

    requested = False
    wake_r = wake_w = -1

    @classmethod
    def install(cls):
        cls.wake_r, cls.wake_w = os.pipe()
        os.set_blocking(cls.wake_r, False)
        os.set_blocking(cls.wake_w, False)
        signal.set_wakeup_fd(cls.wake_w)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, cls._handler)

    @classmethod
    def _handler(cls, signum, frame):
        cls.requested = True


def set_nonblocking(fd):
    os.set_blocking(fd, False)


def start_command(opts):
    if opts.pty:
        master, slave = os.openpty()
        tty.setraw(slave, termios.TCSANOW)
        child = subprocess.Popen(opts.command, stdin=slave, stdout=slave, close_fds=True)
        os.close(slave)
        return child, master, master
    child = subprocess.Popen(opts.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             close_fds=True, bufsize=0)
    return child, child.stdout.fileno(), child.stdin.fileno()


def end_command(child):
    if child.poll() is not None:
        return
    child.terminate()
    try:
        child.wait(timeout=0.5)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def relay(opts):
    trace = open(opts.trace, "a", buffering=1) if opts.trace else None
    prog_in, prog_out = 0, 1
    if os.isatty(prog_in):
        tty.setraw(prog_in, termios.TCSANOW)
    child, host_in, host_out = start_command(opts)
    if opts.ready:
        open(opts.ready, "w").close()
    to_host = Direction("to-host", host_out, opts, trace)
    to_prog = Direction("to-program", prog_out, opts, trace)
    to_host.other, to_prog.other = to_prog, to_host
    directions = (to_host, to_prog)
    log = Log(opts, directions)
    for fd in (prog_in, prog_out, host_in, host_out):
        set_nonblocking(fd)
    sources = {prog_in: to_host, host_in: to_prog}
    reading = {prog_in, host_in}
    # Once the program's side has closed, what is queued for COMMAND still
    # goes to it, its input is then closed (not on a pty, which has one
    # descriptor for both ways), and its output relayed until it ends (for
    # DRAIN seconds at most). Once COMMAND's side has closed, what
    # is queued for the program goes to it, and the relay ends.
    drain_until = None
    try:
        while not Stop.requested:
            now = time.monotonic()
            for d in directions:
                d.flush_unfinished(now, force=d.closed_in)
                d.release(now)
            if prog_in not in reading and to_host.idle() and not to_host.closed:
                if host_out != host_in:
                    os.close(host_out)
                to_host.closed = True
            if host_in not in reading and (to_prog.idle() or to_prog.closed):
                break
            if drain_until is not None and now > drain_until:
                break
            readers = list(reading) + [Stop.wake_r]
            writers = [d.out_fd for d in directions if d.out and not d.closed]
            waits = [t for t in (d.next_release() for d in directions) if t is not None]
            timeout = max(0.0, min(waits) - now) if waits else 0.2
            r, w, _ = select.select(readers, writers, [], min(timeout, 0.2))
            now = time.monotonic()
            for fd in r:
                if fd == Stop.wake_r:
                    try:
                        os.read(fd, 64)
                    except BlockingIOError:
                        pass
                    continue
                d = sources[fd]
                try:
                    data = os.read(fd, READ_SIZE)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""  # EIO: a pty whose other side has gone
                if not data:
                    reading.discard(fd)
                    d.closed_in = True
                    if fd == prog_in:
                        drain_until = now + DRAIN
                    continue
                d.feed(data, now)
            for d in directions:
                if d.out_fd in w and not d.closed and not d.write_some():
                    d.closed = True
                    if d is to_prog:
                        Stop.requested = True  # the program has gone
            if not r and not w:
                log.write()
    finally:
        log.write(ended=True)
        end_command(child)
        if trace:
            trace.close()
    return log.summary(True)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="fault_relay.py",
                                description="A fault-injecting relay for the packet line.")
    p.add_argument("--seed", type=int, default=0)
    for k in KINDS:
        p.add_argument("--" + k.replace("_", "-"), dest=k, type=float, default=0.0, metavar="P")
    p.add_argument("--noise-max", type=int, default=16, metavar="N")
    p.add_argument("--delay-max", type=float, default=1.5, metavar="SECONDS")
    p.add_argument("--direction", choices=("both",) + DIRECTIONS, default="both")
    p.add_argument("--spare", default="", metavar="TYPES")
    p.add_argument("--lose", default="", metavar="TYPES")
    p.add_argument("--lose-answer", default="", metavar="TYPES")
    p.add_argument("--eol", type=int, default=CR, metavar="BYTE")
    p.add_argument("--log", metavar="FILE")
    p.add_argument("--trace", metavar="FILE")
    p.add_argument("--stderr", default=os.devnull, metavar="FILE")
    p.add_argument("--ready", metavar="FILE")
    p.add_argument("--pty", action="store_true")
    p.add_argument("command", nargs=argparse.REMAINDER)
    opts = p.parse_args(argv)
    if opts.command and opts.command[0] == "--":
        opts.command = opts.command[1:]
    if not opts.command:
        p.error("no command to relay to (give it after --)")
    for k in KINDS:
        if not 0.0 <= getattr(opts, k) <= 1.0:
            p.error("--%s must lie between 0 and 1" % k.replace("_", "-"))
    if opts.noise_max < 1:
        p.error("--noise-max must be at least 1")
    if opts.delay_max < 0:
        p.error("--delay-max must not be negative")
    return opts


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    if os.isatty(2):
        # The line, under exec: only packets and the command's output belong
        # on it. (A bad option is shown on it all the same.)
        err = os.open(opts.stderr, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(err, 2)
        os.close(err)
    Stop.install()
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    saved = termios.tcgetattr(0) if os.isatty(0) else None
    try:
        summary = relay(opts)
    finally:
        if saved is not None:
            try:
                termios.tcsetattr(0, termios.TCSANOW, saved)
            except termios.error:
                pass
    for name, counts in summary["counts"].items():
        shown = " ".join("%s=%d" % (k, v) for k, v in sorted(counts.items()) if v)
        print("fault_relay: %s: %s" % (name, shown), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
