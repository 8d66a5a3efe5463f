#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into
tests/fuzz/corpus/<target>/seed-*. Inputs the fuzzer found (crashes turned
regression tests among them) live beside them under other names and are
left alone."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def packet(ptype, seq, data=b"", eol=b"\r"):
    body = bytes([len(data) + 35, seq + 32]) + ptype.encode() + data
    s = sum(body) & 0xFF
    return b"\x01" + body + bytes([((s + (s >> 6)) & 63) + 32]) + eol


SEEDS = {
    "line": {
        "packet": b"\x00\x00" + packet("S", 0, b"p% @-#"),
        "ibm": b"\x01\x00" + packet("D", 5, b"Hi#M#J") + b"\x11",
        "noise": b"\x00\x00" + b"noise\x7f\xff" + packet("Y", 3),
        "two-soh": b"\x00\x00" + b"\x01\x25" + packet("N", 1),
        "long": b"\x00\x00" + b"\x01" + b"x" * 200 + b"\r" + packet("Y", 1, b"x" * 91),
        "parity": b"\x04\x00" + bytes(b | 0x80 for b in packet("Y", 9)),
        "lines-only": b"\x08\x00" + b"\r\r" + packet("Z", 2) + b"a" * 96 + b"\r",
        "eol-lf": b"\x10\x00" + packet("B", 4, eol=b"\n"),
        "keys": b"\x00\x03" + packet("D", 1, b"ab")[:5] + b"\x18\x1a\r",
    },
    "decode": {
        "text": b"\x00\x00" + bytes([6]) + b"Hi#M#J" + bytes([4]) + b"##@#",
        "records": b"\x00\x00" + (bytes([91]) + b"A" * 91) * 4,
        "discard": b"\x02\x00" + bytes([3]) + b"abc",
        "interrupt": b"\x04\x00" + bytes([3]) + b"abc",
        "keep-full": b"\x31\x01" + (bytes([91]) + b"B" * 91) * 5,
        "discard-eio": b"\x10\x00" + (bytes([91]) + b"C" * 91) * 3,
        "own-quote": b"\x40&\x00" + bytes([8]) + b"&&&M&J&#" + bytes([200]) + b"z" * 91,
        "lone-prefix": b"\x00\x00" + bytes([2]) + b"a#",
    },
    "names": {
        "links": b"\x00\x08FILE.LNK\x00\x07DIR.LNK\x00\x07NEW.TXT\x01\x08file.lnk",
        "existing": b"\x03\x09EXIST.TXT\x02\x09EXIST.TXT\x05\x03SUB",
        "escape": b"\x00\x15../outside/target.txt\x00\x02..\x00\x01.\x00\x04.TXT\x00\x00",
        "services": b"\x70\x0c????????.???\x70\x05*.LNK\x60\x08FILE.LNK",
        "control": b"\x01\x06A\x00B.TX\x01\x05\x2f\x5c\x7f\xff.",
    },
    "keys": {
        "help": b"HELP\r?",
        "set": b"SET BAUD 9600\rSET PARITY EVEN\rSET IBM ON\rSET ESCAPE \x1d\rSTATUS\r",
        "complete": b"SE\x1b PA\x1b E\x1b\rST\x1b\r",
        "help-fields": b"SET ?BA\x1b ?",
        "editing": b"SET BAUX\x08D 12\x7f\x7f1200\x15STA\x17STATUS\r",
        "exit": b"EXIT\r",
        "line-commands": b"RECEIVE\r\r\rSEND HELLO.TXT\r\r\r\rCONNECT\r\x1cC",
        "bad": b"FOO\r\x1b\x1b\rSET BELL MAYBE\r",
    },
}


def z100_seeds():
    """A count of key bytes, a short output size, the keys, the host bytes."""
    def z(keys, host, short=3):
        return bytes([len(keys), short]) + keys + host

    keys = b"\x1b[A\x1bOB\x1b[1~\x1b[11~\x1b[21~\x1b[20~\x1bOPx\x1b[\x1b"
    return {
        "keys": z(keys, b"", short=7),
        "cursor": z(b"", b"\x1bY\x38\x7f\x1bn\x1bj\x1bY\x20\x20\x1bk\x1bn\x1bY\x7f\x10\x1bA\x1bI\tab\x08"),
        "status": z(b"", b"\x1bx1\x1bY\x38\x20status\x1bB\n\x1bL\x1bM\x1bJ\x1by1\x1bn"),
        "wrap": z(b"a", b"\x1bv\x1bF" + b"abcdefghiz{" * 9 + b"\x1bG\x1bx8\x1bx9\r\n\x1bp\x1b@x\x1bO\x1bq"),
        "erase": z(b"", b"\x1bY\x2a\x40\x1bJ\x1bE\x1bb\x1bl\x1bo\x1bK\x1bm70\x1br\x05\x1bz\x1bY\x18"),
    }


def receive_seeds():
    files = b"\x00" + bytes([10, 0]) + b"Hello\r\nabc"
    big = bytes(range(256)) * 2
    two = b"\x01" + bytes([len(big) & 0xFF, len(big) >> 8]) + big + bytes([3, 0]) + b"end"
    return {
        "clean": b"\x00" + files + b"\x00" * 8,
        "two-files": b"\x08" + two + b"\x00" * 40,
        "disturbed": b"\x08" + two + b"\x00\x19abc\x02\x05\x03\x00\x04\x00\x06x\x00" * 6 + b"\x00" * 40,
        "keep-fails": b"\x01" + two + b"\x00\x00\x00" + b"\x03" * 20,
        "interrupt": b"\x08" + two + b"\x00\x00\x00\x05\x18" + b"\x00" * 40,
        "ibm": b"\x04" + files + b"\x00" * 8,
        "ask-name": b"\x22" + files + b"\x00" * 8,
        "wild": b"\x10" + files + b"\x07\x05\x01\x25\x20\x59\x01" + b"\x00" * 8,
        "own-init": b"\x40" + b"(% @-#" + files + b"\x00" * 8,
    }


def send_seeds():
    text = b"Hello\r\nworld\x1a\x1a"
    one = bytes([len(text), 0]) + text
    big = bytes(range(256)) * 3
    group = bytes([len(big) & 0xFF, len(big) >> 8]) + big + bytes([3, 0]) + b"#x\x7f"
    return {
        "clean": b"\x00" + one + b"\x00" * 8,
        "group": b"\x01" + group + b"\x00" * 40,
        "disturbed": b"\x01" + group + b"\x00\x01\x02\x03ab\x04\x00\x42xyz\x00" * 6 + b"\x00" * 40,
        "skip": b"\x01" + group + b"\x00\x00\x00\x07" + b"\x00" * 20,
        "skip-group": b"\x01" + group + b"\x00\x00\x00\x0f" + b"\x00" * 20,
        "error": b"\x00" + one + b"\x00\x00\x06",
        "keys": b"\x00" + one + b"\x00\x05\x18" + b"\x00" * 8,
        "ibm": b"\x04" + one + b"\x00" * 8,
        "own-init": b"\x08" + b"0% @-&" + one + b"\x00" * 8,
        "wild": b"\x02" + one + b"\x00\x0f\x05hello" + b"\x00" * 8,
    }


def server_seeds():
    def pk(t, seq, data=b""):
        return b"\x00" + t.encode() + bytes([seq, len(data)]) + data

    def typed(text):
        return b"\x02" + bytes([len(text)]) + text

    upload = pk("S", 0, b"p% @-#") + pk("F", 1, b"NEW.DAT") + pk("D", 2, b"Hi#M#J") + pk("Z", 3) + pk("B", 4)
    acks = b"".join(pk("Y", i) for i in range(8))
    return {
        "upload": upload,
        "upload-names": pk("S", 0, b"p% @-#") + pk("F", 1, b"../outside/target.txt") + pk("D", 2, b"x") + pk("Z", 3)
        + pk("F", 4, b"FILE.LNK") + pk("Z", 5) + pk("F", 6, b".hidden") + pk("Z", 7) + pk("B", 8),
        "download": pk("R", 0, b"HELLO.TXT") + pk("Y", 0, b"p% @-#") + acks,
        "download-group": pk("R", 0, b"*.*") + pk("Y", 0, b"p% @-#") + acks + acks,
        "download-links": pk("R", 0, b"FILE.LNK") + pk("R", 0, b"DIR.LNK") + pk("R", 0, b"../outside/target.txt"),
        "generic": pk("G", 0, b"F") + typed(b"HELP") + pk("G", 0, b"X") + pk("G", 0, b"L"),
        "prompt": typed(b"HELP") + typed(b"DIR") + typed(b"SERVER") + b"\x03" + typed(b"EXIT"),
        "noise": b"\x01\x10\x01\x25\x20S\x01\x01\x01garbage\r\r\x11\x13" + b"\x03\x03" + upload,
    }


def main():
    SEEDS["server"] = server_seeds()
    SEEDS["receive"] = receive_seeds()
    SEEDS["send"] = send_seeds()
    SEEDS["z100"] = z100_seeds()
    for target, seeds in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, "seed-" + name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
