"""The audio test generator (tempus_audiogen) checked by an independent
G.711 decoder, sox: its mu-law decodes to the IRIG-B and IRIG-E carriers
with the pulse widths of the frame's bits, and to the CHU FSK tones with
the burst's characters; the modem mode paces the characters of the
minute's bursts. Skipped without sox."""

import math
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import simclock
import systest

START = 1791460800  # a minute's start: 2026-10-08 12:00:00 UTC (day 281)


def generator():
    return os.path.join(simclock.build_dir(), "tests", "support", "tempus_audiogen")


def decode(path):
    """The samples sox reads from raw 8000-Hz mu-law, as 16-bit integers."""
    out = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "mu-law", "-b", "8", "-c", "1",
                          path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-"],
                         check=True, capture_output=True).stdout
    return list(struct.unpack("<%dh" % (len(out) // 2), out))


def crossings(x):
    return sum(1 for a, b in zip(x, x[1:]) if a < 0 <= b)


@unittest.skipUnless(shutil.which("sox"), "sox is not installed")
class AudioGeneratorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="audiogen-")

    def tearDown(self):
        shutil.rmtree(self.dir, True)

    def make(self, mode, start, seconds, *extra):
        path = os.path.join(self.dir, mode + ".raw")
        subprocess.run([generator(), "--mode", mode, "--out", path, "--start", str(start),
                        "--seconds", str(seconds)] + list(extra), check=True)
        return path

    def marked_cycles(self, x, per_bit, cycles):
        """Per bit: the carrier cycles at full level (peak above 2/3 of the largest)."""
        top = max(abs(v) for v in x)
        spc = per_bit // cycles
        out = []
        for b in range(len(x) // per_bit):
            seg = x[b * per_bit:(b + 1) * per_bit]
            out.append(sum(1 for c in range(cycles)
                           if max(abs(v) for v in seg[c * spc:(c + 1) * spc]) > top * 2 / 3))
        return out

    def test_irig_b_and_e(self):
        for mode, per_bit, carrier in (("irig-b", 80, 1000), ("irig-e", 800, 100)):
            seconds = 1 if mode == "irig-b" else 10
            x = decode(self.make(mode, START + 3 * seconds, seconds, "--level", "4000"))
            self.assertEqual(len(x), 8000 * seconds)
            self.assertAlmostEqual(crossings(x) / seconds, carrier, delta=2, msg=mode)
            # Full level in G.711's 16-bit scale: the generator's 4000 times 4.
            self.assertAlmostEqual(max(x), 16000, delta=600)
            marks = self.marked_cycles(x, per_bit, 10)
            self.assertEqual(len(marks), 100)
            # Reference marker and position markers: 8 cycles; every other
            # bit 2 or 5. Seconds field of the frame: 03 or 30 in BCD.
            for p in [0] + list(range(9, 100, 10)):
                self.assertEqual(marks[p], 8, (mode, p, marks))
            self.assertTrue(all(m in (2, 5) for i, m in enumerate(marks)
                                if i != 0 and i % 10 != 9), marks)
            bits = [1 if m == 5 else 0 for m in marks]
            secs = sum(bits[1 + i] << i for i in range(4)) + 10 * sum(bits[6 + i] << i for i in range(3))
            self.assertEqual(secs, 3 * seconds % 60, mode)
            day = (sum(bits[30 + i] << i for i in range(4)) + 10 * sum(bits[35 + i] << i for i in range(4))
                   + 100 * sum(bits[40 + i] << i for i in range(2)))
            self.assertEqual(day, 281, mode)

    def test_chu_fsk_tones_carry_the_burst(self):
        x = decode(self.make("chu-fsk", START + 32, 1, "--level", "3000"))
        per_bit = 8000 / 300

        def mark(lo, hi):
            """Whether x[lo:hi] is nearer 2225 Hz (a one) than 2025 Hz."""
            def power(f):
                re = sum(x[n] * math.cos(2 * math.pi * f * n / 8000) for n in range(int(lo), int(hi)))
                im = sum(x[n] * math.sin(2 * math.pi * f * n / 8000) for n in range(int(lo), int(hi)))
                return re * re + im * im
            return power(2225) > power(2025)
        # Ten characters from the start of the second: start bit, 8 data
        # bits (least significant first), 2 stop bits; then the idle mark.
        chars = []
        for j in range(10):
            t0 = j * 11 * per_bit
            self.assertFalse(mark(t0, t0 + per_bit), j)
            c = 0
            for i in range(8):
                lo = t0 + (i + 1) * per_bit
                if mark(lo, lo + per_bit):
                    c |= 1 << i
            self.assertTrue(mark(t0 + 9 * per_bit, t0 + 11 * per_bit), j)
            chars.append(c)
        self.assertEqual(chars, [0x26, 0x18, 0x21, 0x00, 0x23] * 2)
        self.assertTrue(mark(4000, 4400))
        # Silence outside the bursts.
        y = decode(self.make("chu-fsk", START + 10, 1))
        self.assertLess(max(abs(v) for v in y), 20)

    def test_chu_modem_paces_the_characters(self):
        r, w = os.pipe()
        # Half a minute from now on the signal's clock: its second 31 is 1.5 s away.
        now = time.time()
        shift = math.floor(now / 60) * 60 + 60 + 29.5 - now
        p = subprocess.Popen([generator(), "--mode", "chu-modem", "--fd", str(w), "--realtime",
                              "--shift", "%.6f" % shift, "--seconds", "4"], pass_fds=[w])
        os.close(w)
        got = []
        try:
            while True:
                b = os.read(r, 1)
                if not b:
                    break
                got.append((time.time() + shift, b[0]))
        finally:
            p.wait(timeout=10)
            os.close(r)
        self.assertGreaterEqual(len(got), 20, got)
        b = [c for _, c in got[:10]]
        self.assertEqual([x ^ 0xff for x in b[5:]], b[:5])  # B: second half inverted
        self.assertEqual([c for _, c in got[10:15]], [c for _, c in got[15:20]])  # A: repeated
        self.assertEqual(got[10][1] & 0x0f, 6)
        self.assertEqual(got[14][1], 0x23)  # second 32
        for i, (t, _) in enumerate(got):
            sec = 31 + i // 10
            due = math.floor(t / 60) * 60 + sec + (i % 10 + 1) * 11 / 300
            self.assertAlmostEqual(t, due, delta=0.02, msg=got)


if __name__ == "__main__":
    systest.main(verbosity=2)
