"""Runs a program in a private tmux server and plays its user.

Term(argv) starts argv in an 80 x 25 pane on its own tmux socket; send()
types bytes (control keys included), screen() reads the pane's text,
wait_for() waits for text to appear, wait_exit() for the program's end,
close() ends the server and the program. Standard library only.

Every wait is bounded by TIMEOUT seconds (the environment's
QUODLE_E2E_TIMEOUT, default 30): far beyond what an idle machine needs, so
that a loaded one does not fail a good program.
"""

import os
import shlex
import signal
import subprocess
import time

COLUMNS = 80
ROWS = 25

TIMEOUT = float(os.environ.get("QUODLE_E2E_TIMEOUT", "30"))
POLL = 0.05

_counter = 0


def _socket_name():
    global _counter
    _counter += 1
    # Random too, so that a server left by an earlier run of this pid is never met.
    return "quodle-e2e-%d-%d-%s" % (os.getpid(), _counter, os.urandom(3).hex())


class Term:
    def __init__(self, argv, cwd=None, env=None, columns=COLUMNS, rows=ROWS):
        self.socket = _socket_name()
        command = " ".join(shlex.quote(a) for a in argv)
        # remain-on-exit keeps the pane after the program ends, so that its
        # last screen and its exit status can still be read.
        self._tmux("-f", "/dev/null", "start-server", ";",
                   "set-option", "-g", "remain-on-exit", "on", ";",
                   "new-session", "-d", "-s", "e2e", "-x", str(columns), "-y", str(rows),
                   "-c", str(cwd or os.getcwd()), *self._env_args(env), command)
        # The pane's process is the program itself (the shell execs a simple
        # command); its start time tells it from a later process of that pid.
        try:
            pid, path = self._tmux("display-message", "-p", "-t", "e2e",
                                   "#{pane_pid} #{socket_path}").split(None, 1)
        except Exception:
            self._tmux("kill-server", check=False)
            raise
        self.pid, self._socket_path = int(pid), path.strip()
        self._started = _start_time(self.pid)

    @staticmethod
    def _env_args(env):
        args = []
        for key, value in (env or {}).items():
            args += ["-e", "%s=%s" % (key, value)]
        return args

    def _tmux(self, *args, check=True):
        result = subprocess.run(["tmux", "-L", self.socket, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        if check and result.returncode != 0:
            raise RuntimeError("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    # ---- keys ----

    def send(self, keys):
        """Types keys: a str (each character one byte) or bytes, sent in
        hex so that control keys and tmux's own words pass unchanged."""
        if isinstance(keys, str):
            keys = keys.encode("latin-1")
        if keys:
            self._tmux("send-keys", "-t", "e2e", "-H", *("%02x" % b for b in keys))

    def keys(self, *names):
        """Presses keys by tmux's names (Up, BSpace, C-h, F1), each sent as
        the pane's terminal sends it."""
        self._tmux("send-keys", "-t", "e2e", *names)

    def resize(self, columns, rows):
        """Gives the window a new size, as a user resizing it would."""
        self._tmux("resize-window", "-t", "e2e", "-x", str(columns), "-y", str(rows))

    def type(self, keys, pause=0.02):
        """Types keys one at a time, as a user does."""
        for k in keys:
            self.send(k)
            time.sleep(pause)

    # ---- screen ----

    def screen(self):
        """The pane's rows, trailing blanks removed, always ROWS of them."""
        text = self._tmux("capture-pane", "-p", "-t", "e2e")
        rows = [r.rstrip() for r in text.split("\n")]
        rows = rows[:ROWS]
        return rows + [""] * (ROWS - len(rows))

    def text(self):
        return "\n".join(self.screen())

    def cursor(self):
        """(column, row) of the cursor, both from 0."""
        x, y = self._tmux("display-message", "-p", "-t", "e2e",
                          "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def styled_screen(self):
        """The pane's rows with their colours and attributes as escape
        sequences (tmux's own rendering of them)."""
        text = self._tmux("capture-pane", "-p", "-e", "-t", "e2e")
        return text.split("\n")[:ROWS]

    def record_output(self, path):
        """From now on appends every byte the program writes to the pane to
        the file at path, as it was written."""
        self._tmux("pipe-pane", "-t", "e2e", "cat >> %s" % shlex.quote(path))

    def pane_pid(self):
        return self.pid

    def row_of_cursor(self):
        return self.screen()[self.cursor()[1]]

    def wait_for(self, text, timeout=None):
        """Waits until text is on the screen; returns the screen's text.
        Raises AssertionError with the screen when it does not come."""
        return self.wait_until(lambda s: text in s, "%r on the screen" % text, timeout)

    def wait_until(self, test, what, timeout=None):
        """Waits until test(screen text) holds; returns the screen's text."""
        end = time.monotonic() + (timeout or TIMEOUT)
        while True:
            screen = self.text()
            if test(screen):
                return screen
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, screen))
            time.sleep(POLL)

    def settle(self, quiet=0.2, timeout=None):
        """Waits until the screen has stopped changing for `quiet` seconds."""
        end = time.monotonic() + (timeout or TIMEOUT)
        last = self.text()
        still_since = time.monotonic()
        while time.monotonic() < end:
            time.sleep(POLL)
            now = self.text()
            if now != last:
                last, still_since = now, time.monotonic()
            elif time.monotonic() - still_since >= quiet:
                break
        return last

    # ---- the program's end ----

    def running(self):
        """Whether the pane's program is still running (not ended, not a
        zombie), read from /proc rather than from tmux, which notices the
        end only once it has reaped the process and drained the pane."""
        return self.pid is not None and _running(self.pid, self._started)

    def exit_status(self):
        """None while the program runs, else its exit status: read from the
        ended process while it is a zombie, since tmux may leave it unreaped
        for long (or for good) on a busy machine; else from tmux."""
        if self.pid is None or self.running():
            return None
        status = _zombie_status(self.pid, self._started)
        if status is not None:
            return status
        out = self._tmux("display-message", "-p", "-t", "e2e",
                         "#{pane_dead} #{pane_dead_status}").split()
        if len(out) < 2 or out[0] != "1":
            return None
        return int(out[1])

    def wait_exit(self, timeout=None):
        """Waits for the program to end; its exit status."""
        end = time.monotonic() + (timeout or TIMEOUT)
        while True:
            status = self.exit_status()
            if status is not None:
                return status
            if time.monotonic() > end:
                raise AssertionError("the program did not end%s; screen:\n%s"
                                     % ("" if self.running() else " (as tmux sees it)", self.text()))
            time.sleep(POLL)

    def close(self):
        """Ends the tmux server and with it the program: a program that
        outlives its terminal's hang-up is killed."""
        if self.pid is None:
            return
        self._tmux("kill-server", check=False)
        end = time.monotonic() + min(5.0, TIMEOUT)
        while self.running() and time.monotonic() < end:
            time.sleep(POLL)
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
        # The pane's process leads its own group: whatever it started there
        # (a program behind a wrapper shell) goes with it.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        self.pid = None
        try:
            os.unlink(self._socket_path)  # the server leaves it behind
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _stat(pid):
    """The fields of /proc/pid/stat after the command name, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def _start_time(pid):
    fields = _stat(pid)
    return fields[19] if fields else None


def _running(pid, started):
    fields = _stat(pid)
    return fields is not None and fields[19] == started and fields[0] not in ("Z", "X")


def _zombie_status(pid, started):
    """The exit status of an ended, unreaped process, or None."""
    fields = _stat(pid)
    if fields is None or fields[19] != started or fields[0] != "Z" or len(fields) < 50:
        return None
    return os.waitstatus_to_exitcode(int(fields[49]))


def process_running(pid):
    """Whether process pid exists and has not ended (a zombie has)."""
    fields = _stat(pid)
    return fields is not None and fields[0] not in ("Z", "X")
