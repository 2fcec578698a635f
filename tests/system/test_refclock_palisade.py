"""tempusd reads Trimble TSIP receivers (clock type 29) simulated on ptys of
a device namespace (tests/support/tsip_sim.py):
  unit 0: Palisade, fudge flag2, bare pty: synchronous 8F-AD and 8F-0B
          every true second (DLE bytes inside their data);
  unit 1: Palisade, event mode, modem lines kept by the device shim: each
          RTS pulse is answered with 8F-AD carrying its event count;
  unit 2: Palisade, event mode, bare pty: no modem lines to pulse;
  unit 3: Thunderbolt (mode 2), flag2: 8F-AB and 8F-AC every second;
  unit 4: Acutime Gold (mode 3), event mode, shim: a healthy 0x46 every
          second, 8F-AD for each pulse;
  unit 5: Praecis (mode 1), event mode, shim: SPSTAT answered by a text,
          then an overlong one, then the text again; the pulse follows;
  unit 6: Palisade, flag2: 8F-AD without UTC (no almanac);
  unit 7: Thunderbolt, flag2: 8F-AB with an unknown UTC offset.
The daemon runs on a simulated clock CLOCK_ERROR ahead of true time, so
samples show minus that error."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import devns
import ptyharness
import simclock
import systest
import tempus_runner
import tsip_sim

CLOCK_ERROR = 0.3  # the simulated clock runs this far ahead, s
RUN = 56
ADDR = "127.127.29.%d"
SHIMMED = (1, 4, 5)
GOOD_TEXT = "SPSTAT 0 GPS LOCKED ANT OK"
LONG_TEXT = "SPSTAT " + "X" * 150


read = tempus_runner.read_log


class RefclockPalisadeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-palisade-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.out = os.path.join(cls.dir, "tempusd.out")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        modes = {3: 2, 4: 3, 5: 1, 7: 2}
        flag2 = (0, 3, 6, 7)
        with open(cls.conf, "w") as f:
            f.write(f"logconfig =allall\nstatsdir {cls.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n")
            for unit in range(8):
                mode = f" mode {modes[unit]}" if unit in modes else ""
                f.write(f"server {ADDR % unit} minpoll 4 maxpoll 4{mode}\n")
                if unit in flag2:
                    f.write(f"fudge {ADDR % unit} flag2 1\n")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.sock_path = os.path.join(cls.dir, "modem.sock")
        cls.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.sock.bind(cls.sock_path)
        cls.ptys = {u: ptyharness.PtyHarness(cls.dns, f"palisade{u}") for u in range(8)}
        now = time.time
        sim = tsip_sim
        cls.rx = {
            0: sim.TsipReceiver(cls.ptys[0], "palisade"),
            1: sim.TsipReceiver(cls.ptys[1], "palisade", events=True),
            2: sim.TsipReceiver(cls.ptys[2], "palisade", events=True),
            3: sim.TsipReceiver(cls.ptys[3], "thunderbolt"),
            4: sim.TsipReceiver(cls.ptys[4], "acutime", events=True),
            5: sim.TsipReceiver(cls.ptys[5], "praecis", events=True,
                                texts=(GOOD_TEXT, LONG_TEXT, GOOD_TEXT)),
            6: sim.TsipReceiver(cls.ptys[6], "palisade",
                                make_second=lambda t: sim.pkt_8fad(t, leap=0)),
            7: sim.TsipReceiver(cls.ptys[7], "thunderbolt",
                                make_second=lambda t: sim.pkt_8fab(t, utc_offset=0)),
        }
        cls.listener = sim.ModemListener(cls.sock, {cls.ptys[u].device: cls.rx[u]
                                                    for u in SHIMMED})
        env = {"DEVSHIM_MODEM": ":".join(cls.ptys[u].device for u in SHIMMED),
               "DEVSHIM_MODEM_SOCKET": cls.sock_path}
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns,
                                          extra_preload=devns.devshim_path(), env=env)
        try:
            with open(cls.out, "w") as out:
                cls.daemon = cls.runner.start(
                    [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                    stdout=out, stderr=subprocess.STDOUT)
            t0 = now()
            while now() - t0 < RUN:
                time.sleep(0.5)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.daemon.stop()
        cls.daemon = None
        cls.stats = read(os.path.join(cls.dir, "clockstats"))
        cls.peerstats = read(os.path.join(cls.dir, "peerstats"))
        cls.logtext = read(cls.log)
        cls.stdout = read(cls.out)

    @classmethod
    def tearDownClass(cls):
        p = getattr(cls, "daemon", None)
        if p is not None:
            p.stop()
        for r in getattr(cls, "rx", {}).values():
            r.close()
        if getattr(cls, "listener", None):
            cls.listener.close()
        for pty in getattr(cls, "ptys", {}).values():
            pty.close()
        cls.runner.close()
        cls.sock.close()
        cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def codes(self, unit):
        return [l.split(None, 3)[3] for l in self.stats.splitlines()
                if len(l.split(None, 3)) == 4 and l.split()[2] == ADDR % unit]

    def offsets(self, unit):
        return [float(l.split()[4]) for l in self.peerstats.splitlines()
                if len(l.split()) >= 8 and l.split()[2] == ADDR % unit
                and float(l.split()[4]) != 0]

    def assert_samples(self, unit, count=2):
        codes = [c for c in self.codes(unit)
                 if re.fullmatch(r"\d{4} \d{3} \d\d:\d\d:\d\d\.\d{9}", c)]
        self.assertGreaterEqual(len(codes), count, (self.stats, self.logtext))
        offs = self.offsets(unit)
        self.assertTrue(offs, self.peerstats)
        for off in offs:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.05, msg=offs)

    def test_synchronous_packets_give_samples_on_a_bare_pty(self):
        self.assert_samples(0)
        self.assertNotRegex(self.logtext, r"GPS_PALISADE\(0\) .*clock_event")

    def test_rts_pulse_answered_with_its_event_count(self):
        self.assert_samples(1)
        rx = self.rx[1]
        self.assertGreaterEqual(len(rx.edges), 2, self.listener.reports)
        # The first counts carry DLE bytes: the driver undid the stuffing.
        self.assertEqual(rx.answered[0], 0x1010)
        self.assertNotRegex(self.logtext, r"GPS_PALISADE\(1\) .*clock_event")

    def test_bare_pty_has_no_rts_to_pulse(self):
        self.assertIn("Palisade(2) HW_poll: ioctl(fd,GET): ", self.logtext)
        self.assertRegex(self.logtext, r"GPS_PALISADE\(2\) .*clock_event clk_fault")
        self.assertEqual(self.codes(2), [])

    def test_thunderbolt_start_commands_and_samples(self):
        self.assertTrue(self.ptys[3].written().startswith(
            bytes.fromhex("108EA2031003" "108FA50005 1003".replace(" ", ""))),
            self.ptys[3].written()[:20].hex())
        self.assertEqual(tsip_sim.unframe(self.ptys[3].written()),
                         [(0x8E, b"\xa2\x03"), (0x8F, b"\xa5\x00\x05")])
        self.assertIn("Palisade(3) Thunderbolt mode enabled", self.logtext)
        self.assert_samples(3)
        self.assertIn("Timing flag value is: 0x3", self.stdout)

    def test_acutime_start_command_health_and_samples(self):
        w = self.ptys[4].written()
        self.assertTrue(w.startswith(bytes.fromhex("108EA5020000001003")), w[:20].hex())
        # Each pulse is preceded by one zero byte on the line.
        self.assertEqual(w[9:], b"\x00" * len(w[9:]))
        self.assertGreaterEqual(len(w[9:]), 2)
        self.assertIn("Palisade(4) Acutime Gold mode enabled", self.logtext)
        self.assert_samples(4)
        # The healthy 0x46 packets every second are no bad packets.
        self.assertNotRegex(self.logtext, r"GPS_PALISADE\(4\) .*clock_event")
        self.assertNotIn("bad packet 46", self.stdout)

    def test_praecis_status_texts_and_samples(self):
        self.assertIn(b"SPSTAT\r\n", self.ptys[5].written())
        self.assertGreaterEqual(self.rx[5].replies, 3, self.logtext)
        codes = self.codes(5)
        self.assertIn(GOOD_TEXT, codes)
        self.assertFalse([c for c in codes if "XXXX" in c], codes)
        self.assertIn("Palisade(5) Praecis reply over 100 bytes discarded", self.logtext)
        # The overlong reply still ends with its pulse: every reply gave a
        # pulse, and the samples follow.
        self.assertGreaterEqual(len(self.rx[5].edges), 3)
        self.assert_samples(5)

    def test_unsynchronised_and_unknown_utc_offset_report_events(self):
        self.assertRegex(self.logtext, r"GPS_PALISADE\(6\) .*clock_event clk_bad_time")
        self.assertIn("TSIP_decode: UTC Almanac unavailable: 0", self.stdout)
        self.assertRegex(self.logtext, r"GPS_PALISADE\(7\) .*clock_event clk_bad_format")
        self.assertIn("TSIP_decode: UTC Offset Unknown", self.stdout)
        self.assertIn("TSIP_decode: unit 7: bad packet 8f-ab", self.stdout)
        self.assertEqual(self.codes(6), [])
        self.assertEqual(self.codes(7), [])


if __name__ == "__main__":
    systest.main(verbosity=2)
