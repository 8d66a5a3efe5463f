#!/usr/bin/env python3
"""A scripted host that receives files over the packet protocol.

Runs as the program's line (exec:), on a pty: its stdin and stdout are the
line. Received files are written into OUTDIR under the names the sender
announced; a file whose Z packet carries "D" is dropped. Every packet seen
is logged to OUTDIR/packets.log as TYPE SEQ LENGTH. OUTDIR/ready appears
once the line is in raw mode.

Usage: host_receiver.py OUTDIR
"""
import os
import sys
import termios
import tty

SOH = 0x01
CR = 0x0D
QUOTE = ord('#')
# Longest packet 94, timeout 5, no padding, pad NUL, end of line CR, prefix '#'.
INIT = b'~% @-#'


def check(body):
    s = sum(body) & 0xFF
    return ((s + (s >> 6)) & 63) + 32


def packet(kind, seq, data=b''):
    body = bytes([len(data) + 35, seq + 32, ord(kind)]) + data
    return bytes([SOH]) + body + bytes([check(body), CR])


def decode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        if c == QUOTE and i + 1 < len(data):
            i += 1
            d = data[i]
            c = d if (d & 0x7F) == QUOTE else (((d & 0x7F) ^ 0x40) | (d & 0x80))
        out.append(c)
        i += 1
    return bytes(out)


def packets(fd):
    """Yields (type, seq, data) for every well-formed packet on the line."""
    buf = bytearray()
    while True:
        start = buf.find(bytes([SOH]))
        if start < 0:
            buf.clear()
        elif len(buf) - start >= 2:
            n = buf[start + 1] - 32  # SEQ, TYPE, DATA, CHECK
            if n < 3:
                del buf[:start + 1]
                continue
            if len(buf) - start - 2 >= n:
                body = bytes(buf[start + 1:start + 2 + n])  # LEN to CHECK
                del buf[:start + 2 + n]
                if SOH in body:  # a new packet started inside this one
                    buf[0:0] = body[body.index(SOH):]
                    continue
                if check(body[:-1]) == body[-1]:
                    yield chr(body[2]), body[1] - 32, body[3:-1]
                continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return
        if not chunk:
            return
        buf += chunk


def main():
    outdir = sys.argv[1]
    fd_in, fd_out = sys.stdin.fileno(), sys.stdout.fileno()
    if os.isatty(fd_in):
        tty.setraw(fd_in, termios.TCSANOW)
    # Until the pty is raw it would echo and translate: the test waits for this.
    open(os.path.join(outdir, 'ready'), 'w').close()
    log = open(os.path.join(outdir, 'packets.log'), 'w')
    expected = 0
    out = None
    name = None
    for kind, seq, data in packets(fd_in):
        log.write('%s %d %d\n' % (kind, seq, len(data)))
        if seq == (expected - 1) % 64:
            os.write(fd_out, packet('Y', seq, INIT if kind == 'S' else b''))  # a repeat
            continue
        if seq != expected:
            os.write(fd_out, packet('N', expected))
            continue
        reply = b''
        if kind == 'S':
            reply = INIT
        elif kind == 'F':
            name = os.path.basename(data.decode('latin-1').rstrip('.')) or 'NONAME'
            out = open(os.path.join(outdir, name + '.part'), 'wb')
        elif kind == 'D' and out:
            out.write(decode(data))
        elif kind == 'Z' and out:
            out.close()
            part = os.path.join(outdir, name + '.part')
            if data == b'D':
                os.remove(part)
            else:
                os.rename(part, os.path.join(outdir, name))
            out = None
        elif kind == 'B':
            log.write('done\n')
        log.flush()
        os.write(fd_out, packet('Y', seq, reply))
        expected = (expected + 1) % 64


if __name__ == '__main__':
    main()
