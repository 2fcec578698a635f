"""Interactive peerquery on a pseudo-terminal that is its controlling
terminal (so that the key-id and password prompts on /dev/tty appear on
it): the prompt, help, Ctrl-C at the prompt, during a wait on a silent
server, at the "Keyid: " prompt and at the password prompt (echo off while
it is asked for and on again afterwards, read from the terminal's
settings), and quit. peerquery runs under the test runner; the server is
the scripted fake server in a peer namespace, silent but recording what
it receives."""

import fcntl
import json
import os
import pty
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "support", "fake_mode6.py")
SECRET = "s3cr3t-pw"
PROMPT = b"peerquery> "


def make_controlling_terminal():
    # Runs in the child after setsid(): standard input is the terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class TerminalSession:
    def __init__(self, runner, argv, env):
        self.master, self.slave = pty.openpty()
        self.proc = runner.start(argv, stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                 preexec_fn=make_controlling_terminal, env_extra=env)
        self.buf = b""

    def send(self, data):
        os.write(self.master, data)

    def expect(self, text, timeout=10.0):
        """Reads until text appears after what was read before; returns the part up to it."""
        deadline = time.monotonic() + timeout
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} not seen; got {self.buf!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed before {text!r}; got {self.buf!r}")
                self.buf += chunk
        before, _, self.buf = self.buf.partition(text)
        return before

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class TerminalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="pq-tty-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "requests.log")
        cls.server = cls.net.popen("host2", ["/usr/bin/python3", FAKE, "silent", cls.log, SECRET],
                                   stdout=subprocess.PIPE, text=True)
        assert cls.server.stdout.readline().strip() == "ready"
        cls.clock = simclock.SimClock.create()
        cls.runner = cls.net.runner("host1", cls.clock)

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        testnet.end_process(cls.server)
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_interactive_session(self):
        argv = [tempus_runner.program("peerquery"), self.net.host("host2").ipv4]
        t = TerminalSession(self.runner, argv, {"HOME": self.dir, "TZ": "UTC"})
        self.addCleanup(t.close)
        t.expect(PROMPT)

        t.send(b"help\n")
        listing = t.expect(PROMPT)
        self.assertIn(b"peerquery commands:\r\n", listing)
        self.assertIn(b"authenticate", listing)

        # Ctrl-C at the prompt: a newline, the prompt again, still running.
        t.send(b"\x03")
        self.assertEqual(t.expect(PROMPT), b"^C\r\n")
        t.send(b"keyid\n")
        self.assertIn(b"no keyid defined", t.expect(PROMPT))

        # Ctrl-C during the wait on a silent server abandons the command.
        before = len(self.requests())
        t.send(b"rv 0 stratum\n")
        deadline = time.monotonic() + 5
        while len(self.requests()) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.requests()), before + 1)
        start = time.monotonic()
        t.send(b"\x03")
        out = t.expect(PROMPT, timeout=4.5)
        # Well before the 5 s wait (and its resend) would have ended.
        self.assertLess(time.monotonic() - start, 4.5)
        self.assertNotIn(b"timed out", out)

        # The key id and the password prompt, the password read without echo.
        t.send(b"writevar 0 foo=1\n")
        t.expect(b"Keyid: ")
        self.assertTrue(t.echo_on())
        t.send(b"1\n")
        t.expect(b"MD5 Password: ")
        self.assertFalse(t.echo_on())
        t.send(SECRET.encode() + b"\n")
        deadline = time.monotonic() + 5
        while not any(r["op"] == 3 for r in self.requests()) and time.monotonic() < deadline:
            time.sleep(0.05)
        write = [r for r in self.requests() if r["op"] == 3]
        self.assertEqual(len(write), 1)
        self.assertEqual((write[0]["keyid"], write[0]["verified"], write[0]["data"]),
                         (1, True, "foo=1"))
        self.assertTrue(t.echo_on())
        t.send(b"\x03")
        out = t.expect(PROMPT, timeout=3)
        self.assertNotIn(SECRET.encode(), out)

        # Ctrl-C at the password prompt: the command is abandoned, echo is on.
        t.send(b"keyid 2\n")
        t.expect(PROMPT)
        t.send(b"writevar 0 foo=2\n")
        t.expect(b"MD5 Password: ")
        self.assertFalse(t.echo_on())
        t.send(b"half-typed")
        time.sleep(0.2)
        t.send(b"\x03")
        out = t.expect(PROMPT, timeout=3)
        self.assertTrue(t.echo_on())
        self.assertNotIn(b"Invalid password", out)
        self.assertNotIn(b"half-typed", out)
        self.assertEqual(len([r for r in self.requests() if r["op"] == 3]), 1)

        # Ctrl-C at the "Keyid: " prompt.
        t.send(b"keyid 0\n")
        t.expect(PROMPT)
        t.send(b"writevar 0 foo=3\n")
        t.expect(b"Keyid: ")
        t.send(b"\x03")
        out = t.expect(PROMPT, timeout=3)
        self.assertNotIn(b"Invalid key identifier", out)
        t.send(b"keyid\n")
        self.assertIn(b"no keyid defined", t.expect(PROMPT))
        self.assertEqual(len([r for r in self.requests() if r["op"] == 3]), 1)

        t.send(b"quit\n")
        self.assertEqual(t.proc.wait(timeout=5), 0)


if __name__ == "__main__":
    systest.main(verbosity=2)
