"""The safety net: a program started by the runner without the simulated
clock cannot step or slew the host's clock: every attempt fails with
EPERM, and the host clock is left exactly as it was."""

import re
import time
import unittest

import systest
import tempus_runner
from tempus_runner import Runner

PROBE = tempus_runner.program("simclock_probe")
WRITES = ["step:0", "settimeofday:0", "slew:0", "touch-maxerror", "clockadj-maxerror"]


def kernel_fields(line):
    return {k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", line)
            if k in ("rc", "offset", "freq", "status", "constant", "tick", "tai")}


class SafetyNet(unittest.TestCase):
    def setUp(self):
        self.runner = Runner(without_simclock_for_safety_test=True)

    def tearDown(self):
        self.runner.close()

    def host_state(self):
        res = self.runner.run([PROBE, "kread", "mono"])
        self.assertEqual(res.returncode, 0, res.stderr)
        lines = dict(l.split(" ", 1) for l in res.stdout.splitlines())
        self.assertIn("shim=0", lines["probe"])
        mono = float(lines["mono"])
        return kernel_fields(lines["kread"]), mono

    def test_writes_fail_with_eperm_and_the_host_clock_is_untouched(self):
        before, mono_before = self.host_state()
        time.sleep(0.5)
        again, _ = self.host_state()
        stable = before == again  # the host's own discipline may be moving it

        res = self.runner.run([PROBE, *WRITES])
        self.assertEqual(res.returncode, 0, res.stderr)
        lines = res.stdout.splitlines()
        self.assertIn("shim=0", lines[0])
        self.assertEqual(len(lines), 1 + len(WRITES), res.stdout)
        for op, line in zip(WRITES, lines[1:]):
            self.assertTrue(line.startswith(op.split(":")[0]), line)
            self.assertIn("rc=-1 errno=EPERM", line, op)

        after, mono_after = self.host_state()
        for key in ("status", "constant", "tick", "tai"):
            self.assertEqual(after[key], before[key], key)
        if stable:
            self.assertEqual(after["freq"], before["freq"])
            self.assertEqual(after["offset"], before["offset"])
        # Realtime minus monotonic moves only by what the host's own slew
        # (at most 500 ppm) can do in these few seconds.
        self.assertLess(abs(mono_after - mono_before), 0.005)


if __name__ == "__main__":
    systest.main(verbosity=2)
