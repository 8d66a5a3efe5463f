"""The program with its console on a pty of its own, as a user's terminal
would run it, for tests that need its output as bytes rather than a screen:
read_until() waits for marks in what it shows, type() types keys, exit()
types EXIT and waits for its end, close() ends it in any case. Waits are
bounded by tmuxterm.TIMEOUT unless given a bound of their own."""

import os
import pty
import select
import signal
import time

from tmuxterm import POLL, TIMEOUT

PROMPT = b"Quodle-86>"


class Console:
    def __init__(self, argv, cwd=None):
        self.shown = bytearray()
        self.at = 0  # what read_until has consumed of `shown`
        self.status = None
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if cwd:
                    os.chdir(cwd)
                os.execv(argv[0], argv)
            finally:
                os._exit(127)

    def _read(self, timeout):
        """Reads what the program has shown within `timeout` seconds; False
        once the console is closed."""
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # EIO: the program and its children closed the pty
            return False
        self.shown += chunk
        return bool(chunk)

    def read_until(self, marks, timeout=None):
        """Waits for the first of `marks` (bytes, or a list of them) after
        what earlier calls consumed; returns the mark and consumes up to its
        end. Raises AssertionError with the output when none comes."""
        if isinstance(marks, bytes):
            marks = [marks]
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while True:
            found = [(self.shown.find(m, self.at), m) for m in marks]
            found = [(i, m) for i, m in found if i >= 0]
            if found:
                i, m = min(found)
                self.at = i + len(m)
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("none of %r on the console; %s" % (marks, self.report()))
            if not self._read(min(left, 1.0)):
                raise AssertionError("the console closed before %r; %s" % (marks, self.report()))

    def type(self, keys):
        os.write(self.fd, keys)

    def running(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is None

    def wait_exit(self, timeout=None):
        """Waits for the program to end, reading what it shows meanwhile;
        its exit status."""
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while self.running():
            if time.monotonic() > deadline:
                raise AssertionError("the program did not end; %s" % self.report())
            if not self._read(POLL):
                time.sleep(POLL)  # console closed, the process not yet ended
        return self.status

    def exit(self):
        """EXIT at the prompt; the exit status."""
        self.type(b"exit\r")
        return self.wait_exit()

    def close(self):
        """Ends the program if it still runs and closes the console."""
        if self.fd < 0:
            return
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.fd = -1

    def report(self):
        return "the console showed: %r" % bytes(self.shown[-600:])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
