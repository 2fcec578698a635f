"""The NMEA receiver clock (type 20) end to end, against a receiver
simulated in tests/support (nmea_sim.py) writing sentences at true UTC
while the daemon runs on a simulated clock that is CLOCK_ERROR ahead.

Serial: four ptys of a device namespace as /dev/gps0..3:
  gps0  mode 0x10010: 9600 bit/s, the tally line; RMC, GGA and ZDA in
        every second give one sample each second; fudge time2.
  gps1  mode 0x20: 19200 bit/s; flag4 hides the position in the last code.
  gps2  mode 0x50: 115200 bit/s; a receiver whose week number wrapped
        (ZDA 1024 weeks early) is unfolded.
  gps3  mode 0x10060: the 4800 fallback; ZDG (GPS time) then RMC: the time
        is taken a second earlier and RMC is dropped from then on.
TCP: /dev/gps0 a symlink to "127.0.0.1:PORT" served by a listener in the
daemon's network namespace that cuts and merges sentences across writes;
link targets without ":" or too long fail the start.
The pulse-per-second relation is test_refclock_nmea_pps.py's."""

import os
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import devns
import nmea_sim
import ptyharness
import simclock
import systest
import tempus_runner
from waiting import wait_for

CLOCK_ERROR = 0.2
TIME2 = 0.1
RUN = 30
PY = "/usr/bin/python3"
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
SIM = os.path.join(SUPPORT, "nmea_sim.py")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def clockstats(path, clock):
    """The text after "<day> <sec> <clock> " of each clockstats line of clock."""
    out = []
    for line in read(path).splitlines():
        f = line.split(" ", 3)
        if len(f) == 4 and f[2] == clock:
            out.append(f[3])
    return out


def tallies(path, clock):
    """The six tally counters of each extended clockstats line of clock."""
    rows = []
    for text in clockstats(path, clock):
        code, sep, counts = text.rpartition("  ")
        if sep and len(counts.split()) == 6:
            rows.append([int(x) for x in counts.split()])
    return rows


def offsets(path, clock):
    res = []
    for line in read(path).splitlines():
        f = line.split()
        if len(f) >= 8 and f[2] == clock and float(f[4]) != 0.0:
            res.append(float(f[4]))
    return res


class Daemon:
    """A tempusd in a device namespace of its own with a configuration."""

    def __init__(self, conf_text, prefix, env=None, preload_shim=False, ptys=(), pps=(),
                 clock_error=CLOCK_ERROR, discipline=False):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "tempusd.log")
        self.stats = os.path.join(self.dir, "clockstats")
        self.peerstats = os.path.join(self.dir, "peerstats")
        conf = os.path.join(self.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write(f"""logconfig =allclock
statsdir {self.dir}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
""" + ("" if discipline else "disable ntp\n") + conf_text)
        self.dns = devns.DeviceNamespace()
        self.clock = simclock.SimClock.create(offset=clock_error)
        self.ptys = {}
        self.procs = []
        self.daemon = None
        self.runner = None
        try:
            for name, baud in ptys:
                self.ptys[name] = ptyharness.PtyHarness(self.dns, name, baud=baud)
            for name in pps:
                devns.make_file(self.dns, name)
            self.runner = tempus_runner.Runner(
                clock=self.clock, devns=self.dns, env=env or {},
                extra_preload=devns.devshim_path() if preload_shim else None)
        except BaseException:
            self.close()
            raise

    def start(self):
        self.daemon = self.runner.start(
            [tempus_runner.program("tempusd"), "-n", "-c", os.path.join(self.dir, "ntp.conf"),
             "-l", self.log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.daemon is not None:
            self.daemon.stop()
        for p in self.ptys.values():
            p.close()
        if self.runner is not None:
            self.runner.close()
        self.clock.close()
        self.dns.close()
        shutil.rmtree(self.dir, True)


class SerialTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(f"""server 127.127.20.0 mode 0x10010 minpoll 3 maxpoll 3
fudge 127.127.20.0 time2 {TIME2}
server 127.127.20.1 mode 0x20 minpoll 3 maxpoll 3
fudge 127.127.20.1 flag4 1
server 127.127.20.2 mode 0x50 minpoll 3 maxpoll 3
server 127.127.20.3 mode 0x10060 minpoll 3 maxpoll 3
""", "refclock-nmea-serial-", ptys=[("gps0", None), ("gps1", None), ("gps2", None),
                                      ("gps3", None)])
        try:
            cls.d.start()
            p = cls.d.ptys
            if not wait_for(lambda: read(cls.d.log).count("serial /dev/gps") >= 4, 20, 0.2):
                raise RuntimeError("the clocks did not start:\n" + read(cls.d.log))
            cls.speeds = {}
            for name in ("gps0", "gps1", "gps2", "gps3"):
                attrs = termios.tcgetattr(p[name]._slave)
                cls.speeds[name] = attrs[5]
            p["gps0"].feed_seconds(lambda t: nmea_sim.second(t, ("RMC", "GGA", "ZDA")), RUN)
            p["gps1"].feed_seconds(lambda t: nmea_sim.second(t, ("RMC", "GGA")), RUN)
            p["gps2"].feed_seconds(lambda t: nmea_sim.second(t, ("ZDA",), weeks=-1024), RUN)
            p["gps3"].feed_seconds(lambda t: nmea_sim.second(t, ("ZDG", "RMC")), RUN)
            time.sleep(RUN + 1)
        except BaseException:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_speed_from_mode(self):
        want = {"gps0": termios.B9600, "gps1": termios.B19200, "gps2": termios.B115200,
                "gps3": termios.B4800}
        self.assertEqual(self.speeds, want)
        log = read(self.d.log)
        self.assertIn("serial /dev/gps3 open at 4800 (fallback) bps", log)
        self.assertIn("serial /dev/gps2 open at 115200 bps", log)

    def test_one_sample_per_second_with_tally(self):
        rows = tallies(self.d.stats, "127.127.20.0")
        full = rows[1:-1]  # whole poll intervals
        self.assertGreaterEqual(len(full), 2, read(self.d.stats))
        for total, accepted, rejected, malformed, filtered, pps in full:
            self.assertGreaterEqual(accepted, 7, rows)
            self.assertEqual(total, accepted + filtered, rows)
            # A poll may fall between the sentences of one second.
            self.assertLessEqual(abs(filtered - 2 * accepted), 2, rows)
            self.assertEqual((rejected, malformed, pps), (0, 0, 0), rows)
        # Nothing is lost: three sentences a second (the last poll may not
        # have seen the end of the last second).
        self.assertLessEqual(3 * sum(r[1] for r in rows) - sum(r[0] for r in rows), 2, rows)
        self.assertGreaterEqual(3 * sum(r[1] for r in rows) - sum(r[0] for r in rows), 0, rows)
        offs = offsets(self.d.peerstats, "127.127.20.0")
        self.assertGreaterEqual(len(offs), 2, read(self.d.peerstats))
        for off in offs:
            # The line takes a few ms to arrive.
            self.assertAlmostEqual(off, -CLOCK_ERROR + TIME2, delta=0.05)

    def test_flag4_hides_position(self):
        codes = [c for c in clockstats(self.d.stats, "127.127.20.1") if c.startswith("$")]
        self.assertTrue(codes, read(self.d.stats))
        for code in codes:
            f = code.split(",")
            if f[0] == "$GPRMC":
                self.assertEqual(f[3:7], ["____.___", "_", "_____.___", "_"], code)
            else:
                self.assertEqual((f[2], f[4]), ("____.___", "_____.___"), code)
            self.assertTrue(code.endswith("*__"), code)
            self.assertNotIn("4807", code)

    def test_week_era_unfolded(self):
        self.assertEqual(read(self.d.log).count(
            "GPS_NMEA(2) Changed GPS epoch warp to 1024 weeks"), 1, read(self.d.log))
        offs = offsets(self.d.peerstats, "127.127.20.2")
        self.assertGreaterEqual(len(offs), 2, read(self.d.peerstats))
        for off in offs:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.05)

    def test_zdg_gps_time(self):
        self.assertEqual(read(self.d.log).count(
            "GPS_NMEA(3) using GPS time as if it were UTC"), 1)
        full = tallies(self.d.stats, "127.127.20.3")[1:-1]
        self.assertTrue(full, read(self.d.stats))
        for total, accepted, rejected, malformed, filtered, pps in full:
            self.assertGreaterEqual(accepted, 7, full)
            self.assertLessEqual(abs(filtered - accepted), 1, full)  # every RMC
        offs = offsets(self.d.peerstats, "127.127.20.3")
        self.assertGreaterEqual(len(offs), 2, read(self.d.peerstats))
        for off in offs:
            # ZDG says a second more than the true second it is sent on.
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.05)


class TcpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon("""server 127.127.20.0 mode 0x10000 minpoll 3 maxpoll 3
server 127.127.20.1 minpoll 3 maxpoll 3
server 127.127.20.2 minpoll 3 maxpoll 3
server 127.127.20.3 minpoll 3 maxpoll 3
""", "refclock-nmea-tcp-")
        try:
            port = 40000 + os.getpid() % 20000
            cls.d.dns.symlink("gps0", f"127.0.0.1:{port}")
            cls.d.dns.symlink("gps1", "localhost-without-a-port")
            cls.d.dns.symlink("gps2", "1" * 70 + ":" + "9" * 9)
            # A name to look up; nothing listens on its port.
            cls.d.dns.symlink("gps3", "localhost:1")
            cls.sent = os.path.join(cls.d.dir, "sent")
            listener = subprocess.Popen(
                ["ip", "netns", "exec", cls.d.runner.netns, PY, SIM, "--listen", str(port),
                 "--seconds", str(RUN), "--count-file", cls.sent],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            cls.d.procs.append(listener)
            if listener.stdout.readline().strip() != "listening":
                raise RuntimeError("the listener did not start: " + listener.stderr.read())
            cls.d.start()
            listener.wait(RUN + 15)
            time.sleep(9)  # the last poll
        except BaseException:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_no_sentence_lost(self):
        sent = int(read(self.sent) or 0)
        rows = tallies(self.d.stats, "127.127.20.0")
        self.assertGreaterEqual(sent, 3 * (RUN - 5), read(self.d.log))
        total = sum(r[0] for r in rows)
        self.assertEqual(total, sent, rows)
        self.assertTrue(all(r[3] == 0 for r in rows), rows)  # nothing malformed
        self.assertEqual(sum(r[1] for r in rows) * 3, total, rows)
        offs = offsets(self.d.peerstats, "127.127.20.0")
        self.assertGreaterEqual(len(offs), 2, read(self.d.peerstats))
        for off in offs:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.08)

    def test_bad_link_targets_fail_the_start(self):
        log = read(self.d.log)
        self.assertIn("serial /dev/gps0 open", log)
        self.assertNotIn("serial /dev/gps1 open", log)
        self.assertNotIn("serial /dev/gps2 open", log)
        self.assertNotIn("serial /dev/gps3 open", log)
        self.assertFalse(clockstats(self.d.stats, "127.127.20.1"))
        self.assertFalse(clockstats(self.d.stats, "127.127.20.2"))


if __name__ == "__main__":
    sys.path.insert(0, SUPPORT)
    systest.main(verbosity=2)
