"""tempusd with reference clocks, end to end, inside a device namespace
(its own /dev, /etc/ntp, /var/spool/lock and IPC keys) on a simulated clock:
the local clock as the preferred source, shared-memory units 0 and 2 fed by
the tests' own writer, clock types that do not exist, a foreign-sized
segment, and a writer that feeds its clock and then falls silent.

What is checked from outside: the log (refusals, "allclock" events), the
clockstats lines of fudge flag4, the peerstats offsets (the writer's known
difference plus fudge time1), `ipcs -m` inside the namespace, and the clock
variables over modes 6 and 7."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import devns
import simclock
import systest
import tempus_runner
from waiting import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "support")
WRITER = os.path.join(SUPPORT, "shm_writer.py")
CTLCLIENT = os.path.join(SUPPORT, "ctlclient.py")
PY = "/usr/bin/python3"

DIFF0 = -0.125   # unit 0 writer: clock minus receive time, s
DIFF2 = 0.25     # unit 2 writer
TIME1_0 = 0.010  # fudge time1 of unit 0
FEED0 = 6        # seconds unit 0 is fed before it falls silent
CLOCK_AHEAD = 0.05
RUN = 80         # seconds the daemon runs: 8 empty polls of 8 s after the last sample


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class RefclockShmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-shm-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"""logconfig =allclock +allpeer
enable mode7
keys {cls.dir}/ntp.keys
trustedkey 7
requestkey 7
controlkey 7
statsdir {cls.dir}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
server 127.127.1.0 prefer
fudge 127.127.1.0 stratum 10
server 127.127.28.0 minpoll 3 maxpoll 3
fudge 127.127.28.0 time1 {TIME1_0} flag4 1 refid GPSD
server 127.127.28.2 minpoll 3 maxpoll 3
fudge 127.127.28.2 stratum 2 time2 0.5 flag2 1
server 127.127.28.3 minpoll 3 maxpoll 3
server 127.127.46.0
server 127.127.2.0
server 127.127.0.1
""")
        with open(os.path.join(cls.dir, "ntp.keys"), "w") as f:
            f.write("7 M fudgepass\n")
        os.chmod(os.path.join(cls.dir, "ntp.keys"), 0o600)
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_AHEAD)
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns)
        cls.procs = []
        try:
            # A segment of another program's layout, made before the daemon.
            res = cls.dns.run([PY, WRITER, "--unit", "3", "--create-size", "80"])
            if res.returncode != 0:
                raise RuntimeError(res.stderr)
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for(lambda: "127.127.2.0" in read(cls.log), 20, 0.2):
                raise RuntimeError("tempusd did not read its configuration:\n" + read(cls.log))
            cls.started = time.monotonic()
            cls.procs.append(cls.dns.popen(
                [PY, WRITER, "--unit", "0", "--mode", "0", "--diff", str(DIFF0),
                 "--duration", str(FEED0)], stdout=subprocess.DEVNULL))
            cls.procs.append(cls.dns.popen(
                [PY, WRITER, "--unit", "2", "--mode", "1", "--diff", str(DIFF2),
                 "--duration", str(RUN)], stdout=subprocess.DEVNULL))
            time.sleep(3)
            cls.ipcs = cls.dns.run(["ipcs", "-m"]).stdout
            cls.mode6 = cls.query("clockvars", "127.127.28.2")
            cls.mode7 = cls.query("clockinfo", "127.127.28.2")
            # Fudges of the local clock over mode 7, read back over both.
            cls.fudged = [cls.query("fudge", "127.127.1.0", "2", "0.25", "7", "fudgepass",
                                    str(CLOCK_AHEAD)),
                          cls.query("fudge", "127.127.1.0", "5", "0x4", "7", "fudgepass",
                                    str(CLOCK_AHEAD))]
            cls.mode6_local = cls.query("clockvars", "127.127.1.0")
            cls.mode7_local = cls.query("clockinfo", "127.127.1.0")
            time.sleep(max(0.0, RUN - (time.monotonic() - cls.started)))
            cls.mode6_silent = cls.query("clockvars", "127.127.28.0")
            shown = cls.dns.run([PY, WRITER, "--unit", "0", "--show"])
            cls.segment0 = json.loads(shown.stdout) if shown.returncode == 0 else {}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def query(cls, what, clock, *more):
        res = subprocess.run(["ip", "netns", "exec", cls.runner.netns, PY, CTLCLIENT, what,
                              "127.0.0.1", clock, *more], capture_output=True, text=True,
                             timeout=30)
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {}

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "procs", []):
            if p.poll() is None:
                p.kill()
            p.wait()
        d = getattr(cls, "daemon", None)
        if d is not None:
            d.stop()
        cls.runner.close()
        cls.clock.close()
        cls.dns.close()
        if not os.environ.get("TEMPUS_KEEP_TEST_DIR"):
            shutil.rmtree(cls.dir, True)

    def peerstats(self, addr):
        """The offsets the clock filter was given (no-reply samples are 0.0)."""
        rows = []
        for line in read(os.path.join(self.dir, "peerstats")).splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == addr:
                rows.append(float(f[4]))
        return rows

    def test_bad_types_and_segments_are_refused(self):
        log = read(self.log)
        for t in (46, 2, 0):
            self.assertIn(f"refclock_newpeer: clock type {t} invalid", log)
        self.assertIn("SHM: segment of unit 3 (key 0x4e545033) has 80 bytes, not 96: refused",
                      log)

    def test_segments_keys_permissions_and_sizes(self):
        segs = {}
        for line in self.ipcs.splitlines():
            f = line.split()
            if len(f) >= 5 and f[0].startswith("0x"):
                segs[f[0]] = (f[3], f[4])
        self.assertEqual(segs.get("0x4e545030"), ("600", "96"), self.ipcs)
        self.assertEqual(segs.get("0x4e545032"), ("666", "96"), self.ipcs)
        self.assertEqual(segs.get("0x4e545033"), ("666", "80"), self.ipcs)
        # Nothing of the test reached the host.
        host = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
        self.assertNotIn("0x4e545032", host)
        self.assertFalse(os.path.exists("/etc/ntp"))
        self.assertFalse(os.path.exists("/var/spool/lock"))

    def test_writer_difference_is_the_offset(self):
        unit2 = [o for o in self.peerstats("127.127.28.2") if o != 0.0]
        self.assertGreaterEqual(len(unit2), 3, read(os.path.join(self.dir, "peerstats")))
        for off in unit2:
            self.assertAlmostEqual(off, DIFF2, delta=1e-4)
        unit0 = [o for o in self.peerstats("127.127.28.0") if o != 0.0]
        self.assertTrue(unit0, "unit 0 gave no sample")
        for off in unit0:
            self.assertAlmostEqual(off, DIFF0 + TIME1_0, delta=1e-4)

    def test_the_daemon_clears_valid(self):
        seg = self.segment0
        self.assertEqual(seg.get("valid"), 0, seg)
        self.assertEqual(seg.get("nsamples"), 3, seg)
        self.assertEqual(seg.get("mode"), 0, seg)

    def test_local_clock_serves(self):
        local = self.peerstats("127.127.1.0")
        self.assertTrue(local, "the local clock gave no sample")
        self.assertTrue(all(off == 0.0 for off in local), local)

    def test_silent_writer_counts_in_clockstats(self):
        lines = [l.split() for l in read(os.path.join(self.dir, "clockstats")).splitlines()]
        rows = [[int(x) for x in l[3:8]] for l in lines if len(l) == 8 and l[2] == "127.127.28.0"]
        self.assertGreaterEqual(len(rows), 4, lines)
        self.assertTrue(any(r[1] > 0 for r in rows), "no good sample counted")
        # Once silent, every second of a poll is not-ready and none is good.
        tail = rows[-2:]
        for ticks, good, notready, bad, clash in tail:
            self.assertEqual(good, 0)
            self.assertEqual(ticks, notready)
            self.assertEqual((bad, clash), (0, 0))
        self.assertTrue(all(r[0] in (7, 8, 9) for r in rows[1:]), rows)

    def test_events_are_logged(self):
        log = read(self.log)
        self.assertRegex(log, r"\b(mobilize|reachable)\b")
        self.assertRegex(log, r"SHM\(0\) .*clock_event clk_no_reply")
        self.assertRegex(log, r"SHM\(0\) .*unreachable")
        self.assertNotRegex(log, r"SHM\(2\) .*unreachable")

    def test_mode6_clock_variables(self):
        self.assertTrue(self.mode6 and "error" not in self.mode6, self.mode6)
        v = self.mode6
        self.assertRegex(v.get("timecode", ""), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
        self.assertEqual(float(v["fudgetime2"]), 500.0)  # milliseconds
        self.assertEqual(int(v["stratum"]), 2)
        self.assertEqual(int(v["flags"], 0) & 0x2, 0x2)
        self.assertEqual(v.get("device"), "SHM/Shared memory interface")
        silent = self.mode6_silent
        self.assertGreater(int(silent.get("noreply", 0)), 0)

    def test_mode7_clock_information(self):
        self.assertTrue(self.mode7 and "error" not in self.mode7, self.mode7)
        v = self.mode7
        self.assertEqual(v["clockadr"], "127.127.28.2")
        self.assertEqual(v["type"], 28)
        self.assertEqual(v["fudgeval1"], 2)
        self.assertAlmostEqual(v["fudgetime2"], 0.5, places=6)
        self.assertEqual(v["flags"] & 0x2, 0x2)

    def test_mode7_fudges_read_back(self):
        self.assertEqual(self.fudged, [{"error": 0}, {"error": 0}])
        self.assertTrue(self.mode7_local and "error" not in self.mode7_local, self.mode7_local)
        self.assertTrue(self.mode6_local and "error" not in self.mode6_local, self.mode6_local)
        self.assertAlmostEqual(self.mode7_local["fudgetime2"], 0.25, places=6)
        self.assertEqual(self.mode7_local["flags"] & 0x4, 0x4)
        self.assertEqual(self.mode7_local["fudgeval1"], 10)  # the configured stratum stays
        self.assertEqual(float(self.mode6_local["fudgetime2"]), 250.0)
        self.assertEqual(int(self.mode6_local["flags"], 0) & 0x4, 0x4)
        self.assertEqual(self.mode6_local.get("device"), "Undisciplined local clock")


if __name__ == "__main__":
    systest.main(verbosity=2)
