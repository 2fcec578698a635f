"""tempusd decodes the CHU time code (clock type 7) in a device namespace.
The test generator (tempus_audiogen) sends the minute's bursts (B at
second 31, A at 32 to 39) on true time, shifted so that the daemon's first
minute comes at once: the simulated clock reads the same shift ahead, plus
its error.
  unit 0: the audio device: a FIFO /dev/audio fed with the FSK audio in
          blocks of 240 samples; it holds the one audio device;
  unit 1: refused the audio device (one audio clock per daemon), so it
          falls back to its modem, a pty /dev/chu1 fed the characters at
          300 bit/s; it has a radio on /dev/icom (mode 112: address 0x70,
          9600 bit/s), whose CI-V frames are checked byte for byte.
  a second daemon (its own namespace, no /dev/audio): unit 0 reads its
          modem /dev/chu0, which delivers each burst's ten characters in
          one read: every one of them is decoded, stamped 11/300 s apart.
All synchronise after the first good minute; their samples lie within a
few ms of minus the clock's error plus the fixed CHU delay less the
character time at which the stamp is taken. flag4 writes the burst lines."""

import math
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import devns
import ptyharness
import simclock
import systest
import tempus_runner

CLOCK_ERROR = 0.05
CHU_DELAY = (170 + 0.8 + 4.7 + 1.3) / 1000
CHAR = 11 / 300
ADDR = "127.127.7.%d"


def generator():
    return os.path.join(simclock.build_dir(), "tests", "support", "tempus_audiogen")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def lines_of(text, addr):
    return [l.split(None, 3)[3] for l in text.splitlines()
            if len(l.split(None, 3)) == 4 and l.split()[2] == addr]


def conf_text(d, lines):
    return (f"logconfig =allall\nstatsdir {d}/\n"
            "statistics clockstats peerstats\n"
            "filegen clockstats file clockstats type none enable\n"
            "filegen peerstats file peerstats type none enable\n"
            "disable ntp\n" + lines)


class ModemOnly:
    """A daemon whose CHU has no audio device, only its modem."""

    def __init__(self, shift, common):
        self.gen = self.daemon = self.runner = self.clock = self.pty = None
        self.dir = tempfile.mkdtemp(prefix="refclock-chu-modem-")
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "tempusd.log")
        conf = os.path.join(self.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write(conf_text(self.dir, f"server {ADDR % 0} minpoll 4 maxpoll 4\n"))
        self.dns = devns.DeviceNamespace()
        try:
            self.pty = ptyharness.PtyHarness(self.dns, "chu0")
            self.clock = simclock.SimClock.create(offset=shift + CLOCK_ERROR)
            self.runner = tempus_runner.Runner(clock=self.clock, devns=self.dns)
            self.daemon = self.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", conf, "-l", self.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.gen = subprocess.Popen(
                [generator(), "--mode", "chu-modem", "--together", "--fd", str(self.pty.master)]
                + common, pass_fds=[self.pty.master])
        except BaseException:
            self.close()
            raise

    def samples(self):
        text = read(os.path.join(self.dir, "peerstats"))
        return [float(l.split()[4]) for l in text.splitlines()
                if len(l.split()) >= 8 and l.split()[2] == ADDR % 0 and float(l.split()[4]) != 0]

    def close(self):
        if self.gen is not None:
            self.gen.terminate()
            self.gen.wait(timeout=10)
        if self.daemon is not None:
            self.daemon.stop()
        if self.pty is not None:
            self.pty.close()
        if self.runner is not None:
            self.runner.close()
        if self.clock is not None:
            self.clock.close()
        self.dns.close()
        shutil.rmtree(self.dir, True)


class RefclockChuTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.dir = tempfile.mkdtemp(prefix="refclock-chu-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"logconfig =allall\nstatsdir {cls.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n"
                    f"server {ADDR % 0} minpoll 4 maxpoll 4\n"
                    f"fudge {ADDR % 0} flag4 1\n"
                    f"server {ADDR % 1} mode 112 minpoll 4 maxpoll 4\n"
                    f"fudge {ADDR % 1} flag4 1\n")
        # Signal time = true time + shift, with second 26 of a minute a
        # moment from now.
        now = time.time()
        target = math.floor(now / 60) * 60 + 26
        while target - now < -25:
            target += 60
        cls.shift = target + 1.5 - now
        cls.dns = devns.DeviceNamespace()
        try:
            os.mkfifo(cls.dns.path("/dev/audio"), 0o600)
            devns.make_file(cls.dns, "audioctl")
            cls.modem = ptyharness.PtyHarness(cls.dns, "chu1")
            cls.radio = ptyharness.PtyHarness(cls.dns, "icom")
            cls.clock = simclock.SimClock.create(offset=cls.shift + CLOCK_ERROR)
            cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns)
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            common = ["--realtime", "--shift", "%.6f" % cls.shift, "--seconds", "75"]
            cls.procs.append(subprocess.Popen(
                [generator(), "--mode", "chu-fsk", "--level", "200",
                 "--out", cls.dns.path("/dev/audio")] + common))
            cls.procs.append(subprocess.Popen(
                [generator(), "--mode", "chu-modem", "--fd", str(cls.modem.master)] + common,
                pass_fds=[cls.modem.master]))
            cls.solo = ModemOnly(cls.shift, common)
            # The minute's end at signal second 60 and the poll after it.
            devns.wait_for(lambda: len(cls.samples(0)) >= 1 and len(cls.samples(1)) >= 1
                           and len(cls.solo.samples()) >= 1, timeout=75, step=1)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.stats = read(os.path.join(cls.dir, "clockstats"))
        cls.logtext = read(cls.log)

    @classmethod
    def samples(cls, unit):
        text = read(os.path.join(cls.dir, "peerstats"))
        return [float(l.split()[4]) for l in text.splitlines()
                if len(l.split()) >= 8 and l.split()[2] == ADDR % unit
                and float(l.split()[4]) != 0]

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "solo", None) is not None:
            cls.solo.close()
        for p in getattr(cls, "procs", []):
            p.terminate()
            p.wait(timeout=10)
        d = getattr(cls, "daemon", None)
        if d is not None:
            d.stop()
        for h in ("modem", "radio"):
            if getattr(cls, h, None) is not None:
                getattr(cls, h).close()
        if getattr(cls, "runner", None) is not None:
            cls.runner.close()
        if getattr(cls, "clock", None) is not None:
            cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def expected(self):
        # The shift is in both the signal and the clock: only the error stays.
        return -CLOCK_ERROR + CHU_DELAY - CHAR

    def check_unit(self, unit, delta):
        lines = lines_of(self.stats, ADDR % unit)
        a = [l for l in lines if l.startswith("chuA ")]
        b = [l for l in lines if l.startswith("chuB ")]
        self.assertGreaterEqual(len(a), 8, lines)
        self.assertGreaterEqual(len(b), 1, lines)
        # The minute's time code (the leading blank of the sync character
        # is gone with the field split): synchronised, quality 0, the day and time
        # of the signal's minute, all 59 stamps.
        codes = [l for l in lines if not l.startswith("chu")]
        self.assertTrue(codes, lines)
        t = time.gmtime(math.floor((time.time() + self.shift) / 60) * 60 - 60)
        want = time.strftime(" %Y %j %H:%M:39 ", t)
        good = [c for c in codes if c.startswith("0 ") and want in c and c.endswith(" 59")]
        self.assertTrue(good, (codes, want))
        offs = self.samples(unit)
        self.assertTrue(offs, read(os.path.join(self.dir, "peerstats")))
        for off in offs:
            self.assertAlmostEqual(off, self.expected(), delta=delta, msg=offs)

    def test_audio_clock_decodes_the_fsk_audio(self):
        self.check_unit(0, 0.01)

    def test_refused_audio_falls_back_to_the_modem(self):
        self.assertIn("audio: CHU_AUDIO(1) refused: the audio device already serves another clock",
                      self.logtext)
        self.check_unit(1, 0.005)

    def test_modem_without_audio_decodes_characters_read_together(self):
        log = read(self.solo.log)
        self.assertIn("audio_init: /dev/audio No such file or directory", log)
        offs = self.solo.samples()
        self.assertTrue(offs, log)
        # Every character of a burst's one read gave a stamp: a minute of
        # 59 of them, all saying the same minute.
        codes = lines_of(read(os.path.join(self.solo.dir, "clockstats")), ADDR % 0)
        self.assertTrue([c for c in codes if c.startswith("0 ") and c.endswith(" 59")], codes)
        for off in offs:
            self.assertAlmostEqual(off, self.expected(), delta=0.005, msg=offs)

    def test_radio_frames_byte_for_byte(self):
        self.assertIn("icom: autotune enabled", self.logtext)
        frames = self.radio.written()
        first = bytes([0xff, 0xfe, 0xfe, 0x70, 0xe0, 0x05, 0x00, 0x10, 0x33, 0x03, 0x00, 0xfd])
        self.assertEqual(frames[:12], first)
        # The heard channel keeps its place at the minute's end.
        self.assertEqual(len(frames) % 12, 0, frames.hex())
        self.assertGreaterEqual(len(frames), 24, frames.hex())
        self.assertEqual(frames[12:24], first, frames.hex())


if __name__ == "__main__":
    systest.main(verbosity=2)
