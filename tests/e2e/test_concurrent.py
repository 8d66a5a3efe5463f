"""Several real programs and hosts on one directory at once: receivers of
one name, uploads of one name, and a request for a file still arriving.
Every byte of every file and every host's log line is checked; every wait
has a bound.

The programs come from QUODLE86 and QUODLE_HOST.
"""

import os
import subprocess

from test_server import INIT, PROMPT, decode, encode, hosts, log_lines, start, take_turns  # noqa: F401 (hosts: a fixture)

HOST = os.path.abspath(os.environ.get("QUODLE_HOST", "build/quodle-host"))
BOUND = 120  # seconds a program may take before the test fails
RECEIVERS = 3
ROUNDS = 12
UPLOADS = 8


def test_receivers_of_one_name_each_keep_a_whole_file(program, tmp_path):
    """Three programs receive BIG.BIN into one directory at the same moment,
    round after round: each file arrives whole under a name of its own, and
    none is removed by another receiver."""
    served = tmp_path / "served"
    served.mkdir()
    data = bytes(range(256)) * 24
    (served / "BIG.BIN").write_bytes(data)
    line = "exec:%s --dir %s" % (HOST, served)
    for round_ in range(ROUNDS):
        here = tmp_path / ("here%d" % round_)
        here.mkdir()
        procs = [subprocess.Popen([program, "--line", line], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=here) for _ in range(RECEIVERS)]
        for p in procs:  # all started before any is given its command
            p.stdin.write(b"receive big.bin\rexit\r")
            p.stdin.close()
        for p in procs:
            p.wait(BOUND)
            out = p.stdout.read().decode("latin-1")
            p.stdout.close()
            p.stderr.close()
            assert p.returncode == 0 and "Completed" in out, (round_, out)
        names = sorted(os.listdir(here))
        assert names == ["BI&&.BIN", "BI&.BIN", "BIG.BIN"], (round_, names)
        for n in names:
            assert (here / n).read_bytes() == data + b"\x1a", (round_, n)


def uploads_in_step(peers, files):
    """Each peer's SEND of its (name, data), a packet or an answer per step,
    all the peers' steps taken in turn: every host has the same packet to
    work on at the same moment, the F packets among them."""
    def exchange(peer, ptype, seq, data=b""):
        peer.send(ptype, seq, data)
        yield
        answer = peer.expect("Y", seq)
        assert ptype != "S" or answer == INIT
        yield

    def upload(peer, name, data):
        yield from exchange(peer, "S", 0, INIT)
        yield from exchange(peer, "F", 1, name)
        seq = 2
        for i in range(0, len(data), 40):
            yield from exchange(peer, "D", seq % 64, encode(data[i:i + 40]))
            seq += 1
        yield from exchange(peer, "Z", seq % 64)
        yield from exchange(peer, "B", (seq + 1) % 64)

    take_turns(upload(p, n, d) for p, (n, d) in zip(peers, files))


def logout(peers):
    for peer in peers:
        peer.until_text(PROMPT)
        peer.send("G", 0, b"L")
        peer.expect("Y", 0)
        assert peer.exit_status() == 0


def test_uploads_of_one_name_each_take_a_free_name(tmp_path, hosts):
    """Eight hosts receive report.txt at once, and names that share an 8.3
    stem too: every upload is kept whole, each under a name of its own, and
    each host's log names the file its upload became."""
    for stem in (b"report.txt", b"report-2025-%d.txt"):
        for f in tmp_path.iterdir():
            f.unlink()
        peers = [start(tmp_path) for _ in range(UPLOADS)]
        hosts.extend(peers)
        files = [(stem % i if b"%" in stem else stem, os.urandom(300 + 97 * i)) for i in range(UPLOADS)]
        uploads_in_step(peers, files)
        logout(peers)
        by_content = {f.read_bytes(): f.name for f in tmp_path.iterdir()}
        assert len(by_content) == UPLOADS, sorted(by_content.values())
        for peer, (name, data) in zip(peers, files):
            assert data in by_content, name
            stored = by_content[data]
            line = 'receive name="%s" stored="%s" bytes=%d ' % (name.decode(), stored, len(data))
            texts = log_lines(peer.proc)
            assert len(texts) == 1 and texts[0].startswith(line), (line, texts)
            assert texts[0].endswith("outcome=completed"), texts


def test_a_file_still_arriving_is_not_served(tmp_path, hosts):
    """One host receives GROW2.BIN; another, asked for it midway, finds no
    such file and lists none; once the upload has ended it serves it whole."""
    up, down = start(tmp_path), start(tmp_path)
    hosts.extend([up, down])
    data = os.urandom(4000)
    assert up.exchange("S", 0, INIT) == INIT
    up.exchange("F", 1, b"GROW2.BIN")
    seq = 2
    for i in range(0, 2000, 40):
        up.exchange("D", seq % 64, encode(data[i:i + 40]))
        seq += 1
    down.send("R", 0, b"GROW2.BIN")
    assert down.expect("E", 0) == b"?No such file"
    down.until_text(PROMPT)
    down.write(b"DIR\r")
    assert b"0 files in" in down.until_text(PROMPT)
    assert os.listdir(tmp_path)[0].startswith(".")  # only the hidden file
    for i in range(2000, len(data), 40):
        up.exchange("D", seq % 64, encode(data[i:i + 40]))
        seq += 1
    up.exchange("Z", seq % 64)
    up.exchange("B", (seq + 1) % 64)
    assert (tmp_path / "GROW2.BIN").read_bytes() == data
    down.send("R", 0, b"GROW2.BIN")
    got = b""
    while True:
        ptype, pseq, pdata = down.packet()
        if ptype == "D":
            got += decode(pdata)
        down.send("Y", pseq, INIT if ptype == "S" else b"")
        if ptype == "B":
            break
    assert got == data
    logout([up, down])
    assert [t for t in log_lines(up.proc) if "outcome=completed" in t and 'stored="GROW2.BIN"' in t]
    texts = log_lines(down.proc)
    assert 'reason="?No such file"' in texts[0] and "outcome=refused" in texts[0], texts
    assert "bytes=4000" in texts[1] and texts[1].endswith("outcome=completed"), texts
