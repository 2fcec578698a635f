"""tempusd reads the Forum Graphic and Datum receivers on ptys of a device
namespace, and the Conrad parallel-port clock through the device shim.

The Forum Graphic simulator answers each 26-byte date request at the next
true second with a BCD block; until the station has been initialised a
second time it reports the year 94, as a station that lost its date does.
The Datum simulator answers "//k/mn" at the next true second with its
7-byte BCD reply split over two writes (3 + 4 bytes). The Conrad clock's
record is the shim's: the true local time of the daemon's TZ, read at each
poll. The simulated clock runs CLOCK_ERROR ahead, so every sample's offset
is minus that plus the fudge time.

Two daemons run side by side on the same simulated clock: one under UTC with
all three clocks, one under a zone keeping summer time now with a second
Conrad clock whose time1 is zero."""

import calendar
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
RUN = 56           # seconds the daemons run
POLL = 8           # minpoll 3
PCF_TIME1 = 0.1725
# Summer time in December: UTC+11 now, UTC+10 in winter.
ZONE = "AEST-10AEDT,M10.1.0,M4.1.0/3"

FG_INIT = b"\x10H\x10\r" + bytes(22)
FG_DATE = b"\x10D\x10\r" + bytes(22)


read = tempus_runner.read_log


def bcd(v):
    return (v // 10) << 4 | v % 10


class Simulator:
    """A receiver on a pty answering requests: on_request(sim, request)
    for each complete request the driver wrote."""

    def __init__(self, dns, name, length, on_request):
        self.pty = ptyharness.PtyHarness(dns, name)
        self.length = length
        self.on_request = on_request
        self.requests = []
        self.state = {}
        self._seen = 0
        self._buf = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.01):
            data = self.pty.written()
            if len(data) <= self._seen:
                continue
            self._buf += data[self._seen:]
            self._seen = len(data)
            while len(self._buf) >= self.length:
                req, self._buf = self._buf[:self.length], self._buf[self.length:]
                self.requests.append(req)
                try:
                    self.on_request(self, req)
                except OSError:
                    return

    def at_next_second(self, make):
        """make(second) -> list of byte strings sent at the next true second,
        20 ms apart."""
        def run():
            now = time.time()
            nxt = int(now) + 1
            if self._stop.wait(nxt - now):
                return
            try:
                for i, chunk in enumerate(make(nxt)):
                    if i:
                        time.sleep(0.02)
                    self.pty.send(chunk)
            except OSError:
                pass
        threading.Thread(target=run, daemon=True).start()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.pty.close()


def fg_station(sim, req):
    st = sim.state
    if req == FG_INIT:
        st["inits"] = st.get("inits", 0) + 1
        return
    if req != FG_DATE:
        return

    def block(sec):
        t = time.gmtime(sec)
        # Year 94 until initialised again after start.
        year = 94 if st.get("inits", 0) < 2 else t.tm_year % 100
        if year == 94:
            st["sent94"] = st.get("sent94", 0) + 1
        fields = bytes([0x10, ord("D"), bcd(year), t.tm_yday // 100, bcd(t.tm_yday % 100),
                        bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec), 0, 0])
        return [fields.ljust(25, b"\0") + b"\r"]
    sim.at_next_second(block)


def datum_server(sim, req):
    if req != b"//k/mn":
        return

    def reply(sec):
        t = time.gmtime(sec)
        r = bytes([t.tm_yday // 100, bcd(t.tm_yday % 100), bcd(t.tm_hour), bcd(t.tm_min),
                   bcd(t.tm_sec), 0, 0])
        return [r[:3], r[3:]]
    sim.at_next_second(reply)


class RefclockBcdDirectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-bcd-")
        os.chmod(cls.dir, 0o755)
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.sims = {}
        cls.runners = []
        cls.daemons = []
        try:
            cls.sims["fg"] = Simulator(cls.dns, "fgclock0", 26, fg_station)
            cls.sims["datum"] = Simulator(cls.dns, "datum", 6, datum_server)
            cls.pcf = [devns.make_file(cls.dns, "pcfclocks/0"),
                       devns.make_file(cls.dns, "pcfclocks/1")]
            cls.utc = cls.start_daemon("utc", "UTC0", cls.pcf[0], """
server 127.127.37.0 minpoll 3 maxpoll 3
server 127.127.17.0 minpoll 3 maxpoll 3
server 127.127.17.1 minpoll 3 maxpoll 3
server 127.127.35.0 minpoll 3 maxpoll 3
""")
            cls.zoned = cls.start_daemon("zone", ZONE, cls.pcf[1], """
server 127.127.35.1 minpoll 3 maxpoll 3
fudge 127.127.35.1 time1 0
""")
            time.sleep(RUN)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_daemon(cls, name, tz, pcf, servers):
        d = os.path.join(cls.dir, name)
        os.makedirs(d)
        os.chmod(d, 0o755)
        conf = os.path.join(d, "ntp.conf")
        with open(conf, "w") as f:
            f.write(f"""logconfig =allclock +allpeer
statsdir {d}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
disable ntp
{servers}""")
        runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns,
                                      extra_preload=devns.devshim_path(),
                                      env={"TZ": tz, "DEVSHIM_PCF": pcf})
        cls.runners.append(runner)
        daemon = runner.start(
            [tempus_runner.program("tempusd"), "-n", "-c", conf, "-l", os.path.join(d, "log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.daemons.append(daemon)
        return {"dir": d, "runner": runner, "log": os.path.join(d, "log")}

    @classmethod
    def tearDownClass(cls):
        for d in getattr(cls, "daemons", []):
            d.stop()
        for s in getattr(cls, "sims", {}).values():
            s.close()
        for r in getattr(cls, "runners", []):
            r.close()
        cls.clock.close()
        cls.dns.close()
        if not os.environ.get("TEMPUS_KEEP_TEST_DIR"):
            shutil.rmtree(cls.dir, True)

    # ---- helpers ----
    def offsets(self, daemon, addr):
        rows = []
        for line in read(os.path.join(daemon["dir"], "peerstats")).splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == addr and float(f[4]) != 0.0:
                rows.append(float(f[4]))
        return rows

    def clockstats(self, daemon, addr):
        """(UTC Unix seconds of the line, text) of each clockstats line."""
        out = []
        for line in read(os.path.join(daemon["dir"], "clockstats")).splitlines():
            f = line.split(" ", 3)
            if len(f) == 4 and f[2] == addr:
                out.append(((int(f[0]) - 40587) * 86400 + float(f[1]), f[3]))
        return out

    def assert_offsets(self, daemon, addr, expect, minimum=2, delta=0.05):
        offs = self.offsets(daemon, addr)
        self.assertGreaterEqual(len(offs), minimum, f"{addr}: {offs}")
        for off in offs:
            self.assertAlmostEqual(off, expect, delta=delta, msg=f"{addr}: {offs}")

    # ---- Forum Graphic ----
    def test_fg_requests_year_94_and_samples(self):
        sim = self.sims["fg"]
        self.assertEqual(sim.requests[0], FG_INIT)
        self.assertEqual(sim.requests[1], FG_DATE)
        # The year 94 made the driver initialise the station again.
        self.assertGreaterEqual(sim.state.get("sent94", 0), 2)
        self.assertEqual(sim.state.get("inits"), 2, sim.requests)
        self.assertTrue(all(r in (FG_INIT, FG_DATE) for r in sim.requests))
        self.assert_offsets(self.utc, "127.127.37.0", -CLOCK_ERROR)
        # Each poll logs the latest time code: year, day, time.
        stats = self.clockstats(self.utc, "127.127.37.0")
        self.assertTrue(stats)
        for when, text in stats:
            y, d, h, m, s = (int(x) for x in text.split())
            t = calendar.timegm((y, 1, 1, h, m, s)) + (d - 1) * 86400
            self.assertLess(abs(when - t), POLL + 2, (when, text))

    # ---- Datum ----
    def test_datum_split_reply_samples_and_second_unit_refused(self):
        sim = self.sims["datum"]
        self.assertGreaterEqual(len(sim.requests), 3)
        self.assertTrue(all(r == b"//k/mn" for r in sim.requests), sim.requests)
        # Stamped with the first block's arrival: the second's true start.
        self.assert_offsets(self.utc, "127.127.17.0", -CLOCK_ERROR, minimum=3)
        log = read(self.utc["log"])
        self.assertIn('Datum_PTS: unit 1 refused: "/dev/datum" is in use by unit 0', log)
        self.assertEqual(self.offsets(self.utc, "127.127.17.1"), [])

    # ---- Conrad ----
    def test_pcf_sample_at_each_poll_under_two_zones(self):
        for daemon, addr, time1, tz in ((self.utc, "127.127.35.0", PCF_TIME1, "UTC0"),
                                        (self.zoned, "127.127.35.1", 0.0, ZONE)):
            with self.subTest(addr=addr):
                # The record's fraction is cut to 1/32 s: up to 31 ms early.
                self.assert_offsets(daemon, addr, -CLOCK_ERROR + time1 - 0.016, minimum=4,
                                    delta=0.03)
                stats = self.clockstats(daemon, addr)
                offs = self.offsets(daemon, addr)
                self.assertGreaterEqual(len(stats), 4)
                self.assertLessEqual(abs(len(stats) - len(offs)), 1, (stats, offs))
                # One record a poll, no poll without one.
                gaps = [b[0] - a[0] for a, b in zip(stats, stats[1:])]
                for g in gaps:
                    self.assertAlmostEqual(g, POLL, delta=1.5, msg=gaps)
                # The text is the clock's local time in the daemon's zone.
                saved = os.environ.get("TZ")
                os.environ["TZ"] = tz
                time.tzset()
                try:
                    for when, text in stats:
                        shown = time.mktime(time.strptime(text, "%Y %m %d %H %M %S") [:8] + (-1,))
                        self.assertLess(abs(shown - when), 2, (when, text))
                finally:
                    if saved is None:
                        del os.environ["TZ"]
                    else:
                        os.environ["TZ"] = saved
                    time.tzset()
        # The zone's text is 11 hours (summer) or 10 ahead of the UTC daemon's.
        a = self.clockstats(self.utc, "127.127.35.0")[-1][1]
        b = self.clockstats(self.zoned, "127.127.35.1")[-1][1]
        ta = calendar.timegm(time.strptime(a, "%Y %m %d %H %M %S"))
        tb = calendar.timegm(time.strptime(b, "%Y %m %d %H %M %S"))
        self.assertIn(round((tb - ta) / 3600), (10, 11), (a, b))


if __name__ == "__main__":
    systest.main()
