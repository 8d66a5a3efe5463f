"""The other programs on the same lines: lrzsz's XMODEM-CRC and ZMODEM,
and the ping-pong that measures the pty's stop-and-wait limit."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from harness import Line, check_arrived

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


def await_session(ends, t0, deadline):
    """Watches the two ends of an lrzsz session until both have exited:
    the first to exit ends the session, the other gets a second and is then
    killed. (time to the first exit, its name, {name: (exit code, user+sys
    seconds)}, the ends killed, the receiver's pauses)."""
    moved, last_move, stalls = None, t0, []  # the receiver's read and written bytes; its pauses
    done = {}
    took = first = None
    stopped = []
    while len(done) < 2:
        if took is None:
            now, io = time.monotonic(), io_bytes(ends["recv"].pid)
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
    return took, first, done, stopped, stalls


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
    t0 = time.monotonic()
    r = subprocess.Popen(recv, stdin=line.host_fd, stdout=line.host_fd, stderr=subprocess.DEVNULL, cwd=dst,
                         start_new_session=True)
    deadline = t0 + 60 + 3 * size / (bps / 10 if bps else 100000)
    took, first, done, stopped, stalls = await_session({"send": s, "recv": r}, t0, deadline)
    os.close(side_a)
    counts = line.close()
    try:
        if took is None or first in stopped or done[first][0] != 0:
            raise SystemExit("lrzsz %s: no end finished the session (%r)" % (protocol, done))
        # rx fills the last block with ^Z.
        check_arrived(os.path.join(dst, "big.bin"), data, "lrzsz %s" % protocol)
    finally:
        shutil.rmtree(work, ignore_errors=True)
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
