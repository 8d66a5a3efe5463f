"""tools/fault_relay.py on its own: its packet model against the protocol's
worked examples, and each fault kind, its counts and its seeding, with
`cat` as the command so that what the relay did comes straight back.

    python3 -m pytest -q tests/e2e/test_fault_relay_unit.py
"""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
RELAY = os.path.join(TOOLS, "fault_relay.py")
sys.path.insert(0, TOOLS)

import fault_relay as fr  # noqa: E402

SOH, CR = 0x01, 0x0D
WAIT = 60


def packets(n=200):
    """A stream of packet lines as a transfer has them: S, F, D..., Z, B."""
    out = [fr.frame("S", 0, b"~% @-#"), fr.frame("F", 1, b"F.BIN")]
    for i in range(n):
        out.append(fr.frame("D", (i + 2) % 64, bytes((33 + (i * 7 + k) % 90) for k in range(90))))
    out += [fr.frame("Z", (n + 2) % 64), fr.frame("B", (n + 3) % 64)]
    return out


def lines_of(data):
    """The bytes cut after every end-of-line."""
    out, start = [], 0
    for i, b in enumerate(data):
        if b == CR:
            out.append(data[start:i + 1])
            start = i + 1
    if start < len(data):
        out.append(data[start:])
    return out


def run(tmp_path, args, stream):
    """The relay in front of cat with faults one way only: what came back,
    and the relay's counts for that way."""
    log = tmp_path / "log.json"
    result = subprocess.run([sys.executable, RELAY, "--direction", "to-host", "--log", str(log),
                             *args, "--", "cat"],
                            input=stream, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=WAIT, check=True)
    summary = json.loads(log.read_text())
    assert summary["ended"]
    return result.stdout, summary["counts"]["to-host"]


@pytest.mark.parametrize("kind, seq, data, line", [
    ("Y", 0, b"", "01 23 20 59 3E 0D"),
    ("N", 5, b"", "01 23 25 4E 38 0D"),
    ("G", 0, b"L", "01 24 20 47 4C 3A 0D"),
    ("D", 1, b"Hello", "01 28 21 44 48 65 6C 6C 6F 23 0D"),
    ("S", 0, b"~% @-#", "01 29 20 53 7E 25 20 40 2D 23 52 0D"),
])
def test_frames_the_worked_examples(kind, seq, data, line):
    assert fr.frame(kind, seq, data) == bytes.fromhex(line)
    assert fr.parse_line(bytes.fromhex(line)) == (kind, seq, data)


@pytest.mark.parametrize("line, packet", [
    ("41 42 01 23 20 59 3E 0D", ("Y", 0, b"")),           # noise before the SOH
    ("01 23 20 01 23 20 59 3E 0D", ("Y", 0, b"")),        # a second SOH starts over
    ("01 23 20 59 3E 58 58 0D", ("Y", 0, b"")),           # after CHECK: not looked at
    ("01 23 20 59 3F 0D", None),                          # bad check
    ("01 28 21 44 48 65 0D", None),                       # shorter than LEN says
    ("68 65 6C 6C 6F 0D", None),                          # no SOH
    ("01 22 20 59 3E 0D", None),                          # LEN below '#'
    ("81 23 20 59 3E 0D", None),                          # SOH with bit 7
])
def test_reads_a_line_as_a_receiver_does(line, packet):
    assert fr.parse_line(bytes.fromhex(line)) == packet


def test_passes_everything_unchanged_without_faults(tmp_path):
    stream = b"greeting\r\n" + b"".join(packets()) + b"\x11tail"
    out, counts = run(tmp_path, [], stream)
    assert out == stream
    assert counts["packets"] == len(packets())


def test_drop_loses_whole_packet_lines_only(tmp_path):
    ps = packets(20)
    out, counts = run(tmp_path, ["--drop", "1"], b"text\r\n" + b"".join(ps) + b"more text")
    assert out == b"text\r\nmore text"
    assert counts["drop"] == len(ps)


def test_dup_delivers_each_packet_line_twice(tmp_path):
    ps = packets(20)
    out, counts = run(tmp_path, ["--dup", "1"], b"".join(ps))
    assert out == b"".join(p + p for p in ps)
    assert counts["dup"] == len(ps)


def test_truncate_cuts_a_line_and_keeps_its_end(tmp_path):
    ps = packets(50)
    out, counts = run(tmp_path, ["--truncate", "1"], b"".join(ps))
    got = lines_of(out)
    assert len(got) == len(ps) and counts["truncate"] == len(ps)
    for p, g in zip(ps, got):
        assert g[-1] == CR and len(g) < len(p) and p.startswith(g[:-1])
        assert fr.parse_line(g) is None


@pytest.mark.parametrize("own_line", [False, True])
def test_noise_precedes_a_packet_and_frames_nothing(tmp_path, own_line):
    ps = packets(50)
    kind = "noise_line" if own_line else "noise"
    out, counts = run(tmp_path, ["--" + kind.replace("_", "-"), "1", "--noise-max", "30"], b"".join(ps))
    assert counts[kind] == len(ps)
    got = lines_of(out)
    if own_line:
        noise, after = got[0::2], got[1::2]
        assert after == ps
    else:
        noise = [g[:g.index(SOH)] for g in got]
        assert [g[len(n):] for g, n in zip(got, noise)] == ps
    for n in noise:
        junk = n[:-1] if own_line else n
        assert 1 <= len(junk) <= 30 and SOH not in junk and CR not in junk


def test_delay_keeps_the_order(tmp_path):
    ps = packets(20)
    out, counts = run(tmp_path, ["--delay", "0.5", "--delay-max", "0.05"], b"".join(ps))
    assert out == b"".join(ps)
    assert 0 < counts["delay"] < len(ps)


def test_flip_inverts_one_bit_and_judges_it(tmp_path):
    ps = packets(300)
    out, counts = run(tmp_path, ["--flip", "1"], b"".join(ps))
    assert counts["flip"] == len(ps)
    assert len(out) == len(b"".join(ps))
    diff = bytes(a ^ b for a, b in zip(out, b"".join(ps)))
    assert sum(bin(b).count("1") for b in diff) == len(ps)  # one bit per packet line
    assert counts["flip_detected"] + counts["flip_intact"] + counts["flip_undetected"] == len(ps)
    assert counts["flip_detected"] > 0.9 * len(ps)


def test_a_flipped_data_bit_is_judged_detected():
    good = fr.frame("D", 1, b"Hello")
    bad = bytearray(good)
    bad[4] ^= 0x01  # 'H' -> 'I'
    assert fr.judge_flip(good, bytes(bad)) == "detected"


def test_a_flipped_end_of_line_leaves_the_packet_intact():
    good = fr.frame("Y", 3)
    assert fr.judge_flip(good, good[:-1] + b"\x0c") == "intact"


def test_a_flipped_len_can_pass_the_check_and_is_judged_undetected():
    # LEN 0x27 (four data characters) loses bit 0: three, and the fourth
    # stands in for CHECK. Chosen here to match, as it does by chance once
    # in 64 or so.
    last = fr.fold_check(0x26 + 0x21 + ord("D") + sum(b"Hel")) + 32
    good = fr.frame("D", 1, b"Hel" + bytes([last]))
    assert good[1] == 0x27
    bad = bytearray(good)
    bad[1] ^= 0x01
    assert fr.parse_line(bytes(bad)) == ("D", 1, b"Hel")
    assert fr.judge_flip(good, bytes(bad)) == "undetected"


def test_spare_passes_the_named_types(tmp_path):
    ps = packets(20)
    out, counts = run(tmp_path, ["--drop", "1", "--spare", "SB"], b"".join(ps))
    assert lines_of(out) == [ps[0], ps[-1]]
    assert counts["spared"] == 2 and counts["drop"] == len(ps) - 2


def test_lose_drops_the_first_line_of_each_type_only(tmp_path):
    ps = packets(3) + [fr.frame("Z", 9), fr.frame("B", 10)]
    out, counts = run(tmp_path, ["--lose", "ZB"], b"".join(ps))
    assert lines_of(out) == ps[:-4] + ps[-2:]  # the first Z and B are gone, their repeats pass
    assert counts["lost"] == 2


def test_same_seed_same_faults_other_seed_others(tmp_path):
    stream = b"".join(packets(300))
    args = ["--drop", "0.1", "--dup", "0.1", "--truncate", "0.1", "--noise", "0.1",
            "--noise-line", "0.1", "--flip", "0.1"]
    runs = {}
    for name, seed in (("a", "7"), ("b", "7"), ("c", "8")):
        d = tmp_path / name
        d.mkdir()
        runs[name] = run(d, ["--seed", seed, *args], stream)
    assert runs["a"] == runs["b"]
    assert runs["a"][0] != runs["c"][0]
    for kind in ("drop", "dup", "truncate", "noise", "noise_line", "flip"):
        assert 10 <= runs["a"][1][kind] <= 60, (kind, runs["a"][1])


def test_one_kinds_choices_do_not_depend_on_another_rate(tmp_path):
    """Each kind draws from a generator of its own: the packets dropped are
    the same whether or not duplicates are also made."""
    ps = packets(300)
    stream = b"".join(ps)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    only_drop, _ = run(tmp_path / "a", ["--seed", "3", "--drop", "0.2"], stream)
    with_dup, _ = run(tmp_path / "b", ["--seed", "3", "--drop", "0.2", "--dup", "0.3"], stream)
    assert sorted(set(lines_of(with_dup))) == sorted(set(lines_of(only_drop)))


def test_pty_gives_the_command_a_raw_terminal(tmp_path):
    probe = ("import os, sys, termios\n"
             "a = termios.tcgetattr(0)\n"
             "raw = not a[3] & (termios.ICANON | termios.ECHO)\n"
             "os.write(1, b'raw\\r' if os.isatty(0) and raw else b'cooked\\r')\n"
             "os.write(1, os.read(0, 100))\n")
    stream = fr.frame("Y", 3)
    result = subprocess.run([sys.executable, RELAY, "--pty", "--", sys.executable, "-c", probe],
                            input=stream, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=WAIT, check=True)
    assert result.stdout == b"raw\r" + stream
