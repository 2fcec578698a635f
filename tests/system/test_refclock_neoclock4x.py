"""tempusd reads NeoClock4X receivers (clock type 44) simulated on ptys of
a device namespace:
  unit 0: a bare pty, without modem lines: the start is refused, since the
          receiver could not be powered;
  unit 1: modem lines kept by the device shim; answers the firmware query
          with a supported tag and sends a checksummed time code of German
          winter time every true second, paced at 2400 bit/s;
  unit 2: modem lines, but a firmware tag the driver does not support.
The shim reports every change of the modem lines: RTS and DTR go up when
the receiver is powered at start. The daemon runs on a simulated clock
CLOCK_ERROR ahead, so the samples show minus that error (the fudge time1
of 407 bits at 2400 bit/s stands for the line time of the code)."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import devns
import ptyharness
import simclock
import systest
import tempus_runner

CLOCK_ERROR = 0.2  # the simulated clock runs this far ahead, s
RUN = 40
ADDR = "127.127.44.%d"
TIOCM_DTR, TIOCM_RTS = 0x002, 0x004


def firmware(tag):
    return (b"\xa9 2003 NeoClock4X\r\nV1.3 NDF:" + tag + b":*\r\nS/N 123456\r\n")


def timecode(sec):
    t = time.gmtime(sec + 3600)  # winter time: UTC + 1 h
    body = ("NEO123456099" + time.strftime("%d%m%y%H%M%S", t) + "00" + "00" + "AWI" + "1A2B")
    return body + "%02X" % (sum(body.encode()) & 0xFF)


class Receiver:
    """Answers "V" with the firmware text."""

    def __init__(self, pty, tag):
        self.pty, self.tag = pty, tag
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        seen = 0
        while not self.stop.wait(0.02):
            data = self.pty.written()
            for b in data[seen:]:
                if b == ord("V"):
                    try:
                        self.pty.send(firmware(self.tag))
                    except OSError:
                        return
            seen = len(data)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class RefclockNeoClock4XTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-neo-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"logconfig =allall\nstatsdir {cls.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n")
            for unit in range(3):
                f.write(f"server {ADDR % unit} minpoll 3 maxpoll 3\n")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.sock_path = os.path.join(cls.dir, "modem.sock")
        cls.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.sock.bind(cls.sock_path)
        cls.sock.settimeout(0.5)
        cls.ptys = {u: ptyharness.PtyHarness(cls.dns, f"neoclock4x-{u}", baud=2400)
                    for u in range(3)}
        env = {"DEVSHIM_MODEM": ":".join(cls.ptys[u].device for u in (1, 2)),
               "DEVSHIM_MODEM_SOCKET": cls.sock_path}
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns,
                                          extra_preload=devns.devshim_path(), env=env)
        cls.receivers = [Receiver(cls.ptys[0], b"A"), Receiver(cls.ptys[1], b"A"),
                         Receiver(cls.ptys[2], b"B")]
        cls.reports = []
        try:
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Time codes begin once the firmware dialogue is over, so that
            # the simulator's two writers never mix their bytes.
            devns.wait_for(lambda: "NeoClock4X(1): receiver setup" in read(cls.log)
                           or "NeoClock4X(1): firmware" in read(cls.log), 30)
            cls.ptys[1].feed_seconds(lambda s: timecode(s).encode() + b"\r", RUN + 15)
            end = time.monotonic() + RUN
            while time.monotonic() < end:
                cls.collect()
            cls.clockvars = cls.query_clockvars(ADDR % 1)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.daemon.stop()
        cls.daemon = None
        for _ in range(4):
            cls.collect()
        cls.stats = read(os.path.join(cls.dir, "clockstats"))
        cls.peerstats = read(os.path.join(cls.dir, "peerstats"))
        cls.logtext = read(cls.log)

    @classmethod
    def query_clockvars(cls, clock):
        ctlclient = os.path.join(os.path.dirname(os.path.abspath(devns.__file__)), "ctlclient.py")
        res = subprocess.run(["ip", "netns", "exec", cls.runner.netns, "/usr/bin/python3", ctlclient,
                              "clockvars", "127.0.0.1", clock], capture_output=True, text=True,
                             timeout=30)
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {}

    @classmethod
    def collect(cls):
        try:
            cls.reports.append(cls.sock.recv(512).decode().split())
        except socket.timeout:
            pass

    @classmethod
    def tearDownClass(cls):
        p = getattr(cls, "daemon", None)
        if p is not None:
            p.stop()
        for r in getattr(cls, "receivers", []):
            r.close()
        for pty in getattr(cls, "ptys", {}).values():
            pty.close()
        cls.runner.close()
        cls.sock.close()
        cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def test_bare_pty_is_refused(self):
        self.assertIn("NeoClock4X(0): can't query RTS/DTR state: ", self.logtext)
        self.assertNotIn(b"V", self.ptys[0].written())

    def test_power_lines_raised(self):
        mine = [r for r in self.reports if r[2] == self.ptys[1].device]
        self.assertTrue(mine, self.reports)
        self.assertTrue(int(mine[0][3], 16) & (TIOCM_DTR | TIOCM_RTS) == TIOCM_DTR | TIOCM_RTS,
                        mine)

    def test_firmware_answered_and_samples(self):
        self.assertIn(b"V", self.ptys[1].written())
        self.assertIn("NeoClock4X(1): receiver setup successful done", self.logtext)
        codes = [l.split(None, 3)[3] for l in self.stats.splitlines()
                 if len(l.split(None, 3)) == 4 and l.split()[2] == ADDR % 1]
        self.assertGreaterEqual(len(codes), 3, self.logtext)
        self.assertTrue(all(len(c) == 37 for c in codes), codes)
        offs = [float(l.split()[4]) for l in self.peerstats.splitlines()
                if len(l.split()) >= 8 and l.split()[2] == ADDR % 1 and float(l.split()[4]) != 0]
        self.assertTrue(offs, self.peerstats)
        for off in offs:
            # The fudge time stands for the line time of the code's bits.
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.1, msg=offs)

    def test_clock_variables_over_mode_6(self):
        v = self.clockvars
        self.assertNotIn("error", v, v)
        self.assertEqual(v.get("timesource"), "radio", v)
        self.assertIn(v.get("quartzstatus"), ("synchronized", "not synchronized"), v)
        self.assertIn(v.get("dststatus"), ("summer", "winter"), v)
        self.assertEqual(v.get("firmwaretag"), "A", v)
        self.assertEqual(v.get("driver version"), "1.16 (2009-12-04)", v)
        self.assertRegex(v.get("calc_utc", ""), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$", v)
        for name in ("radiosignal", "antenna1", "antenna2", "firmware", "serialnumber"):
            self.assertIn(name, v)

    def test_unsupported_tag_is_refused(self):
        self.assertIn(b"V", self.ptys[2].written())
        self.assertIn('NeoClock4X(2): firmware version "B" not supported with this driver version!',
                      self.logtext)
        self.assertFalse([l for l in self.stats.splitlines() if ADDR % 2 in l])


if __name__ == "__main__":
    systest.main(verbosity=2)
