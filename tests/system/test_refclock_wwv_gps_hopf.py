"""tempusd reads the Heath GC-1000, the Austron 2201A, the hopf serial
receiver and the hopf PCI board, end to end: ptys of a device namespace fed
by receiver simulators on true time, and the board's request answered by
the device shim. The simulated clock runs CLOCK_ERROR ahead of true time and
the daemon does not discipline it, so every sample's offset is about
-CLOCK_ERROR.

  Heath unit 0:       modem lines kept by the shim: RTS dropped and raised
                      around each "T", the reply tells the request's tenth
  Heath unit 1:       a bare pty: RTS cannot be cleared, "T" still goes out
  Austron unit 0:     "*toc" answered at once; flag4 statistics commands
                      answered with two lines each
  hopf serial 0, 1, 2: time codes every true second, status digit 8
                      (radio time), 4 (free running) and 4 with flag1
  hopf PCI 0 and 1:   two units sharing the one board

Checked from outside: what each driver wrote, the shim's modem-line log,
the clockstats and peerstats lines and the clock events in the log."""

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

CLOCK_ERROR = 0.3  # the simulated clock runs this far ahead of true time, s
RUN = 50           # seconds the daemon runs
TIOCM_RTS = 0x004

HEATH = "127.127.19.%d"
AUSTRON = "127.127.10.0"
HOPF_S = "127.127.38.%d"
HOPF_P = "127.127.39.%d"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Receiver:
    """A simulator on a pty: handler(sim, command, seen_at) for each command
    the driver writes, split at carriage returns (or each byte, split=None)."""

    def __init__(self, dns, name, handler, split=b"\r"):
        self.pty = ptyharness.PtyHarness(dns, name)
        self.handler = handler
        self.split = split
        self.seen = []          # (true time, command)
        self._pending = b""
        self._at = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.005):
            data = self.pty.written()
            if len(data) <= self._at:
                continue
            now = time.time()
            self._pending += data[self._at:]
            self._at = len(data)
            if self.split is None:
                cmds, self._pending = [bytes([b]) for b in self._pending], b""
            else:
                *cmds, self._pending = self._pending.split(self.split)
            for cmd in cmds:
                if not cmd:
                    continue
                self.seen.append((now, cmd))
                try:
                    self.handler(self, cmd, now)
                except OSError:
                    return

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.pty.close()


def heath(sim, cmd, at):
    if cmd != b"T":
        return
    # The code tells the tenth of the second the request came in.
    tenths = int(at * 10)
    st = time.gmtime(tenths // 10)
    code = (f"{st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d}.{tenths % 10}     "
            f"{st.tm_mon:02d}/{st.tm_mday:02d}/{st.tm_year % 100:02d}")
    sim.pty.send(code.encode() + b"\r")


STAT_ANSWERS = (b"answer one", b"answer two")


def austron(sim, cmd, at):
    if cmd == b"*toc":
        st = time.gmtime(int(at))
        ms = int(at * 1000) % 1000
        code = (f"{st.tm_year % 100:02d}:{st.tm_yday:03d}:{st.tm_hour:02d}:{st.tm_min:02d}:"
                f"{st.tm_sec:02d}.{ms:03d}")
        sim.pty.send(code.encode() + b"\r")
    else:
        # A statistics command: a line count and the lines.
        sim.pty.send(b"2\r" + b"\r".join(STAT_ANSWERS) + b"\r")


def hopf_code(status):
    def make(sec):
        st = time.gmtime(sec)
        body = (f"{status:X}{(st.tm_wday + 1) % 7 + 1}{st.tm_hour:02d}{st.tm_min:02d}"
                f"{st.tm_sec:02d}{st.tm_mday:02d}{st.tm_mon:02d}{st.tm_year % 100:02d}")
        return b"\x02" + body.encode() + b"\r\n\x03"
    return make


class RefclockWwvGpsHopfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-wwv-gps-hopf-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"""logconfig =allclock +allpeer
statsdir {cls.dir}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
disable ntp
server {HEATH % 0} minpoll 3 maxpoll 3 mode 3
server {HEATH % 1} minpoll 3 maxpoll 3
server {AUSTRON} minpoll 3 maxpoll 3
fudge {AUSTRON} flag4 1
server {HOPF_S % 0} minpoll 3 maxpoll 3
server {HOPF_S % 1} minpoll 3 maxpoll 3
server {HOPF_S % 2} minpoll 3 maxpoll 3
fudge {HOPF_S % 2} flag1 1
server {HOPF_P % 0} minpoll 3 maxpoll 3
server {HOPF_P % 1} minpoll 3 maxpoll 3
""")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.sims = {}
        cls.reports = []
        cls.sock_path = os.path.join(cls.dir, "modem.sock")
        cls.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.sock.bind(cls.sock_path)
        cls.sock.settimeout(0.2)
        try:
            sims = cls.sims
            sims["heath0"] = Receiver(cls.dns, "heath0", heath, split=None)
            sims["heath1"] = Receiver(cls.dns, "heath1", heath, split=None)
            sims["gps0"] = Receiver(cls.dns, "gps0", austron)
            for unit, status in ((0, 0x8), (1, 0x4), (2, 0x4)):
                sim = Receiver(cls.dns, f"hopfclock{unit}", lambda s, c, a: None)
                sim.pty.feed_seconds(hopf_code(status), RUN + 15)
                sims[f"hopf{unit}"] = sim
            with open(cls.dns.path("/dev/hopf6039"), "w"):
                pass
            env = {"DEVSHIM_MODEM": sims["heath0"].pty.device,
                   "DEVSHIM_MODEM_SOCKET": cls.sock_path,
                   "DEVSHIM_HOPF": "/dev/hopf6039"}
            cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns,
                                              extra_preload=devns.devshim_path(), env=env)
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + RUN
            while time.monotonic() < end:
                cls.collect()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.daemon.stop()
        cls.daemon = None
        cls.collect()
        cls.stats = read(os.path.join(cls.dir, "clockstats"))
        cls.peerstats = read(os.path.join(cls.dir, "peerstats"))
        cls.logtext = read(cls.log)

    @classmethod
    def collect(cls):
        try:
            cls.reports.append((time.time(), cls.sock.recv(512).decode().split()))
        except socket.timeout:
            pass

    @classmethod
    def tearDownClass(cls):
        d = getattr(cls, "daemon", None)
        if d is not None:
            d.stop()
        for s in getattr(cls, "sims", {}).values():
            s.close()
        r = getattr(cls, "runner", None)
        if r is not None:
            r.close()
        cls.sock.close()
        cls.clock.close()
        cls.dns.close()
        if not os.environ.get("TEMPUS_KEEP_TEST_DIR"):
            shutil.rmtree(cls.dir, True)

    # ---- helpers ----
    def offsets(self, addr):
        out = []
        for line in self.peerstats.splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == addr and float(f[6]) < 1.0:
                out.append(float(f[4]))
        return out

    def clockstats(self, addr):
        out = []
        for line in self.stats.splitlines():
            f = line.split(None, 3)
            if len(f) == 4 and f[2] == addr:
                out.append(f[3])
        return out

    def assertOffsets(self, addr, lo, hi, least=2):
        offs = self.offsets(addr)
        self.assertGreaterEqual(len(offs), least, (addr, self.peerstats, self.logtext))
        for off in offs:
            self.assertTrue(lo <= off <= hi, (addr, offs))

    # ---- Heath ----
    def test_heath_rts_pulse_around_each_request(self):
        sim = self.sims["heath0"]
        requests = [at for at, cmd in sim.seen if cmd == b"T"]
        self.assertGreaterEqual(len(requests), 4, sim.seen)
        lines = [(int(r[3], 16), float(r[0])) for _, r in self.reports
                 if len(r) == 4 and r[2] == sim.pty.device]
        # The first request finds RTS down already; each one after drops it
        # and raises it again.
        drops = [t for bits, t in lines if not bits & TIOCM_RTS]
        raises = [t for bits, t in lines if bits & TIOCM_RTS]
        self.assertGreaterEqual(len(drops), len(requests) - 2, lines)
        self.assertGreaterEqual(len(raises), len(requests) - 1, lines)
        self.assertEqual([bits & TIOCM_RTS for bits, _ in lines][:4], [TIOCM_RTS, 0, TIOCM_RTS, 0],
                         lines)
        for req in requests[1:-1]:
            # Each request falls between a drop and the raise after it.
            before = [t for t in drops if t <= req + 0.05]
            self.assertTrue(before, (req, lines))
            self.assertTrue([t for t in raises if before[-1] <= t], (req, lines))
        self.assertNotIn("WWV_HEATH(0) ", "".join(
            l for l in self.logtext.splitlines(True) if "clk_fault" in l))

    def test_heath_samples_take_the_requests_time(self):
        for unit in (0, 1):
            codes = self.clockstats(HEATH % unit)
            self.assertGreaterEqual(len(codes), 3, (unit, self.stats))
            self.assertTrue(all(len(c) == 23 for c in codes), codes)
            # The reply names the tenth the request arrived in.
            self.assertOffsets(HEATH % unit, -CLOCK_ERROR - 0.15, -CLOCK_ERROR + 0.05)

    def test_heath_without_modem_lines_still_asks(self):
        sim = self.sims["heath1"]
        self.assertGreaterEqual(len([c for _, c in sim.seen if c == b"T"]), 4, sim.seen)
        self.assertRegex(self.logtext, r"WWV_HEATH\(1\) .*clock_event clk_fault")

    # ---- Austron 2201A ----
    def test_austron_requests_and_samples(self):
        cmds = [c for _, c in self.sims["gps0"].seen]
        self.assertGreaterEqual(cmds.count(b"*toc"), 4, cmds)
        self.assertOffsets(AUSTRON, -CLOCK_ERROR - 0.02, -CLOCK_ERROR + 0.1)

    def test_austron_statistics_cycle_joined_in_clockstats(self):
        cmds = [c.decode() for _, c in self.sims["gps0"].seen if c != b"*toc"]
        self.assertGreaterEqual(len(cmds), 3, cmds)
        self.assertEqual(cmds, ["ITF", "ETF", "LORAN ENSEMBLE", "LORAN TDATA", "ID;OPT;VER",
                                "ITF", "ETF"][:len(cmds)])
        lines = self.clockstats(AUSTRON)
        joined = [l for l in lines if " answer one answer two" in l]
        self.assertGreaterEqual(len(joined), 2, lines)
        for line, cmd in zip(joined, cmds):
            code, rest = line.split(" ", 1)
            self.assertRegex(code, r"^\d\d:\d{3}:\d\d:\d\d:\d\d\.\d{3}$")
            self.assertEqual(rest, cmd + " answer one answer two")

    # ---- hopf serial ----
    def test_hopf_serial_radio_time(self):
        codes = self.clockstats(HOPF_S % 0)
        self.assertGreaterEqual(len(codes), 3, self.stats)
        self.assertTrue(all(len(c) == 14 and c[0] == "8" for c in codes), codes)
        self.assertOffsets(HOPF_S % 0, -CLOCK_ERROR - 0.02, -CLOCK_ERROR + 0.1)

    def test_hopf_serial_free_running_needs_flag1(self):
        self.assertEqual(self.clockstats(HOPF_S % 1), [])
        self.assertEqual(self.offsets(HOPF_S % 1), [])
        self.assertRegex(self.logtext, r"HOPF_S\(1\) .*clock_event clk_bad_time")
        self.assertGreaterEqual(len(self.clockstats(HOPF_S % 2)), 3, self.stats)
        self.assertOffsets(HOPF_S % 2, -CLOCK_ERROR - 0.02, -CLOCK_ERROR + 0.1)

    # ---- hopf PCI ----
    def test_hopf_board_sample_at_each_poll(self):
        for unit in (0, 1):
            addr = HOPF_P % unit
            lines = self.clockstats(addr)
            self.assertGreaterEqual(len(lines), 4, self.stats)
            for line in lines:
                self.assertRegex(line, r"^ST: C0 T: \d\d:\d\d:\d\d\.\d{3} D: \d\d\.\d\d\.\d{4}$")
            # Every poll reads the board and hands its sample on at once:
            # one clockstats line and one clock filter sample a poll.
            samples = [float(l.split()[4]) for l in self.peerstats.splitlines()
                       if len(l.split()) >= 8 and l.split()[2] == addr]
            self.assertLessEqual(abs(len(samples) - len(lines)), 1, (lines, samples))
            self.assertLessEqual(len(lines), RUN // 8 + 2, lines)
            for off in samples:
                self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.01, msg=samples)
        self.assertNotIn("HOPF_CLOCK_GET_UTC", self.logtext)

if __name__ == "__main__":
    systest.main(verbosity=2)
