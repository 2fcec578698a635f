"""tempusd serves time: started by the test runner in a namespace of its
own on a simulated clock 1000 s ahead of the real one, it answers client
requests sent from a second namespace. Requests are built and replies
decoded with scapy (an independent implementation of the packet format);
the time stamps are checked against the simulated clock, the origin
against the request's transmit time stamp."""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import testnet

from scapy.layers.ntp import NTPHeader

NTP_UNIX_DELTA = 2208988800
CLOCK_AHEAD = 1000.0

# Runs inside the client's namespace: sends the request given in hex and
# prints the first reply in hex (or nothing after the retries).
CLIENT = r"""
import socket, sys
req = bytes.fromhex(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
for _ in range(8):
    s.sendto(req, (sys.argv[1], 123))
    try:
        data, _ = s.recvfrom(2048)
        print(data.hex())
        break
    except socket.timeout:
        pass
"""

# Runs inside the client's namespace: rounds of a burst of requests (enough
# to keep the daemon reading on its own) and then one lone request, which
# lands about when the daemon goes back to waiting for the input signal.
# Prints, per round, the burst replies before the lone request's and its
# reply time in ms (-1: none).
BURSTS = r"""
import socket, struct, sys, time
addr, rounds, burst = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
def req(n):
    r = bytearray(48); r[0] = 0x23; struct.pack_into("!II", r, 40, 0x12345678, n)
    return bytes(r)
n = 0
for i in range(rounds):
    for _ in range(burst):
        n += 1
        s.sendto(req(n), (addr, 123))
    # The lone request follows the burst after a delay that grows from
    # round to round, so that some land while the burst is still served
    # and some just as the daemon finishes it.
    end = time.monotonic() + i * 0.0002
    while time.monotonic() < end:
        pass
    n += 1
    lone = req(n)
    t0 = time.monotonic()
    s.sendto(lone, (addr, 123))
    s.settimeout(0.8)
    got, ms = 0, -1.0
    try:
        while True:
            rep, _ = s.recvfrom(512)
            if rep[24:32] == lone[40:48]:
                ms = (time.monotonic() - t0) * 1000
                break
            got += 1
    except socket.timeout:
        pass
    print(got, "%.1f" % ms, flush=True)
    time.sleep(0.05)
"""


def ntp_seconds(raw8):
    secs, frac = struct.unpack("!II", raw8)
    return secs + frac / 2**32


class ServeTimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="serve-time-")
        os.chmod(cls.dir, 0o755)
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write("# a server with nothing configured still answers clients\n")
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.clock = simclock.SimClock.create(offset=CLOCK_AHEAD)
        cls.runner = cls.net.runner("host1", cls.clock)
        try:
            cls.daemon = cls.runner.start_daemon(["-c", cls.conf], cls.log,
                                                 stderr=subprocess.PIPE)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        daemon = getattr(cls, "daemon", None)
        if daemon is not None:
            daemon.stop()
        cls.runner.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def log_text(cls):
        try:
            with open(cls.log) as f:
                return f.read()
        except OSError:
            return ""

    def exchange(self, request, addr=None):
        addr = addr or self.net.host("host1").ipv4
        res = self.net.exec("host2", ["/usr/bin/python3", "-c", CLIENT, addr, request.hex()],
                            timeout=30)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = res.stdout.strip()
        self.assertTrue(out, "no reply from tempusd:\n" + self.log_text())
        return bytes.fromhex(out)

    def request(self, version=4, mode=3):
        sent = time.time() + NTP_UNIX_DELTA + 12345.678  # any value; it must come back
        return bytes(NTPHeader(leap=0, version=version, mode=mode, stratum=0, poll=6,
                               precision=-20, delay=0, dispersion=0, id="0.0.0.0", ref=0,
                               orig=0, recv=0, sent=sent))

    def check_reply(self, req, rep, version):
        self.assertEqual(len(rep), 48)
        hdr = NTPHeader(rep)
        self.assertEqual(hdr.mode, 4)
        self.assertEqual(hdr.version, version)
        # Nothing configured: the host is unsynchronised.
        self.assertEqual(hdr.leap, 3)
        self.assertEqual(hdr.stratum, 0)
        self.assertEqual(rep[24:32], req[40:48], "origin echoes the request's transmit stamp")
        self.assertAlmostEqual(hdr.orig, NTPHeader(req).sent, places=6)
        sim_now = self.clock.sim_time() + NTP_UNIX_DELTA
        for name, raw in (("receive", rep[32:40]), ("transmit", rep[40:48])):
            stamp = ntp_seconds(raw)
            self.assertLess(abs(stamp - sim_now), 5.0,
                            f"{name} stamp {stamp} is not the simulated clock's {sim_now}")
        self.assertLessEqual(ntp_seconds(rep[32:40]), ntp_seconds(rep[40:48]))

    def test_client_request_is_answered_from_the_simulated_clock(self):
        req = self.request()
        self.check_reply(req, self.exchange(req), 4)

    def test_reply_carries_the_request_version(self):
        req = self.request(version=3)
        self.check_reply(req, self.exchange(req), 3)

    def test_ipv6_request_is_answered(self):
        req = self.request()
        self.check_reply(req, self.exchange(req, self.net.host("host1").ipv6), 4)

    def test_request_right_after_a_burst_is_answered_at_once(self):
        # While requests keep coming the daemon reads them itself; the one
        # that arrives as it goes back to sleep must wake it, not wait for
        # the next datagram (the timer's tick does not read input).
        res = self.net.exec("host2", ["/usr/bin/python3", "-c", BURSTS,
                                      self.net.host("host1").ipv4, "40", "100"], timeout=90)
        self.assertEqual(res.returncode, 0, res.stderr)
        rounds = [line.split() for line in res.stdout.split("\n") if line.strip()]
        self.assertEqual(len(rounds), 40)
        # A burst larger than the free receive buffers loses datagrams by
        # design (the pool grows afterwards, and more so on a loaded host
        # that runs the daemon late): a round whose burst was not answered
        # whole may have lost its lone request the same way. A missed wake-up
        # shows as a round whose burst was answered whole and whose lone
        # request was not, or late.
        whole = [(int(got), float(ms)) for got, ms in rounds if int(got) == 100]
        self.assertGreaterEqual(len(whole), 20, f"too few bursts answered whole: {rounds}")
        late = [ms for _, ms in whole if ms < 0 or ms > 500]
        self.assertEqual(late, [], f"lone requests unanswered or late: {rounds}")


if __name__ == "__main__":
    systest.main()
