"""The WWV/WWVH broadcast generator (tests/support/wwv_gen) checked with an
independent decoder: sox turns its mu-law back into linear samples, which
must match the generator's own samples before encoding within G.711's
quantisation step; and in those decoded samples each second's 100-Hz data
pulse must last 200, 500 or 800 ms as the minute's time code says (BCD
digits, markers, DUT1, daylight-time and leap-warning bits, worked out
here from the time), with the 1000-Hz tick or the 1200-Hz one of WWVH in
the first 5 ms and the 800-ms minute pulse in second 0."""

import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import systest
import tempus_runner

SOX = shutil.which("sox")
START = (2026, 200, 10, 17)  # year, day, hour, minute
RATE = 8000


def expected_widths(year, yday, hour, minute, dst, dut1, leap):
    """Pulse widths in ms of the minute's 60 seconds."""
    bits = [0] * 60

    def put(first, value, n):
        for i in range(n):
            bits[first + i] = (value >> i) & 1

    yy = year % 100
    bits[2] = (dst >> 1) & 1
    bits[3] = int(leap)
    put(4, yy % 10, 4)
    put(10, minute % 10, 4)
    put(15, minute // 10, 3)
    put(20, hour % 10, 4)
    put(25, hour // 10, 2)
    put(30, yday % 10, 4)
    put(35, yday // 10 % 10, 4)
    put(40, yday // 100, 2)
    bits[50] = int(dut1 >= 0)
    put(51, yy // 10, 4)
    bits[55] = dst & 1
    put(56, abs(dut1), 3)
    widths = [500 if b else 200 for b in bits]
    for s in range(9, 60, 10):
        widths[s] = 800
    widths[0] = 0
    return widths


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def tone(samples, freq):
    """Amplitude of one frequency in a stretch of samples."""
    i = q = 0.0
    for n, x in enumerate(samples):
        i += x * math.cos(2 * math.pi * freq * n / RATE)
        q += x * math.sin(2 * math.pi * freq * n / RATE)
    return 2 * math.hypot(i, q) / len(samples)


@unittest.skipUnless(SOX, "sox is not installed")
class WwvGeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wwv-gen-")
        cls.gen = tempus_runner.program("wwv_gen")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def generate(self, *args, linear=False):
        argv = [self.gen, "--seconds", "60", "--start", "%d-%d-%d:%d:0" % START] + list(args)
        if linear:
            argv.append("--linear")
        return subprocess.run(argv, check=True, capture_output=True, timeout=60).stdout

    def sox_decode(self, mulaw):
        src = os.path.join(self.dir, "in.ul")
        with open(src, "wb") as f:
            f.write(mulaw)
        out = subprocess.run([SOX, "-t", "raw", "-r", "8000", "-e", "u-law", "-b", "8", "-c", "1",
                              src, "-t", "raw", "-e", "signed", "-b", "16", "-"],
                             check=True, capture_output=True, timeout=60).stdout
        return list(struct.unpack("<%dh" % (len(out) // 2), out))

    def test_encoding_matches_the_samples_before_it(self):
        args = ["--noise", "300", "--dut1", "-3", "--dst", "3"]
        decoded = self.sox_decode(self.generate(*args))
        linear = struct.unpack("<%dh" % (60 * RATE), self.generate(*args, linear=True))
        self.assertEqual(len(decoded), len(linear))
        worst = 0.0
        for d, x in zip(decoded, linear):
            # G.711: the step doubles with each segment, 8 (in 16-bit
            # units) in the lowest; decoding lands mid-step.
            step = 8 * 2 ** max(0, int(math.log2(abs(x) / 4 + 33)) - 5)
            worst = max(worst, abs(d - x) / step)
        self.assertLessEqual(worst, 1.0)

    def check_minute(self, samples, pulse_freq, dst, dut1, leap):
        widths = expected_widths(*START, dst, dut1, leap)
        ms = RATE // 1000
        for s, width in enumerate(widths):
            sec = samples[s * RATE:(s + 1) * RATE]
            hi = rms(sec[40 * ms:190 * ms])
            mid = rms(sec[210 * ms:490 * ms])
            late = rms(sec[510 * ms:790 * ms])
            tail = rms(sec[810 * ms:980 * ms])
            low = tail
            if s == 0:
                # The minute pulse, 800 ms of the station's tone.
                self.assertGreater(tone(sec[100 * ms:700 * ms], pulse_freq), 10000)
                self.assertLess(tone(sec[820 * ms:980 * ms], pulse_freq), 500)
                continue
            self.assertGreater(tone(sec[0:40], pulse_freq), 8000, f"tick of second {s}")
            other = 1200 if pulse_freq == 1000 else 1000
            self.assertLess(tone(sec[0:40], other), 2500, f"tick of second {s}")
            self.assertGreater(hi, 3 * low, f"second {s}")
            self.assertEqual(mid > 3 * low, width >= 500, f"second {s} width {width}")
            self.assertEqual(late > 3 * low, width >= 800, f"second {s} width {width}")

    def test_wwv_minute_time_code(self):
        self.check_minute(self.sox_decode(self.generate("--dst", "3", "--dut1", "-3", "--leap")),
                          1000, 3, -3, True)

    def test_wwvh_minute_time_code(self):
        self.check_minute(self.sox_decode(self.generate("--wwvh", "--dst", "1", "--dut1", "5")),
                          1200, 1, 5, False)


if __name__ == "__main__":
    systest.main()
