#!/usr/bin/env python3
"""SEND end to end: the built program sends files to a scripted host
receiver that runs as its line, and they arrive byte for byte.

Usage: python3 test_send.py /path/to/quodle86
"""
import os
import pty
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))


class Console:
    """The program on a pty of its own, as a user's terminal would run it."""

    def __init__(self, args, cwd):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                                     close_fds=True, start_new_session=True)
        os.close(slave)
        self.fd = master
        self.seen = b''

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('no %r on the console; last output: %r' % (text, self.seen[-400:]))
            ready, _, _ = select.select([self.fd], [], [], min(left, 1.0))
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536)
                except OSError:
                    raise AssertionError('console closed; last output: %r' % self.seen[-400:])

    def type(self, keys):
        os.write(self.fd, keys)

    def close(self):
        if self.proc.poll() is None:
            self.type(b'exit\r')
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.fd)


class SendTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='quodle-e2e-send-')
        self.disk = os.path.join(self.tmp, 'disk')
        self.out = os.path.join(self.tmp, 'host')
        os.mkdir(self.disk)
        os.mkdir(self.out)
        receiver = '%s %s %s' % (sys.executable, os.path.join(HERE, 'host_receiver.py'), self.out)
        self.console = Console([PROGRAM, '--line', 'exec:' + receiver], cwd=self.disk)
        self.console.read_until(b'Quodle-86>', 10)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.out, 'ready')):
            self.assertLess(time.monotonic(), deadline, 'the host receiver did not start')
            time.sleep(0.02)

    def tearDown(self):
        self.console.close()
        shutil.rmtree(self.tmp)

    def send(self, spec, timeout):
        self.console.seen = b''
        self.console.type(b'send ' + spec + b'\r')
        self.console.read_until(b'Completed    ', timeout)
        self.console.read_until(b'Quodle-86>', 10)

    def test_binary_file_of_every_byte_value_arrives_identical(self):
        rng = random.Random(86)
        data = bytearray(rng.randrange(256) for _ in range(1 << 20))
        data[:256] = bytes(range(256))
        data[-1] = 0x00  # a trailing ^Z would be dropped, as on the disk it came from
        with open(os.path.join(self.disk, 'all.bin'), 'wb') as f:
            f.write(data)
        self.send(b'all.bin', 600)
        with open(os.path.join(self.out, 'ALL.BIN'), 'rb') as f:
            self.assertEqual(f.read(), bytes(data))

    def test_wildcard_group_arrives_whole(self):
        files = {'one.txt': b'first file\r\n', 'two.txt': b'#' * 300, 'three.txt': b''}
        for name, content in files.items():
            with open(os.path.join(self.disk, name), 'wb') as f:
                f.write(content)
        self.send(b'*.txt', 60)
        for name, content in files.items():
            with open(os.path.join(self.out, name.upper()), 'rb') as f:
                self.assertEqual(f.read(), content, name)
        with open(os.path.join(self.out, 'packets.log')) as f:
            kinds = ''.join(line[0] for line in f if line[0] in 'SFZB')
        self.assertEqual(kinds, 'SFZFZFZB')


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
