#!/usr/bin/env python3
"""A scripted host for test_faults.py, run by the program as its line
(--line exec:...). It speaks on its standard input and output.

  faults_host.py READY send NAME TEXT END   sends one file, S F D, then by
                                            END: keep (Z, B), discard (Z with
                                            D, B) or error (E after the D)
  faults_host.py READY receive              acknowledges everything but the
                                            first D packet, which it ignores

The file READY appears once the host's terminal is raw: before that, the
pty would echo the program's packets back to it.
"""

import os
import sys
import tty

SOH = 0x01
CR = 0x0D
INIT = b"~% @-#"


def tochar(x):
    return (x + 32) & 0xFF


def frame(ptype, seq, data=b""):
    body = bytes([tochar(len(data) + 3), tochar(seq), ord(ptype)]) + data
    s = sum(body) & 0xFF
    return bytes([SOH]) + body + bytes([tochar((s + (s >> 6)) & 63), CR])


class Line:
    def __init__(self):
        self.buf = b""

    def packet(self):
        """The next packet from the program: (type, seq, data)."""
        while True:
            start = self.buf.find(bytes([SOH]))
            end = self.buf.find(bytes([CR]), start) if start >= 0 else -1
            if end >= 0:
                p, self.buf = self.buf[start:end], self.buf[end + 1:]
                if len(p) >= 5:
                    n = p[1] - 32 - 3
                    return chr(p[3]), p[2] - 32, p[4:4 + n]
                continue
            chunk = os.read(0, 4096)
            if not chunk:
                sys.exit(1)
            self.buf += chunk

    def send(self, data):
        os.write(1, data)


def send_file(line, name, text, end):
    seq = 0

    def exchange(ptype, data=b""):
        nonlocal seq
        while True:
            line.send(frame(ptype, seq, data))
            rtype, rseq, _ = line.packet()
            if rtype == "Y" and rseq == seq:
                seq = (seq + 1) % 64
                return
            if rtype == "E":
                sys.exit(0)

    exchange("S", INIT)
    exchange("F", name)
    exchange("D", text)
    if end == "error":
        line.send(frame("E", seq, b"host gave up"))
        return
    exchange("Z", b"D" if end == "discard" else b"")
    exchange("B")


def receive_muting_first_data(line):
    muted = False
    while True:
        ptype, seq, _ = line.packet()
        if ptype == "D" and not muted:
            muted = True
            continue
        line.send(frame("Y", seq, INIT if ptype == "S" else b""))
        if ptype == "B":
            return


def main():
    if os.isatty(0):
        tty.setraw(0)
    open(sys.argv[1], "w").close()
    line = Line()
    if sys.argv[2] == "send":
        send_file(line, sys.argv[3].encode(), sys.argv[4].encode(), sys.argv[5])
    else:
        receive_muting_first_data(line)
    # Stay until the program ends the line, so that it never sees a hang-up.
    while os.read(0, 4096):
        pass


if __name__ == "__main__":
    main()
