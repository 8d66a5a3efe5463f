#!/usr/bin/env python3
"""The bundled host as the default line: a copy of the program in a
directory of its own, beside (or without) a stand-in quodle-host that
notes its arguments. Which executable is run, which directory it is given
and how that is created, and the refusal when there is none."""

import os
import shutil
import stat
import subprocess

import pytest

from screens import PROMPT
from tmuxterm import TIMEOUT

ESCAPE = "\x1c"
SYSTEM_PATH = "/usr/bin:/bin"

# Notes its arguments beside itself, greets, and keeps the line open.
STAND_IN = """#!/bin/sh
printf '%s\\n' "$@" > "$0.args"
printf 'stand-in up\\r\\n'
exec cat >/dev/null
"""


def install(program, bin_dir, with_host):
    """A copy of the program in bin_dir, with the stand-in beside it or not."""
    os.makedirs(bin_dir, exist_ok=True)
    copy = os.path.join(bin_dir, "quodle86")
    shutil.copy(program, copy)
    if with_host:
        put_stand_in(bin_dir)
    return copy


def put_stand_in(directory):
    os.makedirs(directory, exist_ok=True)
    host = os.path.join(directory, "quodle-host")
    with open(host, "w") as f:
        f.write(STAND_IN)
    os.chmod(host, 0o755)
    return host


def started_host(term, host):
    """The stand-in's arguments, once it has run."""
    term.wait_until(lambda s: os.path.exists(host + ".args"), "the stand-in host to start")
    term.wait_until(lambda s: open(host + ".args").read().endswith("\n"), "its arguments")
    return open(host + ".args").read().splitlines()


# Where the host's directory is: (environment, options, the directory
# under tmp_path).
@pytest.mark.parametrize("env, args, served", [
    ({"XDG_DATA_HOME": ""}, [], "home/.local/share/quodle86/host"),
    ({"XDG_DATA_HOME": "data"}, [], "data/quodle86/host"),
    ({}, ["--host-dir", "chosen dir/it's"], "chosen dir/it's"),
], ids=["home", "xdg-data-home", "host-dir"])
def test_the_host_beside_the_program_serves_its_directory(program, terms, tmp_path, env, args, served):
    d = str(tmp_path)
    home = os.path.join(d, "home")
    os.mkdir(home)
    copy = install(program, os.path.join(d, "bin"), True)
    host = os.path.join(d, "bin", "quodle-host")
    env = {k: v and os.path.join(d, v) for k, v in env.items()}
    args = [a if a.startswith("--") else os.path.join(d, a) for a in args]
    served = os.path.join(d, served)
    t = terms([copy, *args], env={"HOME": home, **env})
    t.wait_for(PROMPT)
    assert started_host(t, host) == ["--dir", served]
    mode = os.stat(served).st_mode
    assert stat.S_ISDIR(mode) and stat.S_IMODE(mode) == 0o700, "%o" % mode
    t.send("connect\r")
    t.wait_for("stand-in up")
    t.send(ESCAPE + "c")
    t.wait_for("[Back at micro]")
    t.send("exit\r")
    assert t.wait_exit() == 0


def test_the_host_on_path_when_none_is_beside(program, terms, tmp_path):
    d = str(tmp_path)
    copy = install(program, os.path.join(d, "bin"), False)
    host = put_stand_in(os.path.join(d, "path"))
    # tmux gives a new pane its client's PATH: set it in the pane itself.
    path = os.path.join(d, "path") + ":" + SYSTEM_PATH
    t = terms(["env", "PATH=" + path, copy, "--host-dir", os.path.join(d, "served")])
    t.wait_for(PROMPT)
    assert started_host(t, host) == ["--dir", os.path.join(d, "served")]
    t.send("exit\r")
    assert t.wait_exit() == 0


def test_no_host_anywhere_exits_2_saying_where_it_looked(program, terms, tmp_path):
    d = str(tmp_path)
    bin_dir = os.path.join(d, "bin")
    copy = install(program, bin_dir, False)
    home = os.path.join(d, "home")
    os.mkdir(home)
    env = {"HOME": home, "PATH": os.path.join(d, "nowhere"), "XDG_DATA_HOME": ""}
    r = subprocess.run([copy], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT, env=env)
    assert r.returncode == 2, r
    assert r.stdout == "", "the screen was touched: %r" % r.stdout
    assert "quodle-host" in r.stderr and bin_dir in r.stderr, r.stderr
    assert env["PATH"] in r.stderr, r.stderr
    assert os.listdir(home) == [], "a directory was made for a host that is not there"

    # --line none needs no host.
    t = terms([copy, "--line", "none"], env=env)
    t.wait_for(PROMPT)
    t.send("exit\r")
    assert t.wait_exit() == 0
    assert os.listdir(home) == []
