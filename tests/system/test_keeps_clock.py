"""tempusd keeps a clock: a client daemon on a simulated clock that starts
0.4 s ahead and runs 50 PPM fast, with two servers named on its command
line, each a fake stratum-1 server in a namespace of its own answering
from true time (the host's own clock). Started with --wait-sync, its
parent exits 0 once the daemon first synchronises; the clock has been
stepped by then, and a few minutes later the simulated clock's true
offset is within a few milliseconds. The fake servers decode every
request with scapy (an independent implementation of the packet format)
and build their answers with struct."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet
from waiting import wait_for

START_OFFSET = 0.4   # s, simulated minus true time at the start
FREQ_PPM = 50.0      # the simulated oscillator runs this fast
WAIT_SYNC = 480      # s the parent may wait for the first synchronisation

# A fake stratum-1 server: answers client requests from true time and
# appends "mode version poll" of each request, as scapy decodes it, to
# the file named by its second argument.
SERVER = r"""
import socket, struct, sys, time
from scapy.layers.ntp import NTPHeader

NTP_UNIX = 2208988800

def stamp(t):
    t += NTP_UNIX
    sec = int(t)
    return struct.pack("!II", sec, int((t - sec) * 2**32) & 0xffffffff)

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 123))
log = open(sys.argv[2], "a", buffering=1)
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    rec = time.time()
    if len(data) < 48:
        continue
    hdr = NTPHeader(data[:48])
    log.write(f"{hdr.mode} {hdr.version} {hdr.poll}\n")
    if hdr.mode != 3:
        continue
    reply = (struct.pack("!BBbb", (0 << 6) | (hdr.version << 3) | 4, 1, data[2], -20)
             + struct.pack("!II", 0, int(0.0002 * 65536))
             + b"GPS\0" + stamp(rec - 8) + data[40:48] + stamp(rec))
    reply += stamp(time.time())
    s.sendto(reply, peer)
"""


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class KeepsClockTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="keeps-clock-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.net = testnet.TestNet(hosts=["client", "srv1", "srv2"])
        self.addCleanup(self.net.close)
        self.conf = os.path.join(self.dir, "ntp.conf")
        with open(self.conf, "w") as f:
            f.write("# the servers are on the command line\n")
        self.log = os.path.join(self.dir, "tempusd.log")
        self.requests = {}
        for name in ("srv1", "srv2"):
            h = self.net.host(name)
            path = os.path.join(self.dir, f"{name}.requests")
            self.requests[name] = path
            p = self.net.popen(h, ["/usr/bin/python3", "-c", SERVER, h.ipv4, path],
                               stdout=subprocess.PIPE, text=True)
            self.assertEqual(p.stdout.readline().strip(), "ready")
        self.clock = simclock.SimClock.create(offset=START_OFFSET, freq_ppm=FREQ_PPM)
        self.addCleanup(self.clock.close)
        self.runner = self.net.runner("client", self.clock)
        self.addCleanup(self.runner.close)
        self.addCleanup(self.end_daemon)

    def daemon_pids(self):
        return testnet._pids_in(self.net.host("client").netns)

    def end_daemon(self):
        testnet.signal_netns(self.net.host("client").netns, signal.SIGTERM)
        wait_for(lambda: not self.daemon_pids(), 10, 0.1)

    def steps(self):
        return [c for c in self.clock.calls()
                if c.kind in ("clock_settime", "settimeofday") and c.result == 0]

    def test_first_synchronisation_releases_the_parent_and_the_clock_is_kept(self):
        tempusd = tempus_runner.program("tempusd")
        argv = [tempusd, "-c", self.conf, "-l", self.log, "-w", str(WAIT_SYNC),
                self.net.host("srv1").ipv4, self.net.host("srv2").ipv4]
        began = time.monotonic()
        res = self.runner.run(argv, timeout=WAIT_SYNC + 30)
        waited = time.monotonic() - began
        self.assertEqual(res.returncode, 0,
                         f"{res.stdout}{res.stderr}\n{read_text(self.log)}")
        self.assertTrue(self.daemon_pids(), "the detached daemon goes on running")

        # Stepped once, at the start: the 0.4 s went at once.
        steps = self.steps()
        self.assertEqual(len(steps), 1, steps)
        self.assertLess(abs(self.clock.true_offset()), 0.1)

        # Synchronised through the servers: each saw client requests of version 4.
        for name, path in self.requests.items():
            lines = read_text(path).split()
            self.assertTrue(lines, f"{name} was never asked")
            reqs = list(zip(lines[0::3], lines[1::3]))
            self.assertTrue(all(r == ("3", "4") for r in reqs), reqs)

        # Within a few minutes the clock is within a few milliseconds and
        # stays there, without another step.
        budget = max(60.0, 560.0 - waited)
        self.assertTrue(wait_for(lambda: abs(self.clock.true_offset()) < 3e-3, budget, 1.0),
                        f"true offset {self.clock.true_offset():+.6f} s after "
                        f"{time.monotonic() - began:.0f} s\n{read_text(self.log)}")
        worst = 0.0
        for _ in range(10):
            worst = max(worst, abs(self.clock.true_offset()))
            time.sleep(1.0)
        self.assertLess(worst, 5e-3)
        self.assertEqual(len(self.steps()), 1)


if __name__ == "__main__":
    try:
        systest.main()
    finally:
        testnet.cleanup_all()
