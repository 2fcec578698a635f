"""tempusd calls telephone time services (clock type 18) through modems
simulated on ptys of a device namespace (tests/support/modem_sim.py).

Daemon "dial" (the default set-up string, numbers ATDT5550100 ATDT5550199):
  unit 0: NIST answers the first number; its "*" marks come back and turn
          to "#"; twelve codes, then silence until the call's time-out.
          Its modem lines are the device shim's, so DTR shows.
  unit 1: the first number gives NO CARRIER; the second, dialled after
          the redial pause, answers with USNO codes (the shim's lines too).
  unit 2: mode 2 (manual): no call until fudge flag1 is set over mode 7;
          WWVB format 2 codes. A bare pty: the modem-control requests
          fail, are logged, and the dialogue goes on.
  unit 3: fudge flag2: the UUCP lock /var/spool/lock/LCK..cua3 of the
          namespace is held during the call; WWVB format 0 codes.
Daemon "setvar" (setvar modemsetup, one number): unit 4, PTB codes.
Daemon "direct" (no phone numbers): unit 5 sends "T" on a directly
connected line and reads USNO codes.
Every daemon runs on a simulated clock CLOCK_ERROR ahead of true time, so
the samples show minus that error."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import devns
import modem_sim
import ptyharness
import simclock
import systest
import tempus_runner

CLOCK_ERROR = 0.2  # s, the simulated clocks run this far ahead
RUN = 85           # s, the longest call (unit 0) ends well before
ADDR = "127.127.18.%d"
SETUP = "ATB1&C0&D2E0L1M1Q0V1Y1"
MY_SETUP = "AT&F0E0V1X4"
TIOCM_DTR = 0x002
HERE = os.path.dirname(os.path.abspath(__file__))
CTLCLIENT = os.path.join(HERE, "..", "support", "ctlclient.py")
PY = "/usr/bin/python3"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def conf(d, head, units):
    with open(os.path.join(d, "ntp.conf"), "w") as f:
        f.write(f"logconfig =allall\nstatsdir {d}/\nstatistics clockstats peerstats\n"
                "filegen clockstats file clockstats type none enable\n"
                "filegen peerstats file peerstats type none enable\n"
                "disable ntp\n" + head)
        for unit, mode in units:
            # A long poll: a poll in the redial pause would restart the call.
            f.write(f"server {ADDR % unit} mode {mode} minpoll 8 maxpoll 8\n")
    return os.path.join(d, "ntp.conf")


class Daemon:
    def __init__(self, top, name, head, units, dns, clock, env=None, preload=None):
        self.dir = os.path.join(top, name)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "tempusd.log")
        self.conf = conf(self.dir, head, units)
        self.runner = tempus_runner.Runner(clock=clock, devns=dns, extra_preload=preload,
                                           env=env)
        self.proc = None

    def start(self):
        self.proc = self.runner.start(
            [tempus_runner.program("tempusd"), "-n", "-c", self.conf, "-l", self.log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc is not None:
            self.proc.stop()
            self.proc = None

    def close(self):
        self.stop()
        self.runner.close()

    def stats(self, what, unit):
        rows = []
        for line in read(os.path.join(self.dir, what)).splitlines():
            f = line.split(" ", 3)  # the text may begin with blanks
            if len(f) == 4 and f[2] == ADDR % unit:
                rows.append(f[3])
        return rows

    def offsets(self, unit):
        """The offsets the clock filter was given, the no-reply zeros left out."""
        return [float(r.split()[1]) for r in self.stats("peerstats", unit)
                if len(r.split()) > 1 and float(r.split()[1]) != 0.0]

    def events(self, unit):
        """The clock's call log: the texts of its clock events, in order."""
        out = []
        for line in read(self.log).splitlines():
            m = re.search(r"ACTS_MODEM\(%d\) [0-9a-f]{4} 8b clock_event (.*)$" % unit, line)
            if m:
                out.append(m.group(1))
        return out


class RefclockActsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="refclock-acts-")
        os.chmod(cls.top, 0o755)
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.sock_path = os.path.join(cls.top, "modem.sock")
        cls.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.sock.bind(cls.sock_path)
        cls.sock.settimeout(0.2)
        cls.reports = []
        cls.ptys = {u: ptyharness.PtyHarness(cls.dns, f"acts{u}", baud=19200) for u in range(6)}
        connect = "CONNECT 9600"
        cls.modems = {
            0: modem_sim.Modem(cls.ptys[0], "nist", {"5550100": connect}, codes=12),
            1: modem_sim.Modem(cls.ptys[1], "usno", {"5550199": connect}, codes=20),
            2: modem_sim.Modem(cls.ptys[2], "wwvb2", {"5550100": connect}, codes=20),
            3: modem_sim.Modem(cls.ptys[3], "wwvb0", {"5550100": connect}, codes=20),
            4: modem_sim.Modem(cls.ptys[4], "ptb", {"5550100": connect}, codes=20),
            5: modem_sim.Modem(cls.ptys[5], "usno", codes=20, direct=True),
        }
        env = {"DEVSHIM_MODEM": ":".join(cls.ptys[u].device for u in (0, 1)),
               "DEVSHIM_MODEM_SOCKET": cls.sock_path}
        keys = os.path.join(cls.top, "ntp.keys")
        with open(keys, "w") as f:
            f.write("7 M fudgepass\n")
        os.chmod(keys, 0o600)
        cls.dial = Daemon(cls.top, "dial",
                          f"enable mode7\nkeys {keys}\ntrustedkey 7\nrequestkey 7\n"
                          "phone ATDT5550100 ATDT5550199\n"
                          f"fudge {ADDR % 3} flag2 1\n",
                          [(0, 1), (1, 1), (2, 2), (3, 1)], cls.dns, cls.clock, env=env,
                          preload=devns.devshim_path())
        # The fudge line comes before its server line: the configuration
        # applies fudges after the associations, so the order is free.
        cls.setvar = Daemon(cls.top, "setvar",
                            f"setvar modemsetup = \"{MY_SETUP}\"\nphone ATDT5550100\n",
                            [(4, 1)], cls.dns, cls.clock)
        cls.direct = Daemon(cls.top, "direct", "", [(5, 1)], cls.dns, cls.clock)
        cls.daemons = [cls.dial, cls.setvar, cls.direct]
        cls.lock_seen = []  # (true time, text) while the lock exists
        try:
            for d in cls.daemons:
                d.start()
            cls.started = time.time()
            cls.fudged = None
            end = cls.started + RUN
            lock = cls.dns.path("/var/spool/lock/LCK..cua3")
            while time.time() < end:
                cls.collect()
                text = read(lock)
                if text:
                    cls.lock_seen.append((time.time(), text))
                if cls.fudged is None and time.time() > cls.started + 10:
                    # Unit 2 has been polled by now, and stayed silent.
                    cls.fudge_at = time.time()
                    cls.fudged = cls.query(cls.dial, "fudge", ADDR % 2, "5", "0x1", "7",
                                           "fudgepass", str(CLOCK_ERROR))
                if cls.dial.stats("clockstats", 0) and cls.dial.stats("clockstats", 1) \
                        and time.time() > cls.started + 40:
                    break
            cls.lock_after = os.path.lexists(lock)
        except BaseException:
            cls.tearDownClass()
            raise
        for d in cls.daemons:
            d.stop()
        for _ in range(3):
            cls.collect()

    @classmethod
    def query(cls, daemon, *args):
        res = subprocess.run(["ip", "netns", "exec", daemon.runner.netns, PY, CTLCLIENT,
                              args[0], "127.0.0.1", *args[1:]], capture_output=True, text=True,
                             timeout=30)
        return res.stdout

    @classmethod
    def collect(cls):
        try:
            cls.reports.append(cls.sock.recv(512).decode().split())
        except socket.timeout:
            pass

    @classmethod
    def tearDownClass(cls):
        for d in getattr(cls, "daemons", []):
            d.close()
        for m in getattr(cls, "modems", {}).values():
            m.close()
        for p in getattr(cls, "ptys", {}).values():
            p.close()
        cls.sock.close()
        cls.clock.close()
        cls.dns.close()
        if not os.environ.get("TEMPUS_KEEP_TEST_DIR"):
            shutil.rmtree(cls.top, True)

    def lines_of(self, unit):
        """The shim's reports for a unit: (true time, modem lines)."""
        dev = self.ptys[unit].device
        return [(float(r[0]), int(r[3], 16)) for r in self.reports if len(r) == 4 and r[2] == dev]

    def assert_samples(self, daemon, unit, service):
        offs = daemon.offsets(unit)
        self.assertTrue(offs, (daemon.events(unit), read(daemon.log)[-3000:]))
        for off in offs:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.05, msg=offs)
        codes = daemon.stats("clockstats", unit)
        self.assertEqual(len(codes), 1, codes)
        self.assertEqual(len(codes[0]), modem_sim.LENGTHS[service], codes)

    def test_set_up_strings_default_and_from_setvar(self):
        first = [c for _, c in self.modems[0].commands]
        self.assertEqual(first[:2], [SETUP, "ATDT5550100"], first)
        self.assertEqual(self.dial.events(0)[0], "SETUP " + SETUP)
        mine = [c for _, c in self.modems[4].commands]
        self.assertEqual(mine[:2], [MY_SETUP, "ATDT5550100"], mine)
        self.assertEqual(self.setvar.events(4)[0], "SETUP " + MY_SETUP)

    def test_ok_then_dtr_then_dial_then_connect(self):
        cmds = self.modems[0].commands
        setup_at, dial_at = cmds[0][0], cmds[1][0]
        raised = [t for t, lines in self.lines_of(0) if lines & TIOCM_DTR]
        self.assertTrue(raised, self.reports)
        self.assertTrue(setup_at < raised[0] <= dial_at, (setup_at, raised, dial_at))
        ev = self.dial.events(0)
        self.assertEqual(ev[:3], ["SETUP " + SETUP, "DIAL #0 ATDT5550100", "CONNECT 9600"], ev)

    def test_nist_marks_come_back_byte_for_byte(self):
        m = self.modems[0]
        self.assertEqual(len(m.marks), 12)
        self.assertEqual(bytes(m.echoes), bytes(m.marks))
        # The service turns to "#" once it has seen its first mark again.
        self.assertEqual(m.marks[:1], b"*")
        self.assertEqual(m.marks[-1:], b"#")

    def test_call_ends_at_its_timeout_with_sample_and_dtr_dropped(self):
        self.assert_samples(self.dial, 0, "nist")
        connect = self.modems[0].connects[0]
        dropped = [t for t, lines in self.lines_of(0) if not lines & TIOCM_DTR]
        self.assertTrue(dropped, self.reports)
        # The code time-out runs 60 s from CONNECT; twelve codes came.
        self.assertAlmostEqual(dropped[-1] - connect, 60, delta=3)
        ev = self.dial.events(0)
        self.assertEqual(ev[-1], "close", ev)
        self.assertNotIn("no timecodes", ev)

    def test_failed_first_number_then_second_after_the_pause(self):
        cmds = self.modems[1].commands
        dials = [(t, c) for t, c in cmds if c.startswith("ATD")]
        self.assertEqual([c for _, c in dials], ["ATDT5550100", "ATDT5550199"], cmds)
        self.assertAlmostEqual(dials[1][0] - dials[0][0], 30, delta=3)
        ev = self.dial.events(1)
        self.assertEqual(ev[:4], ["SETUP " + SETUP, "DIAL #0 ATDT5550100", "NO CARRIER", "close"],
                         ev)
        self.assertIn("DIAL #1 ATDT5550199", ev)
        self.assert_samples(self.dial, 1, "usno")
        # Twenty codes end the call at once, before the time-out.
        self.assertEqual(ev[-1], "close")

    def test_manual_mode_calls_only_after_the_flag1_fudge(self):
        self.assertIn('"error": 0', self.fudged)
        cmds = self.modems[2].commands
        self.assertTrue(cmds)
        self.assertGreater(cmds[0][0], self.fudge_at)
        self.assertLess(cmds[0][0] - self.fudge_at, 3)
        self.assert_samples(self.dial, 2, "wwvb2")
        # A bare pty: DTR cannot be raised, and the call went on.
        self.assertIn("acts: ioctl(TIOCMBIS) failed: ", read(self.dial.log))

    def test_lock_file_held_during_the_call_and_removed(self):
        self.assertTrue(self.lock_seen)
        self.assertRegex(self.lock_seen[0][1], r"^\d+\n$")
        connect = self.modems[3].connects[0]
        self.assertLess(self.lock_seen[0][0], connect + 1)
        self.assertFalse(self.lock_after)
        self.assert_samples(self.dial, 3, "wwvb0")

    def test_direct_line_without_numbers(self):
        self.assertEqual([c for _, c in self.modems[5].commands], ["T"])
        self.assert_samples(self.direct, 5, "usno")
        self.assertEqual(self.direct.events(5)[-1], "close")

    def test_ptb_codes(self):
        self.assert_samples(self.setvar, 4, "ptb")
        self.assertEqual(bytes(self.modems[4].echoes), bytes(self.modems[4].marks))


if __name__ == "__main__":
    systest.main()
