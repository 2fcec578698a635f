"""tempusd reads serial time-code receivers on ptys of a device namespace:
TrueTime (a TM and a GOES), Arbiter (modes 0 and 1), Zyfer, the dumb clock,
Chrono-log, Leitch and HP GPS. Each receiver is a small simulator here that
answers what the driver writes and sends its time code on true seconds (the
host's time, which is the simulated clock's true time), so every sample's
offset is minus the simulated clock's error plus the fudge time (and what
the receiver adds itself).

Two daemons run side by side on the same simulated clock: one with TZ=UTC,
one with a zone that keeps summer time and whose local midnight falls inside
the run, so that the local-time clocks are seen in both and across the
host's midnight. Checked from outside: the bytes each driver wrote, in
order; the clockstats and peerstats lines; the log; the clock variables
over mode 6."""

import calendar
import os
import re
import shutil
import subprocess
import sys
import tempfile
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

CLOCK_ERROR = 0.2  # the simulated clock runs this far ahead, s
RUN = 60           # seconds the daemons run
GOES_TIME2 = 0.05  # the GOES clock's time2: east station's offset, swapped into time1


read = tempus_runner.read_log


def zone_with_midnight_in(seconds):
    """A POSIX zone with summer time whose local midnight comes `seconds`
    from now (in standard or summer time, whichever applies now)."""
    now = time.time()
    # local = utc + offset; midnight at now + seconds.
    since = int(now + seconds) % 86400
    offset = -since  # local time of (now + seconds) is 00:00:00
    # Keep it within a day's span, whole seconds.
    while offset <= -12 * 3600:
        offset += 86400
    while offset > 12 * 3600:
        offset -= 86400
    # POSIX offsets are west of UTC; summer time is one hour ahead. Choose
    # rules so that standard time is in force in December and summer time
    # in June, whichever the date; the test only needs the zone's offset now.
    def fmt(west):
        sign = "-" if west < 0 else "+"
        west = abs(west)
        return f"{sign}{west // 3600}:{west // 60 % 60:02d}:{west % 60:02d}"
    month = time.gmtime(now).tm_mon
    summer = 4 <= month <= 9
    std_west = -offset + (3600 if summer else 0)
    return f"XST{fmt(std_west)}XDT,M3.5.0,M10.5.0/3", offset


class Receiver:
    """A simulator on a pty: handler(sim, text) is called with each piece
    the driver writes (bytes, possibly several commands at once)."""

    def __init__(self, dns, name, handler, tz_offset=0):
        self.pty = ptyharness.PtyHarness(dns, name)
        self.handler = handler
        self.tz_offset = tz_offset
        self.state = {}
        self._seen = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.01):
            data = self.pty.written()
            if len(data) > self._seen:
                new = data[self._seen:]
                self._seen = len(data)
                try:
                    self.handler(self, new)
                except OSError:
                    return

    def send(self, data):
        self.pty.send(data)

    def at_next_second(self, make, delay=0.0):
        """Sends make(second) at the next true second, in a thread."""
        def run():
            now = time.time()
            nxt = int(now) + 1
            if self._stop.wait(nxt + delay - now):
                return
            try:
                self.send(make(nxt))
            except OSError:
                pass
        threading.Thread(target=run, daemon=True).start()

    def every_second(self, make, count=RUN + 15):
        self.pty.feed_seconds(lambda s: make(s) or b"", count)

    def written(self):
        return self.pty.written()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.pty.close()


# ---- the receivers ----

def truetime_code(sec, quality=" "):
    t = time.gmtime(sec)
    return f"{t.tm_yday:03d}:{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}{quality}\r".encode()


def tm_receiver(sim, data):
    """A TM receiver: "?" to every inquiry but its own, then its start-up."""
    st = sim.state
    st.setdefault("buf", b"")
    st["buf"] += data
    while st["buf"]:
        for cmd in (b"\x03\r", b"P\r", b"ST0", b"QV", b"C\r", b"F18\r", b"F50\r", b"F51\r",
                    b"F08\r", b"PO\r"):
            if st["buf"].startswith(cmd):
                st["buf"] = st["buf"][len(cmd):]
                break
        else:
            st["buf"] = st["buf"][1:]
            continue
        if cmd == b"\x03\r":
            continue
        if cmd == b"F18\r":
            sim.send(b" TRUETIME Mk III\r")
        elif cmd in (b"F50\r", b"F51\r"):
            sim.send(cmd)
        elif cmd == b"F08\r":
            if not st.get("codes"):
                st["codes"] = True
                sim.every_second(truetime_code)
        else:
            sim.send(b"?\r")


def goes_receiver(sim, data):
    """A GOES receiver hearing the east satellite; time codes after "C"."""
    st = sim.state
    for c in data.split(b"\r"):
        if c.startswith(b"P"):
            sim.send(b"08000+040+030\r")
        if b"C" in c and not st.get("codes"):
            st["codes"] = True
            sim.every_second(truetime_code)


def arbiter_receiver(family):
    def handler(sim, data):
        st = sim.state
        st.setdefault("buf", b"")
        st["buf"] += data
        while len(st["buf"]) >= 2:
            cmd, st["buf"] = st["buf"][:2], st["buf"][2:]
            if cmd == b"TQ":
                sim.send(b"TQ7\r")
            elif cmd == b"SR":
                sim.send(b"SR0000\r")
            elif cmd == family + b"5":
                st["stream"] = True
            elif cmd == family + b"0":
                st["stream"] = False
            if not st.get("clock"):
                st["clock"] = True

                def code(sec):
                    if not st.get("stream"):
                        return b""
                    # The line sent at a second carries the one before: the
                    # previous line was its on-time mark.
                    t = time.gmtime(sec - 1)
                    return (f" {t.tm_year % 100:02d} {t.tm_yday:03d} {t.tm_hour:02d}:"
                            f"{t.tm_min:02d}:{t.tm_sec:02d}.000    \r").encode()
                sim.every_second(code)
    return handler


def zyfer_start(sim):
    """Records every second, split over three writes; operation mode 2 for
    the first six seconds, then 1."""
    st = sim.state
    st["n"] = 0

    def run():
        while not sim._stop.is_set():
            now = time.time()
            nxt = int(now) + 1
            if sim._stop.wait(nxt - now):
                return
            t = time.gmtime(nxt)
            st["n"] += 1
            op = 2 if st["n"] <= 6 else 1
            rec = f"!TIME,{t.tm_year:04d},{t.tm_yday:03d},{t.tm_hour:02d},{t.tm_min:02d},{t.tm_sec:02d},2,1,{op}".encode()
            try:
                for part in (rec[:12], rec[12:22], rec[22:], b"\r\n"):
                    sim.send(part)
                    time.sleep(0.02)
            except OSError:
                return
    threading.Thread(target=run, daemon=True).start()


def dumb_start(sim):
    # Each line carries the second before it: the previous line is its mark.
    def line(sec):
        t = time.gmtime(sec - 1 + sim.tz_offset)
        return f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}\r".encode()
    sim.every_second(line)


def chronolog_start(sim):
    def lines(sec):
        t = time.gmtime(sec + sim.tz_offset)
        return (f"Y {t.tm_year % 100:02d}/{t.tm_mon:02d}/{t.tm_mday:02d}\r".encode()
                + f"Z {t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}\r".encode())
    sim.every_second(lines)


def leitch_receiver(sim, data):
    st = sim.state
    st.setdefault("buf", b"")
    st["buf"] += data
    while len(st["buf"]) >= 3:
        cmd, st["buf"] = st["buf"][:3], st["buf"][3:]
        if cmd == b"D\r\0":
            t = time.gmtime(time.time())
            sim.send(f"{t.tm_year % 100:02d}{t.tm_mon:02d}{t.tm_mday:02d}\r".encode())
        elif cmd == b"T\r\0":
            def times():
                for _ in range(3):
                    now = time.time()
                    nxt = int(now) + 1
                    if sim._stop.wait(nxt - now):
                        return
                    t = time.gmtime(nxt)
                    try:
                        sim.send(f"{t.tm_hour:02d}{t.tm_min:02d}{t.tm_sec:02d}\r".encode())
                    except OSError:
                        return
            threading.Thread(target=times, daemon=True).start()


def hp_code(sec, tz_hours):
    t = time.gmtime(sec + tz_hours * 3600)
    body = (f"T2{t.tm_year:04d}{t.tm_mon:02d}{t.tm_mday:02d}{t.tm_hour:02d}{t.tm_min:02d}"
            f"{t.tm_sec:02d}35000").encode()
    return body + b"%02X" % (sum(body) & 0xff)


def hp_receiver(tz_hours):
    def handler(sim, data):
        st = sim.state
        st.setdefault("buf", b"")
        st["buf"] += data
        while b"\r" in st["buf"]:
            cmd, _, st["buf"] = st["buf"].partition(b"\r")
            if cmd == b"*IDN?":
                sim.send(b"HEWLETT-PACKARD,58503A,0,3325A00000,3325A00000\r\n")
            elif cmd == b":PTIME:TZONE?":
                sim.send(b"scpi > %+d,0\r\n" % tz_hours)
            elif cmd == b":PTIME:TCODE?":
                st["codes"] = st.get("codes", 0) + 1
                # The first answer's prompt shows an error.
                prompt = b"E-113> " if st["codes"] == 1 else b"scpi > "
                sim.at_next_second(lambda s: prompt + hp_code(s, tz_hours) + b"\r\n")
            elif cmd == b":SYSTEM:PRINT?":
                # Line by line at about the line's rate, as the receiver prints.
                def screen():
                    for i in range(22):
                        if sim._stop.wait(0.01):
                            return
                        try:
                            sim.send(b"status %02d: GPS OK\r\n" % i)
                        except OSError:
                            return
                threading.Thread(target=screen, daemon=True).start()
    return handler


class RefclockSerialTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-serial-")
        os.chmod(cls.dir, 0o755)
        cls.zone, cls.zone_offset = zone_with_midnight_in(RUN / 2)
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.sims = {}
        cls.runners = []
        cls.daemons = []
        try:
            sims = cls.sims
            # Daemon "utc": the local-time clocks under UTC, an HP an hour ahead.
            sims["dumb0"] = Receiver(cls.dns, "dumbclock0", lambda s, d: None)
            sims["chronolog0"] = Receiver(cls.dns, "chronolog0", lambda s, d: None)
            sims["hpgps1"] = Receiver(cls.dns, "hpgps1", hp_receiver(1))
            # Daemon "zone": everything else.
            sims["true0"] = Receiver(cls.dns, "true0", tm_receiver)
            sims["true1"] = Receiver(cls.dns, "true1", goes_receiver)
            sims["true2"] = Receiver(cls.dns, "true2", lambda s, d: None)  # listen only
            sims["true3"] = Receiver(cls.dns, "true3", lambda s, d: None)  # silent
            sims["gps0"] = Receiver(cls.dns, "gps0", arbiter_receiver(b"B"))
            sims["gps1"] = Receiver(cls.dns, "gps1", arbiter_receiver(b"O"))
            sims["gps2"] = Receiver(cls.dns, "gps2", lambda s, d: None)
            sims["zyfer0"] = Receiver(cls.dns, "zyfer0", lambda s, d: None)
            sims["dumb1"] = Receiver(cls.dns, "dumbclock1", lambda s, d: None, cls.zone_offset)
            sims["chronolog1"] = Receiver(cls.dns, "chronolog1", lambda s, d: None,
                                          cls.zone_offset)
            sims["leitch0"] = Receiver(cls.dns, "leitch0", leitch_receiver)
            sims["hpgps0"] = Receiver(cls.dns, "hpgps0", hp_receiver(-5))

            cls.utc = cls.start_daemon("utc", "UTC0", """
server 127.127.33.0 minpoll 3 maxpoll 3
server 127.127.32.0 minpoll 3 maxpoll 3
server 127.127.26.1 minpoll 3 maxpoll 3
""")
            cls.zoned = cls.start_daemon("zone", cls.zone, f"""
server 127.127.5.0 minpoll 3 maxpoll 3
server 127.127.5.1 minpoll 3 maxpoll 3
fudge 127.127.5.1 time2 {GOES_TIME2}
server 127.127.5.2 minpoll 3 maxpoll 3
fudge 127.127.5.2 flag1 1
server 127.127.5.3 minpoll 3 maxpoll 3
server 127.127.11.0 minpoll 3 maxpoll 3 mode 0
server 127.127.11.1 minpoll 3 maxpoll 3 mode 1
server 127.127.11.2 minpoll 3 maxpoll 3 mode 2
server 127.127.42.0 minpoll 3 maxpoll 3
server 127.127.33.1 minpoll 3 maxpoll 3
server 127.127.32.1 minpoll 3 maxpoll 3
server 127.127.13.0 minpoll 3 maxpoll 3
server 127.127.26.0 minpoll 3 maxpoll 3
fudge 127.127.26.0 flag4 1
""")
            zyfer_start(sims["zyfer0"])
            sims["true2"].every_second(truetime_code)
            for name in ("dumb0", "dumb1"):
                dumb_start(sims[name])
            for name in ("chronolog0", "chronolog1"):
                chronolog_start(sims[name])
            time.sleep(RUN / 2)
            cls.goes_vars = cls.query(cls.zoned, "127.127.5.1")
            time.sleep(RUN / 2)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_daemon(cls, name, tz, servers):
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
        runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns, env={"TZ": tz})
        cls.runners.append(runner)
        daemon = runner.start(
            [tempus_runner.program("tempusd"), "-n", "-c", conf, "-l", os.path.join(d, "log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.daemons.append(daemon)
        return {"dir": d, "runner": runner, "log": os.path.join(d, "log")}

    @classmethod
    def query(cls, daemon, clock):
        import json
        res = subprocess.run(["ip", "netns", "exec", daemon["runner"].netns, PY, CTLCLIENT,
                              "clockvars", "127.0.0.1", clock],
                             capture_output=True, text=True, timeout=30)
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {"error": res.stdout + res.stderr}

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
        out = []
        for line in read(os.path.join(daemon["dir"], "clockstats")).splitlines():
            f = line.split(" ", 3)
            if len(f) == 4 and f[2] == addr:
                out.append(f[3])
        return out

    def assert_offsets(self, daemon, addr, expect, minimum=2, delta=0.1, msg=""):
        offs = self.offsets(daemon, addr)
        self.assertGreaterEqual(len(offs), minimum, f"{addr}: {offs} {msg}")
        for off in offs:
            self.assertAlmostEqual(off, expect, delta=delta, msg=f"{addr}: {offs}")

    # ---- TrueTime ----
    def test_truetime_tm_identification_and_samples(self):
        wrote = self.sims["true0"].written()
        self.assertTrue(wrote.startswith(b"\x03\rP\rST0QVC\rF18\rF18\rF50\rF51\rF08\r"), wrote)
        self.assert_offsets(self.zoned, "127.127.5.0", -CLOCK_ERROR)
        self.assertTrue(any(re.fullmatch(r"\d{3}:\d\d:\d\d:\d\d ", c)
                            for c in self.clockstats(self.zoned, "127.127.5.0")))

    def test_truetime_goes_station_swaps_fudge_times(self):
        wrote = self.sims["true1"].written()
        self.assertTrue(wrote.startswith(b"\x03\rP\rCC"), wrote)
        self.assertIn(b"P", wrote[6:])  # the position asked after polled codes
        # The east station's offset (time2) is now time1, which the samples
        # carry, and the clock variables over mode 6 show it.
        self.assert_offsets(self.zoned, "127.127.5.1", -CLOCK_ERROR + GOES_TIME2, delta=0.04)
        v = self.goes_vars
        self.assertIn("fudgetime1", v)
        self.assertAlmostEqual(float(v["fudgetime1"]), GOES_TIME2 * 1000, delta=1e-3, msg=v)
        self.assertAlmostEqual(float(v.get("fudgetime2", "0")), 0.0, delta=1e-3, msg=v)

    def test_truetime_listen_only_and_silence(self):
        # flag1: nothing is written, the codes are still taken.
        self.assertEqual(self.sims["true2"].written(), b"")
        self.assert_offsets(self.zoned, "127.127.5.2", -CLOCK_ERROR)
        # A silent receiver: after two silent polls the identification goes
        # on from where it stood (the next inquiry after the pause).
        wrote = self.sims["true3"].written()
        self.assertTrue(wrote.startswith(b"\x03\rP\rST0QV"), wrote)

    # ---- Arbiter ----
    def test_arbiter_dialogue_and_samples(self):
        for unit, f in ((0, b"B"), (1, b"O")):
            wrote = self.sims[f"gps{unit}"].written()
            self.assertTrue(wrote.startswith(f + b"0TQSR" + f + b"5" + f + b"0"), wrote)
            self.assert_offsets(self.zoned, f"127.127.11.{unit}", -CLOCK_ERROR)
        self.assertIn("ARBITER: Invalid mode 2", read(self.zoned["log"]))
        self.assertEqual(self.sims["gps2"].written(), b"")

    # ---- Zyfer ----
    def test_zyfer_split_records_and_operation_mode(self):
        recs = self.clockstats(self.zoned, "127.127.42.0")
        self.assertTrue(any(r.endswith(",2,1,2") for r in recs), recs[:5])
        self.assertTrue(any(r.endswith(",2,1,1") for r in recs), recs[:5])
        self.assert_offsets(self.zoned, "127.127.42.0", -CLOCK_ERROR)

    # ---- local-time clocks ----
    def test_dumb_clock_in_both_zones_and_across_midnight(self):
        self.assert_offsets(self.utc, "127.127.33.0", -CLOCK_ERROR)
        self.assert_offsets(self.zoned, "127.127.33.1", -CLOCK_ERROR)
        codes = self.clockstats(self.zoned, "127.127.33.1")
        self.assertTrue(any(c.startswith("23:59") for c in codes), codes)
        self.assertTrue(any(c.startswith("00:00") for c in codes), codes)

    def test_chronolog_in_both_zones_and_across_midnight(self):
        self.assert_offsets(self.utc, "127.127.32.0", -CLOCK_ERROR)
        self.assert_offsets(self.zoned, "127.127.32.1", -CLOCK_ERROR)
        codes = self.clockstats(self.zoned, "127.127.32.1")
        self.assertTrue(any(c.startswith("Z 23:59") for c in codes), codes)
        self.assertTrue(any(c.startswith("Z 00:00") for c in codes), codes)

    # ---- Leitch ----
    def test_leitch_dialogue_and_samples(self):
        wrote = self.sims["leitch0"].written()
        self.assertTrue(wrote.startswith(b"D\r\0T\r\0"), wrote)
        # The clock's time carries 15 ms of its own.
        self.assert_offsets(self.zoned, "127.127.13.0", -CLOCK_ERROR + 0.015)

    # ---- HP ----
    def test_hp_start_poll_prompt_error_and_zones(self):
        for unit, daemon in ((0, self.zoned), (1, self.utc)):
            wrote = self.sims[f"hpgps{unit}"].written()
            self.assertTrue(wrote.startswith(b"*IDN?\r:PTIME:TZONE?\r:PTIME:TCODE?\r"), wrote)
            self.assertIn(b"*CLS\r\r", wrote)
            self.assert_offsets(daemon, f"127.127.26.{unit}", -CLOCK_ERROR, msg=wrote)
        # With flag4 the status screen is one clockstats line (its text
        # holds the screen's line feeds).
        stats = read(os.path.join(self.zoned["dir"], "clockstats"))
        screen = "".join(f"\nstatus {i:02d}: GPS OK" for i in range(22))
        self.assertIn(" 127.127.26.0 " + screen + "\n", stats)
        self.assertIn(b":SYSTEM:PRINT?\r", self.sims["hpgps0"].written())
        self.assertNotIn(b":SYSTEM:PRINT?\r", self.sims["hpgps1"].written())
        # Every reply ends with CR LF; the empty line after it leaves the
        # reply shown as the clock's last time code, over mode 6.
        v = self.query(self.utc, "127.127.26.1")
        self.assertRegex(v.get("timecode", ""), r"^scpi > T2\d{14}35000[0-9A-F]{2}$", v)


if __name__ == "__main__":
    systest.main(verbosity=2)
