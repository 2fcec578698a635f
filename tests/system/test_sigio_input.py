"""Signal-driven input end to end: a stand-in for the daemon's main loop
arms UDP sockets for the input signal inside a namespace of the test's
own; bursts of datagrams sent into it land in receive buffers in the order
they were sent, a burst beyond the pool is counted as dropped, the pool
grows by five plus the shortfall at the next pass, and nothing hangs."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

import systest
import tempus_runner

PORT = 12300
SENDER = r"""
import socket, sys, time
port, sockets, first, count = (int(a) for a in sys.argv[1:5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for serial in range(first, first + count):
    s.sendto(str(serial).encode(), ("127.0.0.1", port + serial % sockets))
    if len(sys.argv) > 5:
        time.sleep(float(sys.argv[5]))
"""


class Probe:
    """The probe's output, read as it comes."""

    def __init__(self, runner, argv):
        self.started = runner.start(argv)
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.started.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, pred, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cv:
            while not pred(self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"probe output so far: {self.lines}")
                self.cv.wait(left)

    def rx(self):
        with self.cv:
            return [tuple(int(x) for x in l.split()[1:]) for l in self.lines if l.startswith("rx ")]


class SigioInput(unittest.TestCase):
    def setUp(self):
        self.runner = tempus_runner.Runner()
        self.addCleanup(self.runner.close)

    def send(self, sockets, first, count, gap=None):
        argv = ["ip", "netns", "exec", self.runner.netns, sys.executable, "-c", SENDER,
                str(PORT), str(sockets), str(first), str(count)]
        if gap is not None:
            argv.append(str(gap))
        subprocess.run(argv, check=True, timeout=30)

    def quit(self, probe):
        argv = ["ip", "netns", "exec", self.runner.netns, sys.executable, "-c",
                "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                f".sendto(b'quit', ('127.0.0.1', {PORT}))"]
        subprocess.run(argv, check=True, timeout=30)
        status = probe.started.wait(timeout=20)
        probe.reader.join(timeout=5)
        stats = [l for l in probe.lines if l.startswith("stats ")]
        self.assertEqual(status, 0, probe.lines)
        self.assertEqual(len(stats), 1, probe.lines)
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", stats[0])}

    def test_burst_beyond_the_pool_is_dropped_counted_and_the_pool_grows(self):
        probe = Probe(self.runner, [tempus_runner.program("sigio_probe"), PORT, 2, 10, 1500])
        probe.wait_for(lambda lines: "ready" in lines)
        # Fifty datagrams over two sockets while the probe holds the input
        # signal: one pass of the handler finds them all with ten buffers.
        self.send(2, 0, 50)
        probe.wait_for(lambda lines: len([l for l in lines if l.startswith("rx ")]) >= 10)
        time.sleep(0.5)
        first = probe.rx()
        self.assertEqual([serial for _, serial in first], list(range(10)))
        self.assertEqual([sock for sock, _ in first], [s % 2 for s in range(10)])

        # The pool has grown by 5 + 40: a second burst of fifty fits.
        self.send(2, 100, 50)
        probe.wait_for(lambda lines: len([l for l in lines if l.startswith("rx ")]) >= 60)
        # Each socket keeps its own order; sockets read in one pass may
        # interleave.
        second = probe.rx()[10:]
        for sock in range(2):
            self.assertEqual([serial for s, serial in second if s == sock],
                             list(range(100 + sock, 150, 2)))
        stats = self.quit(probe)
        self.assertEqual(stats["dropped"], 40)
        self.assertEqual(stats["received"], 60)
        self.assertEqual(stats["total"], 55)
        self.assertEqual(stats["lowater"], 2)
        self.assertEqual(stats["full"], 0)
        self.assertEqual(stats["free"], 55)

    def test_trickle_keeps_order_on_every_socket_without_drops(self):
        # A pool larger than the trickle: a loaded machine may stall the
        # probe for many milliseconds, and order, not pool size, is tested.
        probe = Probe(self.runner, [tempus_runner.program("sigio_probe"), PORT, 3, 400, 0])
        probe.wait_for(lambda lines: "ready" in lines)
        self.send(3, 0, 300, gap=0.001)
        probe.wait_for(lambda lines: len([l for l in lines if l.startswith("rx ")]) >= 300)
        rx = probe.rx()
        for sock in range(3):
            serials = [serial for s, serial in rx if s == sock]
            self.assertEqual(serials, list(range(sock, 300, 3)))
        stats = self.quit(probe)
        self.assertEqual(stats["dropped"], 0)
        self.assertEqual(stats["received"], 300)


if __name__ == "__main__":
    systest.main()
