"""The device shim, probed from a program started by the runner inside a
device namespace on a simulated clock 0.5 s ahead: a PPS source pulses at
true seconds plus its phase and is stamped by the simulated clock, with
sequence numbers and dropped pulses, also on a pty; a pty's modem lines
are kept and each change is reported with true and simulated time; a pty
looks like a serial port to stat; the hopf board's request and the
parallel-port clock's read return the true time."""

import calendar
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

import devns
import simclock
import systest
import tempus_runner

PROBE = os.path.join(os.path.dirname(os.path.abspath(devns.__file__)), "devshim_probe.py")
PY = "/usr/bin/python3"
AHEAD = 0.5


class DevshimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="devshim-")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=AHEAD)
        cls.master, slave = cls.dns.open_pty()
        cls.gps = cls.dns.symlink("gps0", slave[len("/dev/"):])
        cls.pps = devns.make_file(cls.dns, "pps0")
        cls.pps_drop = devns.make_file(cls.dns, "pps1")
        cls.hopf = devns.make_file(cls.dns, "hopf6039")
        cls.pcf = devns.make_file(cls.dns, "pcfclocks/0")
        cls.sock_path = os.path.join(cls.dir, "modem.sock")
        cls.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.sock.bind(cls.sock_path)
        cls.sock.settimeout(5)
        env = {"DEVSHIM_PPS": f"{cls.pps},200000000:{cls.pps_drop},0,0,2:{cls.gps},0",
               "DEVSHIM_MODEM": cls.gps, "DEVSHIM_MODEM_SOCKET": cls.sock_path,
               "DEVSHIM_SERIAL": cls.gps, "DEVSHIM_HOPF": cls.hopf + ",0xe0",
               "DEVSHIM_PCF": cls.pcf, "TZ": "UTC"}
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns,
                                          extra_preload=devns.devshim_path(), env=env)

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        cls.sock.close()
        cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def probe(self, *args, timeout=30):
        res = self.runner.run([PY, PROBE, *args], timeout=timeout)
        self.assertEqual(res.returncode, 0, res.stderr)
        return [json.loads(l) for l in res.stdout.splitlines() if l.strip()]

    def test_pps_pulses_at_true_seconds_stamped_by_the_simulated_clock(self):
        out = self.probe("pps", self.pps, "3")
        self.assertTrue(out[0]["caps"] & 0x01)  # capture assert
        fetches = out[1:]
        seqs = [f["seq"] for f in fetches]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 3)), fetches)
        for f in fetches:
            # True second + 0.2 s, read on a clock 0.5 s ahead.
            frac = (f["nsec"] / 1e9 - AHEAD - 0.2) % 1.0
            self.assertLess(min(frac, 1.0 - frac), 0.005, f)

    def test_pps_drops_leave_gaps(self):
        out = self.probe("pps", self.pps_drop, "3")[1:]
        # Every second pulse is lost: over three seconds two pulses are seen,
        # two seconds apart, with consecutive sequence numbers.
        stamps = sorted(set(f["sec"] for f in out))
        self.assertEqual(len(stamps), 2, out)
        self.assertEqual(stamps[1] - stamps[0], 2, out)
        self.assertEqual(max(f["seq"] for f in out) - min(f["seq"] for f in out), 1, out)

    def test_pty_answers_pps_beside_its_modem_lines(self):
        # The pty is a PPS source too (its modem lines: the test below).
        out = self.probe("pps", self.gps, "2")
        self.assertTrue(out[0]["caps"] & 0x01)
        self.assertEqual(out[2]["seq"] - out[1]["seq"], 1, out)
        for f in out[1:]:
            frac = (f["nsec"] / 1e9 - AHEAD) % 1.0
            self.assertLess(min(frac, 1.0 - frac), 0.005, f)

    def test_modem_lines_are_kept_and_reported(self):
        out = self.probe("modem", self.gps)[0]
        self.assertEqual(out["start"], 0x140)  # DSR and CD up
        self.assertEqual(out["set"], 0x146)
        self.assertEqual(out["cleared"], 0x142)
        reports = [self.sock.recv(512).decode().split() for _ in range(2)]
        for true_t, sim_t, dev, lines in reports:
            self.assertEqual(dev, self.gps)
            self.assertAlmostEqual(float(sim_t) - float(true_t), AHEAD, delta=0.01)
        self.assertEqual([r[3] for r in reports], ["0x146", "0x142"])

    def test_pty_looks_like_a_serial_port(self):
        out = self.probe("stat", self.gps)[0]
        self.assertEqual(out["major"], 4)

    def test_hopf_board_answers_with_the_true_utc_time(self):
        before = time.time()
        h = self.probe("hopf", self.hopf)[0]
        after = time.time()
        self.assertEqual(h["wStatus"], 0xE0)
        t = calendar.timegm((h["wYear"], h["wMonth"], h["wDay"], h["wHour"], h["wMinute"],
                             h["wSecond"])) + h["wMilliseconds"] / 1000
        self.assertGreaterEqual(t, before - 0.002)
        self.assertLessEqual(t, after)

    def test_parallel_port_record_is_the_true_local_time(self):
        before = time.time()
        r = self.probe("pcf", self.pcf)[0]["record"]
        after = time.time()
        self.assertEqual(len(r), 18)
        self.assertEqual(r[0], 9)
        self.assertEqual(r[8], 0x02)  # winter time (TZ=UTC)
        d = lambda at: r[at] + 10 * r[at + 1]
        t = calendar.timegm((2000 + d(14), d(12), d(10), d(6), d(4), d(2)))
        t += r[16] / 32 + (0.5 if r[17] & 1 else 0)
        self.assertGreaterEqual(t, before - 1 / 32 - 0.002)
        self.assertLessEqual(t, after)


if __name__ == "__main__":
    systest.main(verbosity=2)
