"""privctl at a terminal: a pseudo-terminal is its controlling terminal,
so that the "Keyid: " and password prompts of /dev/tty appear on it. The
prompt, the key-id prompt, the password read without echo, and the
interrupt key at the prompt, during a wait on a silent server, at the
key-id prompt and at the password prompt: each time a newline, the prompt
again, and the terminal's echo on once more."""

import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

import systest
import tempus_runner
import testnet

PROMPT = b"privctl> "

# A server that takes requests and never answers.
SILENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 123))
open(sys.argv[1], "w").close()
while True:
    s.recvfrom(1024)
"""


class Terminal:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.seen = b""

    def read_until(self, what, timeout=10.0):
        end = time.monotonic() + timeout
        while what not in self.seen:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what!r} not seen; got {self.seen!r}")
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    raise AssertionError(f"{what!r} not seen before the end; got {self.seen!r}")
                if not chunk:
                    raise AssertionError(f"{what!r} not seen before the end; got {self.seen!r}")
                self.seen += chunk
        before, _, after = self.seen.partition(what)
        self.seen = after
        return before

    def send(self, data):
        os.write(self.fd, data)

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.fd)


class PrivctlTerminalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = tempus_runner.Runner()
        cls.runner.preflight()
        cls.dir = os.path.join("/tmp", testnet.unique_name("privctl-tty"))
        os.makedirs(cls.dir)
        ready = os.path.join(cls.dir, "ready")
        cls.silent = subprocess.Popen(["ip", "netns", "exec", cls.runner.netns, "/usr/bin/python3",
                                       "-c", SILENT, ready], start_new_session=True)
        testnet.register_process(cls.silent)
        end = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < end:
            time.sleep(0.02)
        cls.privctl = tempus_runner.program("privctl")

    @classmethod
    def tearDownClass(cls):
        testnet.end_process(cls.silent)
        cls.runner.close()
        subprocess.run(["rm", "-rf", cls.dir])

    def setUp(self):
        env = {"HOME": self.dir}
        argv = self.runner.command(["/usr/bin/env", f"HOME={env['HOME']}", "TERM=dumb",
                                    self.privctl, "127.0.0.1"])
        self.tty = Terminal(argv)
        self.addCleanup(self.tty.close)
        self.tty.read_until(PROMPT)

    def command(self, line):
        self.tty.send(line.encode() + b"\n")
        return self.tty.read_until(PROMPT)

    def test_prompt_and_commands(self):
        out = self.command("version")
        self.assertIn(b"privctl 4.2.8", out)
        self.assertIn(b"current host is 127.0.0.1", self.command("host"))

    def test_interrupt_at_the_prompt(self):
        self.tty.send(b"\x03")
        self.tty.read_until(PROMPT)
        self.assertIn(b"privctl 4.2.8", self.command("version"))

    def test_interrupt_during_a_wait(self):
        self.tty.send(b"listpeers\n")
        self.tty.read_until(b"listpeers")
        time.sleep(0.5)
        started = time.monotonic()
        self.tty.send(b"\x03")
        out = self.tty.read_until(PROMPT, timeout=3.0)
        self.assertLess(time.monotonic() - started, 3.0, "the command did not give up at once")
        self.assertNotIn(b"timed out", out)
        self.assertIn(b"privctl 4.2.8", self.command("version"))

    def test_keyid_and_password_prompts(self):
        self.tty.send(b"passwd\n")
        self.tty.read_until(b"Keyid: ")
        self.tty.send(b"5\n")
        self.tty.read_until(b"MD5 Password: ")
        self.assertFalse(self.tty.echo_on(), "the password is read without echo")
        self.tty.send(b"typed-secret\n")
        out = self.tty.read_until(PROMPT)
        self.assertNotIn(b"typed-secret", out)
        self.assertTrue(self.tty.echo_on())
        self.assertIn(b"keyid is 5", self.command("keyid"))

    def test_interrupt_at_the_keyid_prompt(self):
        self.tty.send(b"passwd\n")
        self.tty.read_until(b"Keyid: ")
        self.tty.send(b"\x03")
        out = self.tty.read_until(PROMPT)
        self.assertNotIn(b"Keyid must be defined", out)
        self.assertIn(b"no keyid defined", self.command("keyid"))

    def test_interrupt_at_the_password_prompt(self):
        self.tty.send(b"passwd\n")
        self.tty.read_until(b"Keyid: ")
        self.tty.send(b"5\n")
        self.tty.read_until(b"MD5 Password: ")
        self.tty.send(b"\x03")
        self.tty.read_until(PROMPT)
        self.assertTrue(self.tty.echo_on(), "echo is on again")
        self.assertIn(b"privctl 4.2.8", self.command("version"))


if __name__ == "__main__":
    systest.main()
