"""The Rockwell Jupiter receiver clock (type 31) end to end, against a
receiver simulated in tests/support (jupiter_sim.py) from true time, while
the daemon runs on a simulated clock CLOCK_ERROR ahead.

  gps0  the device shim answers the PPS requests on the pty itself, one
        pulse at each true second: the time marks give samples. A second
        time mark comes inside the firmware guard once, and the receiver
        later announces itself unasked.
  gps1  a bare line (no pulse): a GPS week ends during the run, with the
        positions around its end carrying no fix, and the time marks jump
        later; one time mark is not synchronised to UTC. Clockstats lines
        and events, no samples.
The helpers and the daemon are test_refclock_nmea.py's."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

import jupiter_sim
import systest
from test_refclock_nmea import CLOCK_ERROR, SUPPORT, Daemon, clockstats, offsets, read, wait_for

RUN = 34
GUARD_AT = 8
UNASKED_AT = 18
WRAP_AT = 8
JUMP_AT = 22
UNSYNCED_AT = 26
CTLCLIENT = os.path.join(SUPPORT, "ctlclient.py")


def config_bytes(platform=2):
    """The set-up the receiver expects, built from the message layout."""
    m = jupiter_sim.message
    return (m(0xFFFF, flags=0x85) + m(1011, flags=0x0D) +
            m(1108, bytes([0, 0, 1, 0, 0, 0]), flags=0x65) +
            m(1000, bytes([0, 0, 1, 0, 0, 0]), flags=0x65) +
            m(1220, bytes([0, 0, platform, 0]), flags=0x05))


class JupiterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = []
        cls.d = Daemon("""server 127.127.31.0 minpoll 3 maxpoll 3
server 127.127.31.1 minpoll 3 maxpoll 3
""", "refclock-jupiter-", ptys=[("gps0", 9600), ("gps1", 9600)], preload_shim=True,
            env={"DEVSHIM_PPS": "/dev/gps0,0"})
        try:
            cls.d.start()
            p = cls.d.ptys
            want = len(config_bytes())
            if not wait_for(lambda: all(len(p[n].written()) >= want for n in ("gps0", "gps1")),
                            20):
                raise RuntimeError("the clocks did not start:\n" + read(cls.d.log))
            cls.sims = [
                jupiter_sim.JupiterSim(p["gps0"], guard_at=GUARD_AT, unasked_id_at=UNASKED_AT),
                jupiter_sim.JupiterSim(p["gps1"], wrap_at=WRAP_AT, jump_at=JUMP_AT,
                                       invalid_gpos=range(WRAP_AT - 2, WRAP_AT + 2),
                                       unsynced_at=UNSYNCED_AT),
            ]
            for sim in cls.sims:
                sim.start(RUN)
            time.sleep(RUN + 2)
            cls.vars = {u: cls.clockvars(f"127.127.31.{u}") for u in (0, 1)}
        except BaseException:
            cls.close()
            raise

    @classmethod
    def clockvars(cls, clock):
        res = subprocess.run(["ip", "netns", "exec", cls.d.runner.netns, "/usr/bin/python3",
                              CTLCLIENT, "clockvars", "127.0.0.1", clock],
                             capture_output=True, text=True, timeout=30)
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {"error": res.stdout + res.stderr}

    @classmethod
    def close(cls):
        for sim in cls.sims:
            sim.close()
        cls.d.close()

    @classmethod
    def tearDownClass(cls):
        cls.close()

    def lines(self, unit):
        return clockstats(self.d.stats, f"127.127.31.{unit}")

    def test_set_up_byte_for_byte_and_again_when_announced_unasked(self):
        for name in ("gps0", "gps1"):
            sent = self.d.ptys[name].written()
            self.assertEqual(sent[:len(config_bytes())], config_bytes(), sent.hex())
        sent = self.d.ptys["gps0"].written()
        # The start, then once more after the unasked identification only.
        self.assertEqual(sent.count(config_bytes()), 2, sent.hex())
        lines = self.lines(0)
        self.assertEqual(sum("reset receiver" in l for l in lines), 1, lines)
        self.assertIn("12 chan ver SIM 1.0, 12/26/26 (TEST)", lines)
        self.assertIn("12 chan ver SIM 1.1, 12/26/26 (TEST)", lines)

    def test_pulses_give_samples_with_the_true_error(self):
        lines = self.lines(0)
        self.assertTrue(any(l.startswith("UTC ") and "(gweek/sweek" in l for l in lines), lines)
        self.assertTrue(any(l.startswith("GPS ") for l in lines), lines)
        offs = offsets(self.d.peerstats, "127.127.31.0")
        self.assertGreaterEqual(len(offs), 2, read(self.d.peerstats))
        for off in offs:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.01, msg=offs)

    def test_second_time_mark_inside_the_guard_is_ignored(self):
        guard = [l for l in self.lines(0) if l.startswith("avoided firmware bug")]
        self.assertEqual(len(guard), 1, self.lines(0))
        stime, last = map(float, re.findall(r"[\d.]+", guard[0]))
        self.assertAlmostEqual(stime - last, 0.20, delta=0.001)

    def test_week_end_and_jump_without_pulses(self):
        log = read(self.d.log)
        self.assertIn("refclock_jupiter: time_pps_create failed: ", log)
        lines = self.lines(1)
        new = [l for l in lines if l.startswith("NEW gps week ")]
        self.assertEqual(len(new), 1, lines)
        jumps = [re.fullmatch(r"gps sweek jumped \(was (\d+), now (\d+)\)", l) for l in lines]
        jumps = [m for m in jumps if m]
        self.assertEqual(len(jumps), 1, lines)
        self.assertEqual(int(jumps[0][2]) - int(jumps[0][1]), 6)
        self.assertIn("gpos: Navigation solution not valid", lines)
        self.assertGreaterEqual(sum(l.startswith("UTC ") for l in lines), RUN - 6, lines)
        # The week was taken on without a position: no mark was refused.
        self.assertFalse(any("Unknown gweek" in l for l in lines[3:]), lines)
        self.assertEqual(offsets(self.d.peerstats, "127.127.31.1"), [])

    def test_events(self):
        self.assertIn("pulse: time mark not sync'ed to UTC", self.lines(1))
        v = self.vars
        self.assertNotIn("error", v[1], v)
        self.assertEqual((v[1]["baddata"], v[1]["badformat"], v[1]["noreply"]), ("1", "0", "0"), v)
        self.assertEqual(v[1]["_status"] & 0xf, 6, v)  # clk_bad_time
        self.assertIn("Rockwell Jupiter GPS Receiver", v[1]["device"], v)
        # The clock with samples reports clk_unspec (0) after each one.
        self.assertEqual((v[0]["baddata"], v[0]["badformat"], v[0]["noreply"]), ("0", "0", "0"), v)
        self.assertEqual(v[0]["_status"] & 0xf, 0, v)
        self.assertGreaterEqual(int(v[0]["poll"]), 3, v)


if __name__ == "__main__":
    sys.path.insert(0, SUPPORT)
    systest.main(verbosity=2)
