"""Runs a program in a private tmux server and plays its user.

Term(argv) starts argv in an 80 x 25 pane on its own tmux socket; send()
types bytes (control keys included), screen() reads the pane's text,
wait_for() waits for text to appear, close() ends the server. Standard
library only.
"""

import os
import shlex
import subprocess
import sys
import time

COLUMNS = 80
ROWS = 25

_counter = 0


def _socket_name():
    global _counter
    _counter += 1
    return "quodle-e2e-%d-%d" % (os.getpid(), _counter)


class Term:
    def __init__(self, argv, cwd=None, env=None, columns=COLUMNS, rows=ROWS):
        self.socket = _socket_name()
        command = " ".join(shlex.quote(a) for a in argv)
        # remain-on-exit keeps the pane after the program ends, so that its
        # last screen and its exit status can still be read.
        self._tmux("-f", "/dev/null", "start-server", ";",
                   "set-option", "-g", "remain-on-exit", "on", ";",
                   "new-session", "-d", "-s", "e2e", "-x", str(columns), "-y", str(rows),
                   "-c", cwd or os.getcwd(), *self._env_args(env), command)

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
        return int(self._tmux("display-message", "-p", "-t", "e2e", "#{pane_pid}"))

    def row_of_cursor(self):
        return self.screen()[self.cursor()[1]]

    def wait_for(self, text, timeout=5.0):
        """Waits until text is on the screen; returns the screen's text.
        Raises AssertionError with the screen when it does not come."""
        return self.wait_until(lambda s: text in s, "%r on the screen" % text, timeout)

    def wait_until(self, test, what, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            screen = self.text()
            if test(screen):
                return screen
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, screen))
            time.sleep(0.05)

    def settle(self, quiet=0.2, timeout=5.0):
        """Waits until the screen has stopped changing for `quiet` seconds."""
        end = time.monotonic() + timeout
        last = self.text()
        still_since = time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.05)
            now = self.text()
            if now != last:
                last, still_since = now, time.monotonic()
            elif time.monotonic() - still_since >= quiet:
                break
        return last

    # ---- the program's end ----

    def exit_status(self):
        """None while the program runs, else its exit status."""
        out = self._tmux("display-message", "-p", "-t", "e2e",
                         "#{pane_dead} #{pane_dead_status}").split()
        if len(out) < 2 or out[0] != "1":
            return None
        return int(out[1])

    def wait_exit(self, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            status = self.exit_status()
            if status is not None:
                return status
            time.sleep(0.05)
        raise AssertionError("the program did not end; screen:\n%s" % self.text())

    def close(self):
        self._tmux("kill-server", check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Suite:
    """The test functions of one script, run in order by main()."""

    def __init__(self):
        self.tests = []

    def test(self, fn):
        self.tests.append(fn)
        return fn

    def main(self, script):
        if len(sys.argv) != 2:
            print("usage: python3 %s /path/to/quodle86" % script, file=sys.stderr)
            return 2
        program = os.path.abspath(sys.argv[1])
        passed = failed = 0
        for fn in self.tests:
            began = time.monotonic()
            try:
                fn(program)
            except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                failed += 1
                print("FAIL %s: %s: %s" % (fn.__name__, type(e).__name__, e))
            else:
                passed += 1
                print("ok   %s (%.1f s)" % (fn.__name__, time.monotonic() - began))
        print("%d passed, %d failed" % (passed, failed))
        return 1 if failed else 0
