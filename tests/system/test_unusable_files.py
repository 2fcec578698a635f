"""Devices named where the configuration wants a key, leap-second or drift
file: read for ever they would keep the daemon from ever serving or
ending. Each gives a message; the daemon starts, answers a client and
ends on SIGTERM with status 0. Every start goes through the test runner
(own namespace, simulated clock, no right to set the host's clock)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import systest
from tempus_runner import Runner, program
from tempus_runner import read_log as read_text
from waiting import wait_for


CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2.0)
req = bytearray(48); req[0] = 0x23
s.sendto(req, ("127.0.0.1", 123))
rep, _ = s.recvfrom(512)
print(len(rep), rep[0] & 7)
"""


class UnusableFilesTest(unittest.TestCase):
    CASES = (
        ("keys /dev/zero", r"authreadkeys: file /dev/zero: longer than \d+ octets, no keys read"),
        ("keys /dev/urandom",
         r"authreadkeys: file /dev/urandom: longer than \d+ octets, no keys read"),
        ("leapfile /dev/zero",
         r"leapseconds file /dev/zero: longer than any leap-second file, not loaded"),
        ("leapfile /dev/urandom", r"leapseconds file /dev/urandom"),
        ("driftfile /dev/zero", r"frequency file /dev/zero: longer than \d+ octets, ignored"),
    )

    def test_each_device_gives_a_message_and_the_daemon_serves_and_ends(self):
        tempusd = program("tempusd")
        for line, message in self.CASES:
            with self.subTest(line=line):
                workdir = tempfile.mkdtemp(prefix="tempusd-unusable-")
                self.addCleanup(shutil.rmtree, workdir, True)
                os.chmod(workdir, 0o755)
                conf = os.path.join(workdir, "ntp.conf")
                log = os.path.join(workdir, "daemon.log")
                with open(conf, "w") as f:
                    f.write(line + "\n")
                runner = Runner()
                self.addCleanup(runner.close)
                p = runner.start([tempusd, "-n", "-c", conf, "-l", log],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.assertTrue(wait_for(lambda: re.search(message, read_text(log))),
                                read_text(log)[-2000:])
                self.assertTrue(wait_for(lambda: "Listening on routing socket"
                                         in read_text(log)), read_text(log)[-2000:])
                reply = runner.run(["/usr/bin/python3", "-c", CLIENT], timeout=20)
                self.assertEqual(reply.stdout.split(), ["48", "4"], reply.stderr)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(15), 0)
                self.assertIn("exiting on signal 15", read_text(log))
                # A file of noise leaves a few lines in the log, not thousands.
                self.assertLess(read_text(log).count("\n"), 80)


if __name__ == "__main__":
    systest.main()
