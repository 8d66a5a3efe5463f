#!/usr/bin/env python3
"""A small scripted host that sends files with the transfer protocol.

It speaks on its standard input and output (as the program's line when the
program runs it with --line exec:...), or on a terminal device given with
--line. It sends S, then F, D... and Z for each file, then B, waiting for
each acknowledgement and sending again after an N, a bad packet or a
timeout. Exit status 0 when every packet was acknowledged.
"""

import argparse
import os
import select
import sys
import termios
import time
import tty

SOH = 0x01
CR = 0x0D


def tochar(x):
    return (x + 32) & 0xFF


def unchar(c):
    return (c - 32) & 0xFF


def check(body):
    s = sum(body) & 0xFF
    return tochar((s + (s >> 6)) & 63)


def frame(ptype, seq, data, eol):
    body = bytes([tochar(len(data) + 3), tochar(seq), ord(ptype)]) + data
    return bytes([SOH]) + body + bytes([check(body), eol])


def encode(data, pos, budget, quote):
    """Encodes file bytes from `pos` into at most `budget` characters (a
    pair is never split). Returns the characters and the new position."""
    out = bytearray()
    while pos < len(data):
        b = data[pos]
        low = b & 0x7F
        if low < 0x20 or low == 0x7F:
            unit = bytes([quote, (low ^ 0x40) | (b & 0x80)])
        elif low == quote:
            unit = bytes([quote, b])
        else:
            unit = bytes([b])
        if len(out) + len(unit) > budget:
            break
        out += unit
        pos += 1
    return bytes(out), pos


class Line:
    def __init__(self, fd_in, fd_out, log):
        self.fd_in = fd_in
        self.fd_out = fd_out
        self.pending = bytearray()
        self.log = log

    def send(self, packet):
        if self.log:
            self.log.write("> %r\n" % packet)
        view = memoryview(packet)
        while view:
            n = os.write(self.fd_out, view)
            view = view[n:]

    def read_packet(self, timeout):
        """The next well-formed packet (type, seq, data), or None when a bad
        one arrived or nothing came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            end = self.pending.find(bytes([CR]))
            if end >= 0:
                line = bytes(self.pending[:end])
                del self.pending[: end + 1]
                start = line.rfind(bytes([SOH]))
                if start < 0:
                    continue
                p = line[start + 1:]
                if len(p) < 4:
                    return None
                n = unchar(p[0]) - 3
                if n < 0 or len(p) < 4 + n or p[3 + n] != check(p[: 3 + n]):
                    return None
                if self.log:
                    self.log.write("< %r\n" % line)
                return chr(p[2]), unchar(p[1]), p[3:3 + n]
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd_in], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.fd_in, 4096)
            if not chunk:
                raise SystemExit("host_sender: the line closed")
            self.pending += chunk


class Sender:
    def __init__(self, line, timeout, tries):
        self.line = line
        self.timeout = timeout
        self.tries = tries
        self.seq = 0
        self.eol = CR
        self.max_len = 80
        self.quote = ord("#")

    def exchange(self, ptype, data):
        """Sends one packet until it is acknowledged; the Y's data."""
        packet = frame(ptype, self.seq, data, self.eol)
        for _ in range(self.tries):
            self.line.send(packet)
            while True:
                reply = self.line.read_packet(self.timeout)
                if reply is None:
                    break  # bad or missing: send again
                rtype, rseq, rdata = reply
                if rtype == "Y" and rseq == self.seq:
                    self.seq = (self.seq + 1) % 64
                    return rdata
                if rtype == "N" and rseq == (self.seq + 1) % 64:
                    self.seq = (self.seq + 1) % 64
                    return b""
                if rtype == "N":
                    break
                if rtype == "E":
                    raise SystemExit("host_sender: error from the receiver: %r" % rdata)
                # An acknowledgement of something earlier: keep waiting.
        raise SystemExit("host_sender: no acknowledgement for %s %d" % (ptype, self.seq))

    def send_init(self):
        # 80-character packets, a timeout of 5, no padding, CR, '#'.
        theirs = self.exchange("S", bytes([tochar(80), tochar(5), tochar(0), 0x40, tochar(CR), ord("#")]))
        if len(theirs) >= 1:
            self.max_len = min(max(unchar(theirs[0]), 6), 94)
        if len(theirs) >= 5:
            self.eol = unchar(theirs[4])
        if len(theirs) >= 6:
            self.quote = theirs[5]

    def send_file(self, name, data, z_data=b""):
        self.exchange("F", name.encode("latin-1"))
        pos = 0
        budget = self.max_len - 4
        while pos < len(data):
            chars, pos = encode(data, pos, budget, self.quote)
            ack = self.exchange("D", chars)
            if ack[:1] in (b"X", b"Z"):
                z_data = b"D"
                break
        self.exchange("Z", z_data)

    def finish(self):
        self.exchange("B", b"")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="+", help="files to send; NAME=PATH sends PATH as NAME")
    ap.add_argument("--line", help="terminal device to speak on (default: stdin and stdout)")
    ap.add_argument("--timeout", type=float, default=3.0, help="seconds to wait for an answer")
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--log", help="write every packet to this file")
    args = ap.parse_args()

    if args.line:
        fd_in = fd_out = os.open(args.line, os.O_RDWR | os.O_NOCTTY)
    else:
        fd_in, fd_out = sys.stdin.fileno(), sys.stdout.fileno()
    saved = None
    if os.isatty(fd_in):
        saved = termios.tcgetattr(fd_in)
        tty.setraw(fd_in)
    log = open(args.log, "w", buffering=1) if args.log else None
    try:
        sender = Sender(Line(fd_in, fd_out, log), args.timeout, args.tries)
        sender.send_init()
        for spec in args.files:
            name, _, path = spec.partition("=")
            if not path:
                path, name = name, os.path.basename(name)
            with open(path, "rb") as f:
                sender.send_file(name, f.read())
        sender.finish()
    finally:
        if saved is not None:
            termios.tcsetattr(fd_in, termios.TCSADRAIN, saved)
    return 0


if __name__ == "__main__":
    sys.exit(main())
