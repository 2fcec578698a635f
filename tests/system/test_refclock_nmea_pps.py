"""The NMEA receiver clock with fudge flag1: the device shim's pulses on
/dev/gpspps0 in phase with the sentences (the pulse relation is used) and
on /dev/gpspps1 half a second out of phase (it is not), stamped by the
simulated clock. The daemon and helpers are test_refclock_nmea.py's."""

import sys
import time
import unittest

import nmea_sim
import systest
from test_refclock_nmea import SUPPORT, TIME2, Daemon, offsets, read, tallies

TIME1 = 0.0


class PpsTest(unittest.TestCase):
    """The pulse is related by phase only once the system is synchronised:
    this daemon disciplines its (simulated) clock, which starts a little
    ahead so that it slews rather than steps."""
    ERROR = 0.05
    RUN = 45

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(f"""server 127.127.20.0 mode 0x10000 minpoll 3 maxpoll 3
fudge 127.127.20.0 flag1 1 time1 {TIME1} time2 {TIME2}
server 127.127.20.1 mode 0x10000 minpoll 3 maxpoll 3
fudge 127.127.20.1 flag1 1 time2 {TIME2}
""", "refclock-nmea-pps-", ptys=[("gps0", None), ("gps1", None)],
            pps=["gpspps0", "gpspps1"], preload_shim=True, clock_error=cls.ERROR,
            discipline=True, env={"DEVSHIM_PPS": "/dev/gpspps0,0:/dev/gpspps1,500000000"})
        try:
            cls.d.start()
            for name in ("gps0", "gps1"):
                # The sentences leave 80 ms after the pulse.
                cls.d.ptys[name].feed_seconds(
                    lambda t: nmea_sim.second(t, ("RMC", "GGA")), cls.RUN, phase=0.08)
            time.sleep(cls.RUN + 1)
        except BaseException:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_pulse_in_phase_is_used(self):
        self.assertNotIn("GPS_NMEA(0) flag1 1 but PPSAPI fails", read(self.d.log))
        full = tallies(self.d.stats, "127.127.20.0")[1:-1]
        used = [r for r in full if r[5] > 0]
        self.assertTrue(used, read(self.d.stats) + read(self.d.log))
        # Once used, every accepted sentence takes its pulse.
        self.assertEqual(full[-1][5], full[-1][1], full)
        self.assertGreaterEqual(full[-1][1], 7, full)
        offs = offsets(self.d.peerstats, "127.127.20.0")
        self.assertGreaterEqual(len(offs), 2, read(self.d.peerstats))
        for off in offs:
            # The pulse's own stamp with time1; the clock only slews toward 0.
            self.assertGreaterEqual(off, -self.ERROR + TIME1 - 0.005)
            self.assertLessEqual(off, TIME1 + 0.005)

    def test_pulse_out_of_phase_falls_back(self):
        self.assertIn("GPS_NMEA(1) serial /dev/gps1 open", read(self.d.log))
        full = tallies(self.d.stats, "127.127.20.1")[1:-1]
        self.assertTrue(full, read(self.d.stats))
        for total, accepted, rejected, malformed, filtered, pps in full:
            self.assertGreaterEqual(accepted, 7, full)
            self.assertEqual(pps, 0, full)


if __name__ == "__main__":
    sys.path.insert(0, SUPPORT)
    systest.main(verbosity=2)
