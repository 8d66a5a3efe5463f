"""quodle-host as a service: one host per TCP connection, started by
systemd-socket-activate (as systemd's quodle-host.socket does) or by socat's
fork mode, several clients at once. Every file must arrive whole and the
hosts' log lines (standard error, the journal under systemd) must name them.
What a service relies on besides: a client that falls silent gives its host
back (--idle), and a host stopped in the middle of a transfer says so.

The host's binary comes from QUODLE_HOST; the launchers are Debian's systemd
and socat packages. Every wait has a bound.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

from test_server import HOST, INIT, LOG_LINE, PROMPT, WAIT, Peer, decode, encode, log_lines, take_turns
from test_server import host, hosts  # noqa: F401 (fixtures)

HERE = os.path.dirname(os.path.abspath(__file__))
UNITS = os.path.join(HERE, "..", "..", "contrib", "systemd")
CLIENTS = 3  # sending to the host; one more receives from it


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launcher_argv(kind, port, served, extra=()):
    host = [os.path.abspath(HOST), "--dir", str(served), "--timeout", "5", *extra]
    if kind == "systemd-socket-activate":
        return ["systemd-socket-activate", "--listen=127.0.0.1:%d" % port, "--accept", "--inetd", *host]
    return ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port, "EXEC:" + " ".join(host)]


class Launcher:
    """The launcher listening on a free port; its standard error (and with
    it every host's) collected."""

    def __init__(self, kind, served, extra=()):
        self.err = bytearray()
        for _ in range(5):  # another process may take the free port first
            self.port = free_port()
            self.proc = subprocess.Popen(launcher_argv(kind, self.port, served, extra), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._listening():
                return
            self.stop()
        raise AssertionError("the launcher did not listen: %s" % bytes(self.err))

    def _listening(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass  # a host started and ended for nothing: harmless
                return True
            except OSError:
                self._read(0.05)
        return False

    def _read(self, timeout):
        ready, _, _ = select.select([self.proc.stderr], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.proc.stderr.fileno(), 65536)
        self.err += chunk
        return bool(chunk)

    def log_until(self, test):
        """The hosts' log texts once test(texts) holds (bounded)."""
        deadline = time.monotonic() + WAIT
        while True:
            texts = [LOG_LINE.match(line).group(1).decode() for line in bytes(self.err).splitlines()
                     if LOG_LINE.match(line)]
            if test(texts) or time.monotonic() > deadline:
                return texts
            self._read(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(WAIT)
        self.proc.stderr.close()


def upload(peer, name, data):
    """The client's SEND of one file, one exchange per step."""
    assert peer.exchange("S", 0, INIT) == INIT
    yield
    peer.exchange("F", 1, name)
    yield
    seq = 2
    for i in range(0, len(data), 40):
        peer.exchange("D", seq % 64, encode(data[i:i + 40]))
        seq += 1
        yield
    peer.exchange("Z", seq % 64)
    yield
    peer.exchange("B", (seq + 1) % 64)


def download(peer, name, got):
    """The client's RECEIVE of one file, one answer per step."""
    peer.send("R", 0, name)
    while True:
        ptype, seq, data = peer.packet()
        if ptype == "D":
            got[0] += decode(data)
        peer.send("Y", seq, INIT if ptype == "S" else b"")
        if ptype == "B":
            return
        yield


@pytest.mark.parametrize("kind", ["systemd-socket-activate", "socat"])
def test_concurrent_clients_each_get_their_own_host(tmp_path, kind):
    if not shutil.which(kind):
        pytest.skip("%s is not installed" % kind)
    served = tmp_path / "served"
    served.mkdir()
    offered = bytes(range(256)) * 8
    (served / "OFFERED.BIN").write_bytes(offered)
    launcher = Launcher(kind, served)
    socks = []
    try:
        peers, steps = [], []
        uploads = {}
        for i in range(CLIENTS + 1):
            sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=WAIT)
            socks.append(sock)
            peer = Peer(sock.fileno(), sock.fileno(), None)
            peer.until_text(PROMPT)
            peers.append(peer)
        for i, peer in enumerate(peers[1:]):
            name = "CLIENT%d.BIN" % i
            uploads[name] = os.urandom(1000 + 300 * i)
            steps.append(upload(peer, name.encode(), uploads[name]))
        got = [b""]
        steps.append(download(peers[0], b"OFFERED.BIN", got))
        take_turns(steps)  # every host is in the middle of its transfer at once
        for name, data in uploads.items():
            assert (served / name).read_bytes() == data, name
        assert got[0] == offered
        texts = launcher.log_until(lambda t: len(t) >= CLIENTS + 1)
    finally:
        for sock in socks:
            sock.close()
        launcher.stop()
    for name, data in uploads.items():
        line = 'receive name="%s" stored="%s" bytes=%d ' % (name, name, len(data))
        assert any(t.startswith(line) and t.endswith("outcome=completed") for t in texts), (line, texts)
    assert any(re.match(r'send name="OFFERED\.BIN" stored="OFFERED\.BIN" bytes=2048 .*outcome=completed$', t)
               for t in texts), texts


def test_the_systemd_units_are_valid(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    # The service's program as built here, since it is not installed.
    for unit in ("quodle-host.socket", "quodle-host@.service"):
        text = open(os.path.join(UNITS, unit)).read()
        (tmp_path / unit).write_text(text.replace("/usr/bin/quodle-host", os.path.abspath(HOST)))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(tmp_path / "quodle-host.socket"),
                        str(tmp_path / "quodle-host@.service")], capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr


def closed_by_the_host(sock):
    """True once the host's end of the connection has closed (bounded)."""
    sock.settimeout(WAIT)
    try:
        while sock.recv(65536):
            pass  # the greeting and prompt
    except socket.timeout:
        return False
    except OSError:
        pass  # reset: closed as well
    return True


@pytest.mark.parametrize("kind", ["systemd-socket-activate", "socat"])
def test_silent_clients_give_their_hosts_back(tmp_path, kind):
    if not shutil.which(kind):
        pytest.skip("%s is not installed" % kind)
    launcher = Launcher(kind, tmp_path, ["--idle", "1"])
    socks = []
    try:
        # (The host the launcher's probe of its port started saw the line
        # close at once, and logs nothing.)
        socks = [socket.create_connection(("127.0.0.1", launcher.port), timeout=WAIT) for _ in range(CLIENTS)]
        for sock in socks:
            assert closed_by_the_host(sock)
        texts = launcher.log_until(lambda t: len(t) >= CLIENTS)
    finally:
        for sock in socks:
            sock.close()
        launcher.stop()
    assert texts == ['idle seconds=1 outcome=ended reason="nothing read for 1 s"'] * CLIENTS, texts


def test_a_client_that_reads_nothing_gives_its_host_back(tmp_path):
    for i in range(200):
        (tmp_path / ("f%03d.txt" % i)).touch()
    ours, theirs = socket.socketpair()  # the connection a service manager passes on
    proc = subprocess.Popen([HOST, "--dir", str(tmp_path), "--idle", "1"], stdin=theirs, stdout=theirs,
                            stderr=subprocess.PIPE)
    theirs.close()
    try:
        # Far more listings than the connection holds, and none of them read.
        ours.sendall(b"dir\r" * 200)
        assert proc.wait(WAIT) == 0
        assert log_lines(proc) == [idle_line(1)]
        ours.setblocking(False)
        said = bytearray()
        with contextlib.suppress(BlockingIOError):
            while True:
                chunk = ours.recv(1 << 20)
                if not chunk:
                    break
                said += chunk
        assert said.count(b"200 files in") < 200  # the host was stuck writing
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(WAIT)
        proc.stderr.close()
        ours.close()


def shipped_commands():
    """The host's command line in the systemd unit and in the inetd line."""
    unit = open(os.path.join(UNITS, "quodle-host@.service")).read()
    yield "quodle-host@.service", re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).split()
    for line in open(os.path.join(HERE, "..", "..", "contrib", "inetd.conf")):
        if not line.startswith("#") and line.strip():
            yield "inetd.conf", line.split()[6:]


def test_the_shipped_services_end_an_idle_host():
    commands = list(shipped_commands())
    assert [name for name, _ in commands] == ["quodle-host@.service", "inetd.conf"]
    for name, argv in commands:
        assert "--idle" in argv, (name, argv)
        assert 0 < int(argv[argv.index("--idle") + 1]) <= 3600, (name, argv)
        # Every option there is one the host takes.
        r = subprocess.run([HOST, *argv[1:], "--version"], capture_output=True, timeout=WAIT)
        assert r.returncode == 0, (name, r.stderr)


# ---- the idle limit ----------------------------------------------------------

def idle_line(seconds):
    return 'idle seconds=%d outcome=ended reason="nothing read for %d s"' % (seconds, seconds)


def test_a_silent_client_ends_an_idle_host(tmp_path, host):
    peer = host("--idle", "1")
    assert peer.exit_status() == 0
    assert log_lines(peer.proc) == [idle_line(1)]


def test_a_transfer_that_falls_silent_ends_on_the_idle_limit(tmp_path, host):
    peer = host("--idle", "1", "--timeout", "60")  # no timer runs out before it
    peer.exchange("S", 0, INIT)
    peer.exchange("F", 1, b"PART.DAT")
    peer.exchange("D", 2, b"x" * 80)
    assert peer.exit_status() == 0
    assert log_lines(peer.proc) == [
        'receive name="PART.DAT" stored="PART.DAT" bytes=80 packets=2 resends=0 outcome=failed '
        'reason="nothing read for 1 s"', idle_line(1)]
    assert os.listdir(tmp_path) == []


def test_every_read_starts_the_idle_limit_again(host):
    # Each NAK comes a second after the host last read; the peer answers it
    # at once, so the host reads something well within every 3 s.
    peer = host("--idle", "3", "--timeout", "1", "--tries", "100")
    peer.exchange("S", 0, INIT)
    started = time.monotonic()
    while time.monotonic() - started < 5:
        peer.expect("N", 1)
        assert peer.exchange("S", 0, INIT) == INIT  # our answer was lost: again
    peer.exchange("F", 1, b"LATE.TXT")
    assert peer.proc.poll() is None


END_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT]


@pytest.mark.parametrize("sig", END_SIGNALS, ids=[s.name for s in END_SIGNALS])
@pytest.mark.parametrize("transfer", ["receive", "send", "group"])
def test_an_end_signal_in_a_transfer_writes_its_log_line(tmp_path, host, sig, transfer):
    (tmp_path / "A.TXT").write_bytes(b"a" * 300)
    (tmp_path / "B.TXT").write_bytes(b"b" * 300)
    peer = host("--timeout", "60")  # no timer runs out while the signal comes
    why = 'outcome=interrupted reason="%s"' % sig.name
    if transfer == "receive":
        peer.exchange("S", 0, INIT)
        peer.exchange("F", 1, b"PART.DAT")
        peer.exchange("D", 2, b"x" * 80)
        expected = ['receive name="PART.DAT" stored="PART.DAT" bytes=80 packets=2 resends=0 ' + why]
    else:
        peer.send("R", 0, b"*.TXT" if transfer == "group" else b"A.TXT")
        peer.expect("S", 0)
        peer.send("Y", 0, INIT)
        peer.expect("F", 1)
        peer.send("Y", 1)
        peer.expect("D", 2)  # its acknowledgement never comes
        expected = ['send name="A.TXT" stored="A.TXT" bytes=0 packets=1 resends=0 ' + why]
        if transfer == "group":
            expected.append('send group="*.TXT" files=0 skipped=0 bytes=0 ' + why)
    peer.proc.send_signal(sig)
    assert peer.exit_status() == -sig
    assert log_lines(peer.proc) == expected
    assert sorted(os.listdir(tmp_path)) == ["A.TXT", "B.TXT"]
