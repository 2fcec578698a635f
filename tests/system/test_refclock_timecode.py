"""tempusd reads the Spectracom, Ultralink and PSTI receivers, end to end:
ptys of a device namespace, each fed by a receiver simulator that speaks the
receiver's protocol on true seconds. The simulated clock runs CLOCK_ERROR
ahead and the receivers tell a time SHIFT ahead of the host, which puts a
midnight into the run (the Spectracom daily status lines, fudge flag4); the
daemon does not discipline the clock, so the error stays put.

  Spectracom unit 0: format 2, locked, fudge time2 TIME2 and flag4
  Spectracom unit 1: format 2, quality B and a leap warning
  Spectracom unit 3: format 0, unsynchronised
  Ultralink unit 2:  the 24-character code, sent unasked every second
  PSTI unit 0:       three answers to the three queries of each poll

Checked from outside: the bytes each driver wrote, the line settings of the
pty, and the clockstats and peerstats lines."""

import calendar
import json
import os
import shutil
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import devns
import ptyharness
import simclock
import systest
import tempus_runner

HERE = os.path.dirname(os.path.abspath(__file__))
CTLCLIENT = os.path.join(os.path.dirname(HERE), "support", "ctlclient.py")
PY = "/usr/bin/python3"

CLOCK_ERROR = 0.05   # the simulated clock runs this far ahead of true time, s
TIME2 = 0.004        # Spectracom unit 0's fudge time2, s
RUN = 60             # seconds the daemon runs
MIDNIGHT_AT = 22     # seconds into the run the receivers' midnight comes

now = time.time()
SHIFT = (86400 - int(now) % 86400) - MIDNIGHT_AT  # the receivers' time minus true time


def told(t):
    """The receivers' idea of true time t."""
    return t + SHIFT


class Receiver:
    """A pty and the thread that plays one receiver on it."""

    def __init__(self, dns, name, serve):
        self.pty = ptyharness.PtyHarness(dns, name)
        self.serve = serve
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        seen = 0
        while not self.stop.is_set():
            t = time.time()
            nxt = int(t) + 1
            if self.stop.wait(nxt - t):
                return
            written = self.pty.written()
            asked, seen = written[seen:], len(written)
            try:
                self.serve(self.pty, nxt, asked)
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.pty.close()


def spectracom(fmt, sync=" ", quality=" ", leap=" "):
    def serve(pty, t, asked):
        if not asked:
            return
        st = time.gmtime(told(t))
        if asked[-1:] == b"R":
            body = f"STATUS {st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d} OK"
        elif fmt == 2:
            body = (f"{sync}{quality} {st.tm_year % 100:02d} {st.tm_yday:03d} "
                    f"{st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d}.000 {leap}")
        else:
            body = f"{sync}  {st.tm_yday:03d} {st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d}  TZ=00"
        # The carriage return on time, then the code and its line end.
        pty.send(b"\r" + body.encode() + b"\r\n")
    return serve


def ultralink(pty, t, asked):
    st = time.gmtime(told(t))
    code = (f"  5A{st.tm_year:04d}{st.tm_yday:03d} "
            f"{st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d}.00 ")
    # The line end on time closes the code of the second before.
    pty.send(b"\r\n" + code.encode())


def psti(pty, t, asked):
    if b"QTQDQM" not in asked:
        return
    # The receiver answers at once; the test sleeps to the next second, so
    # the answer tells the true second t.
    st = time.gmtime(told(t))
    pty.send(f"P{st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d}.000Z\r".encode())
    pty.send(f"TUESDAY {st.tm_yday:03d}\r".encode())
    pty.send(b"000000000800H 0000\r")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class RefclockTimecodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-timecode-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"""logconfig =allclock +allpeer
statsdir {cls.dir}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
server 127.127.4.0 minpoll 3 maxpoll 3
fudge 127.127.4.0 time2 {TIME2} flag4 1
server 127.127.4.1 minpoll 3 maxpoll 3
server 127.127.4.3 minpoll 3 maxpoll 3
server 127.127.34.2 minpoll 3 maxpoll 3
server 127.127.3.0 minpoll 3 maxpoll 3
disable ntp
""")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=SHIFT + CLOCK_ERROR)
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns)
        cls.rx = {}
        try:
            cls.rx["wwvb0"] = Receiver(cls.dns, "wwvb0", spectracom(2))
            cls.rx["wwvb1"] = Receiver(cls.dns, "wwvb1", spectracom(2, quality="B", leap="L"))
            cls.rx["wwvb3"] = Receiver(cls.dns, "wwvb3", spectracom(0, sync="?"))
            cls.rx["wwvb2"] = Receiver(cls.dns, "wwvb2", ultralink)
            cls.rx["wwv0"] = Receiver(cls.dns, "wwv0", psti)
            cls.started = time.time()
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(8)
            cls.termios = termios.tcgetattr(cls.rx["wwvb0"].pty._slave)
            time.sleep(max(0.0, RUN - (time.time() - cls.started)))
            cls.written = {n: r.pty.written() for n, r in cls.rx.items()}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def query(cls, what, clock):
        res = subprocess.run(["ip", "netns", "exec", cls.runner.netns, PY, CTLCLIENT, what,
                              "127.0.0.1", clock], capture_output=True, text=True, timeout=30)
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {}

    @classmethod
    def tearDownClass(cls):
        d = getattr(cls, "daemon", None)
        if d is not None:
            d.stop()
        for r in getattr(cls, "rx", {}).values():
            r.close()
        cls.runner.close()
        cls.clock.close()
        cls.dns.close()
        if not os.environ.get("TEMPUS_KEEP_TEST_DIR"):
            shutil.rmtree(cls.dir, True)

    def offsets(self, addr):
        out = []
        for line in read(os.path.join(self.dir, "peerstats")).splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == addr and float(f[6]) < 1.0:
                out.append(float(f[4]))
        return out

    def clockstats(self, addr):
        """The texts of addr's clockstats lines (after "day seconds addr ")."""
        out = []
        for line in read(os.path.join(self.dir, "clockstats")).splitlines():
            head = f" {addr} "
            at = line.find(head)
            if at > 0:
                out.append(line[at + len(head):])
        return out

    def assert_offsets(self, addr, expect, at_least=3):
        offs = self.offsets(addr)
        self.assertGreaterEqual(len(offs), at_least, read(os.path.join(self.dir, "peerstats")))
        for off in offs:
            self.assertAlmostEqual(off, expect, delta=0.01)

    def test_spectracom_line_settings(self):
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = self.termios
        self.assertEqual(ispeed, termios.B9600)
        self.assertEqual(ospeed, termios.B9600)
        self.assertEqual(cflag & (termios.CSIZE | termios.PARENB | termios.CLOCAL | termios.CREAD),
                         termios.CS8 | termios.CLOCAL | termios.CREAD)
        self.assertEqual(iflag, termios.IGNBRK | termios.IGNPAR | termios.ICRNL)
        self.assertEqual(lflag, termios.ICANON)
        self.assertEqual(oflag, 0)

    def test_spectracom_samples_are_minus_the_error_plus_time2(self):
        self.assertIn(b"T", self.written["wwvb0"])
        self.assert_offsets("127.127.4.0", -CLOCK_ERROR + TIME2)
        codes = [c for c in self.clockstats("127.127.4.0") if len(c) == 24]
        self.assertGreaterEqual(len(codes), 3)

    def test_quality_and_sync_characters(self):
        # Quality B with a leap warning is still used; an unsynchronised
        # receiver's codes reach the association as leap 3, which takes no
        # sample. (Root dispersion and leap per association are read over
        # mode 6, which this daemon does not answer yet; the unit tests
        # check the mapping.)
        self.assert_offsets("127.127.4.1", -CLOCK_ERROR)
        self.assertGreaterEqual(len(self.clockstats("127.127.4.3")), 3)
        self.assertEqual(self.offsets("127.127.4.3"), [])

    def test_spectracom_status_lines_after_midnight(self):
        written = self.written["wwvb0"]
        self.assertIn(b"R", written)
        # Status requests start only after the receivers' midnight.
        self.assertGreater(written.index(b"R"), MIDNIGHT_AT - 6)
        # Each is logged as it comes; a poll logs the latest line again.
        status = {c for c in self.clockstats("127.127.4.0") if c.startswith("STATUS")}
        self.assertGreaterEqual(len(status), 5, self.clockstats("127.127.4.0"))
        self.assertLessEqual(len(status), 15)
        for line in status:
            self.assertTrue(line.startswith("STATUS 00:00"), status)

    def test_ultralink_samples(self):
        self.assertEqual(self.written["wwvb2"], b"")  # no flag1: nothing is asked
        self.assert_offsets("127.127.34.2", -CLOCK_ERROR)

    def test_psti_samples(self):
        self.assertIn(b"QTQDQM", self.written["wwv0"])
        self.assertNotIn(b"QTQDQMT", self.written["wwv0"])
        # The answer comes at the next true second, after the poll's stamp.
        self.assert_offsets("127.127.3.0", -CLOCK_ERROR, at_least=2)
        stats = self.clockstats("127.127.3.0")
        self.assertTrue(any("TUESDAY" in s and "000000000800H" in s for s in stats), stats)


if __name__ == "__main__":
    systest.main(verbosity=2)
