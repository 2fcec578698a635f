"""tempusd reads Arcron radio clocks (clock type 27) simulated on ptys of a
device namespace. The simulator answers the time request "o\\r" at the
next true second with the 16-character code and CR, paced like the real
line (300 bit/s, 11 bits a character), so the code arrives in many small
blocks:
  unit 0: mode 1 (UTC): its samples show minus the simulated clock's
          error; the request's two characters reach the receiver 2 s apart;
  unit 1: mode 4: refused;
  unit 2: mode 1, a receiver whose year reads 97 (the driver's notice; the
          sample still counts, since the year is taken from the receive
          time)."""

import os
import shutil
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
RUN = 45
ADDR = "127.127.27.%d"
CHAR_RATE = 300 / 11  # characters a second, written as "baud" of 10 bits


def code(sec, year=None):
    t = time.gmtime(sec)
    yy = "%02d" % (t.tm_year % 100) if year is None else year
    wday = t.tm_wday + 1  # Monday 1 .. Sunday 7
    return (time.strftime("o%H%M%S", t) + str(wday) + time.strftime("%d%m", t) + yy + "03")


class Receiver:
    """Notes when each command character arrives; answers "o\\r"."""

    def __init__(self, pty, year=None):
        self.pty, self.year = pty, year
        self.arrivals = []  # (true time, character)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        seen = 0
        last = None
        while not self.stop.wait(0.01):
            data = self.pty.written()
            for b in data[seen:]:
                self.arrivals.append((time.time(), chr(b)))
                if b == ord("\r") and last == ord("o"):
                    now = time.time()
                    if self.stop.wait(int(now) + 1 - now):
                        return
                    try:
                        self.pty.send((code(int(time.time() + 0.5), self.year) + "\r").encode())
                    except OSError:
                        return
                last = b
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


class RefclockArcTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-arc-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"logconfig =allall\nstatsdir {cls.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n"
                    f"server {ADDR % 0} mode 1 minpoll 3 maxpoll 3\n"
                    f"server {ADDR % 1} mode 4 minpoll 3 maxpoll 3\n"
                    f"server {ADDR % 2} mode 1 minpoll 3 maxpoll 3\n")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns)
        cls.ptys = {u: ptyharness.PtyHarness(cls.dns, f"arc{u}", baud=CHAR_RATE * 10)
                    for u in range(3)}
        cls.receivers = {0: Receiver(cls.ptys[0]), 2: Receiver(cls.ptys[2], year="97")}
        try:
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(RUN)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.stats = read(os.path.join(cls.dir, "clockstats"))
        cls.peerstats = read(os.path.join(cls.dir, "peerstats"))
        cls.logtext = read(cls.log)

    @classmethod
    def tearDownClass(cls):
        p = getattr(cls, "daemon", None)
        if p is not None:
            p.stop()
        for r in getattr(cls, "receivers", {}).values():
            r.close()
        for pty in getattr(cls, "ptys", {}).values():
            pty.close()
        cls.runner.close()
        cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def test_commands_leave_two_seconds_apart(self):
        arr = self.receivers[0].arrivals
        pairs = [(arr[i][0], arr[i + 1][0]) for i in range(len(arr) - 1)
                 if arr[i][1] == "o" and arr[i + 1][1] == "\r"]
        self.assertGreaterEqual(len(pairs), 3, arr)
        for a, b in pairs:
            self.assertAlmostEqual(b - a, 2.0, delta=0.3, msg=arr)

    def test_code_in_blocks_gives_samples(self):
        self.assertIn("MSF_ARCRON V1.3 2003/02/21: opening unit 0", self.logtext)
        codes = [l.split(None, 3)[3] for l in self.stats.splitlines()
                 if len(l.split(None, 3)) == 4 and l.split()[2] == ADDR % 0]
        self.assertGreaterEqual(len(codes), 3, self.logtext)
        self.assertTrue(all(len(c) == 17 and c.startswith("o") and c.endswith("6")
                            for c in codes), codes)
        self.assertIn("ARCRON: signal acquired", self.logtext)
        offs = [float(l.split()[4]) for l in self.peerstats.splitlines()
                if len(l.split()) >= 8 and l.split()[2] == ADDR % 0 and float(l.split()[4]) != 0]
        self.assertTrue(offs, self.peerstats)
        for off in offs:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.1, msg=offs)

    def test_invalid_mode_is_refused(self):
        self.assertIn("ARCRON: Invalid mode 4", self.logtext)
        self.assertFalse([l for l in self.stats.splitlines() if ADDR % 1 in l])

    def test_year_notice(self):
        self.assertIn("ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG or else I will break "
                      "soon!", self.logtext)


if __name__ == "__main__":
    systest.main(verbosity=2)
