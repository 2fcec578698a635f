"""The Motorola Oncore clock (type 30) end to end: receivers simulated in
tests/support (oncore_sim.py) on ptys of a device namespace as
/dev/oncore.serial.N, the device shim's pulses on /dev/oncore.pps.N at the
true seconds, and a daemon on a simulated clock CLOCK_ERROR ahead. One
daemon runs five units:

  0  a UT: configuration in the namespace's /etc/ntp (MODE 3: the reset
     path; cable delay, mask, a monitoring file whose old copy is merged),
     a decoy in /etc that must not be read; TRAIM frames give the samples;
     leap seconds through Bj and Bl (it has no Gj).
  1  an M12 configured only by /etc/ntp.oncore1 (the fallback directory),
     MODE 1 without a height (two warnings, mode 2: a survey), a bad
     PPSCONTROL value; no TRAIM reply: samples from the Ha frames; Gj
     announces a leap second in another month.
  2  no PPS source: the start ends with the PPSAPI exit.
  3  a receiver that never answers Cj: resends, then the unit stops.
  4  a receiver whose self test fails, with a Bd frame in the same write:
     the unit stops and that frame is never looked at.
  5  HARDPPS configured: the kernel binding is never available here.
  6  CLEAR configured: the clear edge cannot be captured.
The daemon is then restarted with unit 0's receiver silent: its monitoring
file keeps every frame of the first run, every counter back at 0."""

import os
import re
import struct
import sys
import time
import unittest

import oncore_sim
import systest
from test_refclock_nmea import SUPPORT, Daemon, offsets, read, wait_for

CLOCK_ERROR = 0.25
RUN = 75
SHMEM_LEN = 3628
CB_AT, EA_AT, CJ_AT = 1826, 1, 3119

STATES = ["ONCORE_NO_IDEA", "ONCORE_CHECK_ID", "ONCORE_CHECK_CHAN", "ONCORE_HAVE_CHAN",
          "ONCORE_RESET_SENT", "ONCORE_TEST_SENT", "ONCORE_INIT", "ONCORE_ALMANAC", "ONCORE_RUN"]


def clock_lines(text, unit):
    out = []
    for line in text.splitlines():
        f = line.split(" ", 3)
        if len(f) == 4 and f[2] == f"127.127.30.{unit}":
            out.append(f[3])
    return out


def sample_lines(lines):
    return [x for x in lines if re.match(r"^\d+\.\d{9} \d{4} \d+ ", x)]


def old_monitoring_file():
    """A monitoring file as a previous run left it: every record laid out,
    an almanac page in the first Cb record with counter 5."""
    image = bytearray(SHMEM_LEN)
    at = 1
    for ident, n in oncore_sim.LENS.items():
        copies = 35 if ident == b"Cb" else 4 if ident in (b"Ba", b"Ea", b"Ha") else 1
        for k in range(copies):
            rec = at + k * (n + 3)
            image[rec:rec + 2] = struct.pack(">H", n)
            image[rec + 3:rec + 7] = b"@@" + ident
        at += copies * (n + 3)
    page = oncore_sim.sized(b"Cb", {4: bytes([5, 3]), 6: b"OLD ALMANAC PAGE"})
    image[CB_AT + 2] = 5
    image[CB_AT + 3:CB_AT + 3 + 33] = page
    return bytes(image), page


class OncoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        units = range(7)
        cls.d = Daemon("".join(f"server 127.127.30.{u}\n" for u in units), "refclock-oncore-",
                       ptys=[(f"oncore.serial.{u}", None) for u in units],
                       pps=[f"oncore.pps.{u}" for u in units], preload_shim=True,
                       clock_error=CLOCK_ERROR,
                       env={"DEVSHIM_PPS": ":".join(f"/dev/oncore.pps.{u}" for u in (0, 1, 3, 4, 5, 6))})
        d = cls.d
        cls.sims = {}
        try:
            cls.shmem = os.path.join(d.dir, "oncore0.shmem")
            cls.old, cls.old_page = old_monitoring_file()
            with open(cls.shmem, "wb") as f:
                f.write(cls.old)
            with open(d.dns.path("/etc/ntp/ntp.oncore0"), "w") as f:
                f.write(f"""# the UT on the roof
MODE 3
LAT 51 30 0.0
LON -1 15 0
HT 100.0 M
delay=50 u     # lower case and "=" work too
MASK 10
SHMEM {cls.shmem}
""")
            with open(d.dns.path("/etc/ntp.oncore.0"), "w") as f:
                f.write("MODE 0\nSTATUS /nonexistent/oncore\n")
            with open(d.dns.path("/etc/ntp.oncore1"), "w") as f:
                f.write("MODE 1\nLAT 51 30 0\nLON -1 15 0\nPPSCONTROL bogus\n")
            with open(d.dns.path("/etc/ntp/ntp.oncore.5"), "w") as f:
                f.write("HARDPPS\n")
            with open(d.dns.path("/etc/ntp/ntp.oncore6"), "w") as f:
                f.write("clear\n")
            bd = oncore_sim.sized(b"Bd", {4: bytes([1])})
            cls.sims = {
                0: oncore_sim.Sim(d.ptys["oncore.serial.0"], "UT"),
                1: oncore_sim.Sim(d.ptys["oncore.serial.1"], "M12", traim=False,
                                  leap_gj=(18, 19, 2027, 6, 30, 0, 0, 23, 59, 60)),
                3: oncore_sim.Sim(d.ptys["oncore.serial.3"], "UT", answer_cj=False),
                4: oncore_sim.Sim(d.ptys["oncore.serial.4"], "UT", self_test_ok=False,
                                  after_self_test=bd),
            }
            for sim in cls.sims.values():
                sim.start(RUN)
            d.start()
            wait_for(lambda: "No response from @@Cj" in read(d.log), RUN)
            time.sleep(2)
            with open(cls.shmem, "rb") as f:
                cls.shmem_bytes = f.read()
            cls.stats_text, cls.log_text = read(d.stats), read(d.log)
            cls.commands = {u: sim.commands() for u, sim in cls.sims.items()}
            cls.written0 = d.ptys["oncore.serial.0"].written()
            # A restart with the UT silent: the file is laid out again and
            # the first run's frames are merged in.
            cls.sims[0].close()
            d.daemon.stop()
            d.daemon = None
            d.start()
            wait_for(lambda: read(d.log).count("ONCORE[0]: SHMEM (size = 3628)") >= 2, 20)
            time.sleep(1)
            with open(cls.shmem, "rb") as f:
                cls.restarted = f.read()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims.values():
            sim.close()
        cls.d.close()

    def lines(self, unit):
        """The clock's lines of the first run."""
        return clock_lines(self.stats_text, unit)

    def test_states_in_order_up_to_run(self):
        for unit, want in ((0, STATES), (1, [s for s in STATES if s != "ONCORE_RESET_SENT"])):
            got = [x[len("state = "):] for x in self.lines(unit) if x.startswith("state = ")]
            self.assertEqual(got, want, "\n".join(self.lines(unit)))
            self.assertIn(f"ONCORE[{unit}]: state = ONCORE_RUN", self.log_text)

    def test_identification_and_channels(self):
        ut, m12 = "\n".join(self.lines(0)), "\n".join(self.lines(1))
        self.assertIn("This looks like an Oncore UT with version 11.3 firmware.", ut)
        self.assertIn("Channels = 8, TRAIM = ON", ut)
        self.assertIn("Using        chan = 8", ut)
        self.assertIn("ONCORE: Detected TRAIM, TRAIM = ON", ut)
        self.assertIn("This looks like an Oncore M12 with version 11.3 firmware.", m12)
        self.assertIn("Testing says chan = 12", m12)
        self.assertIn("ONCORE: Did not detect TRAIM response, TRAIM = OFF", m12)

    def test_command_bytes(self):
        cmds = self.commands[0]
        written = self.written0
        # The start: Cg, then the identification request.
        self.assertTrue(written.startswith(bytes.fromhex("4040436701250d0a" "4040436a290d0a")),
                        written[:20].hex())
        ids = [c[0] for c in cmds]
        # The reset path, the self test of an 8-channel receiver, then the set-up.
        want = [b"Cg", b"Cj", b"Ba", b"Ea", b"Ha", b"Cj", b"Cf", b"Cg", b"Cj", b"Fa", b"Cj",
                b"Cg", b"Bb", b"Ek", b"Aw", b"AB", b"Be", b"Bd", b"At", b"Av", b"As", b"Au",
                b"Ad", b"Ae", b"Af", b"At", b"Az", b"Ay", b"Ag", b"Ba", b"Bn", b"Ha", b"Hn",
                b"Ea"]
        self.assertEqual(ids[:len(want)], want, ids)
        got = dict((i, p) for i, p in cmds[:len(want)] if i in (b"Az", b"Ag", b"Ad", b"Af"))
        self.assertEqual(got[b"Az"], struct.pack(">i", 50000))  # 50 us of cable delay
        self.assertEqual(got[b"Ag"], bytes([10]))
        self.assertEqual(got[b"Ad"], struct.pack(">i", 51 * 3600000 + 30 * 60000))
        self.assertEqual(got[b"Af"], struct.pack(">i", 10000) + b"\x00")
        self.assertIn((b"En", bytes.fromhex("0101000a02") + bytes(10)), cmds)
        # The M12's PPS control defaults to on; its TRAIM is asked for.
        m12 = self.commands[1]
        self.assertIn((b"Gc", b"\x01"), m12)
        self.assertIn((b"Gd", b"\x03"), m12)  # the survey of mode 2

    def test_samples_agree_with_the_true_error(self):
        for unit in (0, 1):
            samples = sample_lines(self.lines(unit))
            self.assertGreaterEqual(len(samples), 10, "\n".join(self.lines(unit)))
            offs = offsets(self.d.peerstats, f"127.127.30.{unit}")
            self.assertTrue(offs, read(self.d.peerstats))
            for off in offs:
                self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.01)
        ut = sample_lines(self.lines(0))[-1]
        self.assertIn(" rstat   08 dop  1.5 nsat  9,8 traim 1,0,0 sigma  8 neg-sawtooth  -3 sat 01234567",
                      ut)
        # The M12 surveys (mode 2): its frames are 3D fixes.
        m12 = sample_lines(self.lines(1))[-1]
        self.assertIn(" rstat e000 dop  1.2 nsat 11,9 traim 0,x,x sigma xx neg-sawtooth xxx sat 012345670123",
                      m12)
        # The time code of the line is the second of its pulse.
        f = ut.split()
        self.assertEqual(int(f[5]), int(f[6]))
        self.assertEqual(int(f[0].split(".")[0]) % 60, int(f[6]))

    def test_configuration_files(self):
        ut, m12 = "\n".join(self.lines(0)), "\n".join(self.lines(1))
        self.assertIn("Input mode = 3", ut)
        self.assertNotIn("nonexistent", ut)
        self.assertIn("Cable delay is set to 50000 ns", ut)
        self.assertIn("ONCORE: incomplete data on /etc/ntp.oncore1", m12)
        self.assertIn("Input Mode = 1, but no/incomplete position, mode set to 2", m12)
        self.assertIn('Unknown value "BOGUS" for PPSCONTROL, ignored', m12)
        self.assertIn("SSstate = ONCORE_SS_TESTING", m12)
        self.assertIn("SSstate = ONCORE_SS_SW", m12)
        self.assertIn("SSstate = ONCORE_SS_DONE", ut)
        self.assertIn("Can't open SHMEM file", m12)

    def test_leap_second_paths(self):
        ut, m12 = "\n".join(self.lines(0)), "\n".join(self.lines(1))
        # The UT has no Gj: Bj (in December) and the broadcast data.
        self.assertIn("Set pp.leap to LEAP_ADDSECOND", ut)
        self.assertIn("Set peer.leap to LEAP_ADDSECOND", ut)
        self.assertIn("see Leap_Second (+1) in 5 days", ut)
        # The M12's Gj names June: no warning in December.
        self.assertIn("Leap second inserted (1) before 2027-06-30/23:59:60", m12)
        self.assertIn("Set pp.leap to LEAP_NOWARNING", m12)

    def test_monitoring_file(self):
        data = self.shmem_bytes
        self.assertEqual(len(data), SHMEM_LEN)
        self.assertIn(f"SHMEM (size = {SHMEM_LEN}) is CONFIGURED and available as {self.shmem}",
                      "\n".join(self.lines(0)))
        # Records at their offsets: length, counter, the latest frame.
        self.assertEqual(struct.unpack(">H", data[EA_AT:EA_AT + 2])[0], 76)
        self.assertEqual(data[EA_AT + 3:EA_AT + 7], b"@@Ea")
        self.assertGreater(data[EA_AT + 2], 10)
        self.assertEqual(oncore_sim.parse(data[EA_AT + 3:EA_AT + 3 + 76])[0][0], b"Ea")
        # The position-hold copy (slot 1) is rewritten every second too.
        hold = EA_AT + 79
        self.assertEqual(data[hold + 3:hold + 7], b"@@Ea")
        self.assertGreater(data[hold + 2], 5)
        self.assertEqual(data[CJ_AT + 3:CJ_AT + 7], b"@@Cj")
        self.assertIn(b"R5122U1111", data[CJ_AT + 3:CJ_AT + 3 + 294])
        self.assertEqual(data[-2:], b"\x00\x00")
        # The old copy's almanac page was kept; its counter starts again at 0.
        self.assertEqual(data[CB_AT + 3:CB_AT + 36], self.old_page)
        self.assertEqual(data[CB_AT + 2], 0)

    def test_restart_merges_the_previous_file(self):
        old, new = self.shmem_bytes, self.restarted
        self.assertEqual(len(new), SHMEM_LEN)
        at, records = 1, 0
        while True:
            n = struct.unpack(">H", new[at:at + 2])[0]
            if n == 0:
                break
            # Every frame image kept, every counter back at 0.
            self.assertEqual(new[at + 3:at + 3 + n], old[at + 3:at + 3 + n], at)
            self.assertEqual(new[at + 2], 0, at)
            at, records = at + n + 3, records + 1
        self.assertEqual(at, SHMEM_LEN - 2)
        self.assertEqual(records, 40 + 34 + 3 * 3)
        self.assertGreater(old[EA_AT + 2], 0)

    def test_no_pps_source_ends_the_start(self):
        lines = self.lines(2)
        self.assertIn("exit, PPSAPI not found in kernel", lines)
        self.assertNotIn("state = ONCORE_CHECK_ID", lines)

    def test_pps_settings_the_platform_refuses(self):
        lines = self.lines(5)
        self.assertIn("HARDPPS Set.", lines)
        self.assertTrue([x for x in lines if x.startswith("time_pps_kcbind failed: ")], lines)
        self.assertIn("HARDPPS failed, abort...", lines)
        lines = self.lines(6)
        self.assertIn("Initializing timing to Clear.", lines)
        self.assertIn("Can't set timing to Clear, exiting...", lines)
        for unit in (5, 6):
            self.assertNotIn("state = ONCORE_CHECK_ID", self.lines(unit))

    def test_unanswered_identification(self):
        lines = self.lines(3)
        self.assertGreaterEqual(lines.count("Oncore: Resend @@Cj"), 3, lines)
        self.assertIn("Oncore: No response from @@Cj, shutting down driver", lines)
        cjs = [c for c in self.commands[3] if c[0] == b"Cj"]
        self.assertEqual(len(cjs), 4)

    def test_failed_self_test_stops_and_reads_no_further(self):
        lines = self.lines(4)
        self.assertIn("self test failed: result 00 01", lines)
        self.assertIn("ONCORE: self test failed, shutting down driver", lines)
        self.assertFalse([x for x in lines if x.startswith("Bd:")], lines)
        self.assertNotIn("state = ONCORE_INIT", lines)


if __name__ == "__main__":
    sys.path.insert(0, SUPPORT)
    systest.main(verbosity=2)
