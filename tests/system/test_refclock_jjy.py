"""tempusd reads the five JJY receiver models (clock type 40), each a
simulator on a pty of a device namespace that answers the driver's
commands with Japan Standard Time taken from true time plus 9 h:
  unit 0: Tristate JJY01 (mode 1) without flag1: date, then stim;
  unit 1: Tristate JJY01 with flag1: dcst, stus, date, stim;
  unit 2: CDEX JST2000 (mode 2): each reply split over three writes, with
          two surplus bytes behind it;
  unit 3: Echo Keisokuki LT2000 (mode 3): "C" starts the code, "#" stops it;
  unit 4: Citizen TIC JJY200 (mode 4): a line every true second;
  unit 5: Tristate GPSCLOCK01 (mode 5): prompts and NMEA sentences between
          the replies;
  unit 6: a Tristate JJY01 that never answers (reported as no reply);
  unit 7: a JST2000 that answers with a bad month (a bad reply).
The daemon runs under the runner on a simulated clock that is CLOCK_ERROR
ahead, so every accepted sample's offset is minus that error."""

import json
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
RUN = 50
CTLCLIENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "support", "ctlclient.py")
ADDR = "127.127.40.%d"


def jst(sec):
    return time.gmtime(sec + 9 * 3600)


def next_second(stop, phase=0.0):
    """Waits for the next true second (plus phase); returns it, or None."""
    now = time.time()
    nxt = int(now) + 1
    if stop.wait(nxt + phase - now):
        return None
    return nxt


class Responder:
    """Answers the commands a driver writes to its pty."""

    def __init__(self, pty, answer):
        self.pty = pty
        self.answer = answer  # (command bytes, stop event) -> None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        seen = 0
        pending = b""
        while not self.stop.wait(0.02):
            data = self.pty.written()
            pending += data[seen:]
            seen = len(data)
            while pending:
                cmd, pending = self.split(pending)
                if cmd is None:
                    break
                try:
                    self.answer(cmd, self.stop)
                except OSError:
                    return

    @staticmethod
    def split(buf):
        if buf[:1] in (b"C", b"#"):
            return buf[:1], buf[1:]
        if buf[:1] == b"\x05":
            if len(buf) < 4:
                return None, buf
            return buf[:4], buf[4:]
        i = buf.find(b"\r\n")
        if i < 0:
            return None, buf
        return buf[:i], buf[i + 2:]

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)


def tristate(pty, gps=False):
    def answer(cmd, stop):
        if cmd in (b"date", b"stim", b"time"):
            if cmd != b"date":
                sec = next_second(stop)
                if sec is None:
                    return
            else:
                sec = int(time.time())
            t = jst(sec)
            text = (time.strftime("%Y/%m/%d", t) + ("" if gps else " WED")
                    if cmd == b"date" else time.strftime("%H:%M:%S", t))
        else:
            text = {b"dcst": "valid", b"stus": "*R" if gps else "adjusted"}.get(cmd, "?")
        if gps:
            pty.send(b"$GPRMC,000000.00,A,3540.0,N,13945.0,E,0.0,0.0,010115,,,A*00\r\n")
            pty.send(b"$Cmd>" + text.encode() + b"\r\n")
            pty.send(b"$PFEC,GPint,RMC01*00\r\n$Cmd>\r\n")
        else:
            pty.send(text.encode() + b"\r\n")
    return answer


def jst2000(pty, bad=False):
    def answer(cmd, stop):
        if cmd != b"\x051J\x03":
            return
        sec = next_second(stop)
        if sec is None:
            return
        t = jst(sec)
        code = time.strftime("J%y%m%d%w%H%M%S0", t).encode()
        if bad:
            code = code[:3] + b"13" + code[5:]
        pty.send(b"\x02" + code[:5])
        time.sleep(0.01)
        pty.send(code[5:10])
        time.sleep(0.01)
        pty.send(code[10:] + b"\x03\x02J")
    return answer


def lt2000(pty):
    def answer(cmd, stop):
        if cmd != b"C":
            return
        # The code names the coming second and leaves half a second early.
        sec = next_second(stop, phase=0.5)
        if sec is None:
            return
        t = jst(sec + 1)
        pty.send(time.strftime("%y%m%d%w%H%M%S", t).encode() + b"1234\r\n")
    return answer


def jjy200_line(sec):
    return time.strftime("'OK %y/%m/%d %w %H:%M:%S", jst(sec)).encode() + b"\r\n"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class RefclockJjyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-jjy-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        modes = {0: 1, 1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 6: 1, 7: 2}
        with open(cls.conf, "w") as f:
            f.write(f"logconfig =allclock\nstatsdir {cls.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n")
            for unit, mode in modes.items():
                f.write(f"server {ADDR % unit} mode {mode} minpoll 3 maxpoll 3\n")
            f.write(f"fudge {ADDR % 1} flag1 1\n")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns)
        cls.ptys = {u: ptyharness.PtyHarness(cls.dns, f"jjy{u}") for u in modes}
        p = cls.ptys
        cls.responders = [
            Responder(p[0], tristate(p[0])),
            Responder(p[1], tristate(p[1])),
            Responder(p[2], jst2000(p[2])),
            Responder(p[3], lt2000(p[3])),
            Responder(p[5], tristate(p[5], gps=True)),
            Responder(p[7], jst2000(p[7], bad=True)),
        ]
        try:
            p[4].feed_seconds(jjy200_line, RUN)
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(RUN)
            cls.info = {u: cls.query("clockinfo", ADDR % u) for u in (0, 6, 7)}
        except BaseException:
            cls.tearDownClass()
            raise
        cls.stats = read(os.path.join(cls.dir, "clockstats"))
        cls.peerstats = read(os.path.join(cls.dir, "peerstats"))

    @classmethod
    def query(cls, what, clock):
        res = subprocess.run(["ip", "netns", "exec", cls.runner.netns, "/usr/bin/python3",
                              CTLCLIENT, what, "127.0.0.1", clock],
                             capture_output=True, text=True, timeout=30)
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {"error": res.stdout + res.stderr}

    @classmethod
    def tearDownClass(cls):
        p = getattr(cls, "daemon", None)
        if p is not None:
            p.stop()
        for r in getattr(cls, "responders", []):
            r.close()
        for pty in getattr(cls, "ptys", {}).values():
            pty.close()
        cls.runner.close()
        cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def lines(self, unit):
        out = []
        for line in self.stats.splitlines():
            f = line.split(None, 3)
            if len(f) == 4 and f[2] == ADDR % unit:
                out.append(f[3])
        return out

    def offsets(self, unit):
        out = []
        for line in self.peerstats.splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == ADDR % unit and float(f[4]) != 0.0:
                out.append(float(f[4]))
        return out

    def assert_samples(self, unit):
        jst_lines = [l for l in self.lines(unit) if l.endswith(" JST")]
        self.assertGreaterEqual(len(jst_lines), 3, "\n".join(self.lines(unit)) + read(self.log))
        offs = self.offsets(unit)
        self.assertTrue(offs, self.peerstats)
        for off in offs:
            # Minus the clock's error, less the few ms a line takes to arrive.
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.1, msg=offs)

    def test_jjy01_dialogue(self):
        self.assertIn(b"date\r\nstim\r\ndate\r\nstim\r\n", self.ptys[0].written())
        self.assertNotIn(b"dcst", self.ptys[0].written())
        lines = self.lines(0)
        self.assertIn(f"*Initialze*  /dev/jjy0  mode=1", lines)
        self.assertTrue(any(l.startswith("3: date -> O: ") for l in lines), lines)
        self.assertTrue(any(l.startswith("4: stim -> O: ") for l in lines), lines)
        self.assert_samples(0)

    def test_jjy01_flag1_asks_status(self):
        self.assertIn(b"dcst\r\nstus\r\ndate\r\nstim\r\ndcst\r\n", self.ptys[1].written())
        lines = self.lines(1)
        self.assertIn("1: dcst -> O: valid", lines)
        self.assertIn("2: stus -> O: adjusted", lines)
        self.assert_samples(1)

    def test_jst2000_split_and_surplus(self):
        self.assertIn(b"\x051J\x03", self.ptys[2].written())
        self.assertFalse([l for l in self.lines(2) if l.startswith("BAD REPLY")], self.lines(2))
        self.assert_samples(2)

    def test_lt2000(self):
        self.assertIn(b"C#C#", self.ptys[3].written())
        self.assert_samples(3)

    def test_jjy200(self):
        # Nothing is sent to it (a line that came before the daemon set the
        # terminal up may have been echoed).
        self.assertFalse([l for l in self.ptys[4].written().splitlines()
                          if l and not l.startswith(b"'OK")], self.ptys[4].written())
        self.assert_samples(4)
        # One line per poll: far fewer samples than lines sent.
        self.assertLess(len([l for l in self.lines(4) if l.endswith(" JST")]), RUN // 4)

    def test_gpsclock01(self):
        self.assertIn(b"date\r\ntime\r\n", self.ptys[5].written())
        lines = self.lines(5)
        self.assertTrue(any(l.startswith("2: date -> O: ") for l in lines), lines)
        self.assertTrue(any(l.startswith("3: time -> O: ") for l in lines), lines)
        self.assert_samples(5)

    def test_silent_receiver_is_reported(self):
        self.assertIn(b"date\r\ndate\r\n", self.ptys[6].written())
        self.assertFalse(self.offsets(6))
        # The event counters, where the daemon answers mode 7 clock reads.
        if self.info[6] and "error" not in self.info[6]:
            self.assertGreaterEqual(self.info[6]["noresponse"], 2, self.info)
            self.assertEqual(self.info[0]["noresponse"], 0, self.info)

    def test_bad_reply(self):
        bad = [l for l in self.lines(7) if l.startswith("BAD REPLY [J")]
        self.assertTrue(bad, self.lines(7))
        self.assertTrue(bad[0].endswith("]"), bad)
        self.assertFalse(self.offsets(7))
        if self.info[7] and "error" not in self.info[7]:
            self.assertGreaterEqual(self.info[7]["badformat"], 2, self.info)
            self.assertEqual(self.info[0]["badformat"], 0, self.info)


if __name__ == "__main__":
    systest.main(verbosity=2)
