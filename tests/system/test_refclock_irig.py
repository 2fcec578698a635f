"""tempusd decodes IRIG time codes (clock type 6) from the audio device of a
device namespace: /dev/audio is a FIFO that the test generator
(tempus_audiogen) feeds in real time with 8000-Hz mu-law in blocks of 320
bytes, each once its last sample's time has passed; /dev/audioctl exists.
The generator's codec runs 20 ppm fast, as real ones do.
  - IRIG-B: the loop settles and samples come within about 20 s, within a
    few ms of minus the simulated clock's error; flag4 writes every frame;
  - IRIG-E (a second daemon, its own namespace): frames ten seconds apart
    (or a whole number of frames while the decoder still acquires), so the
    decoder has switched to its decimation for E;
  - no /dev/audio, then no /dev/audioctl: the start fails with the texts."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import devns
import simclock
import systest
import tempus_runner

CLOCK_ERROR = 0.03
ADDR = "127.127.6.0"


def generator():
    return os.path.join(simclock.build_dir(), "tests", "support", "tempus_audiogen")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Daemon:
    """One tempusd with one IRIG clock in a namespace of its own."""

    def __init__(self, audio=True, ctl=True, mode=None):
        self.dir = tempfile.mkdtemp(prefix="refclock-irig-")
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "tempusd.log")
        conf = os.path.join(self.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write(f"logconfig =allall\nstatsdir {self.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n"
                    f"server {ADDR} minpoll 4 maxpoll 4\n"
                    f"fudge {ADDR} flag4 1\n")
        self.gen = self.daemon = self.runner = self.clock = None
        self.dns = devns.DeviceNamespace()
        try:
            if audio:
                os.mkfifo(self.dns.path("/dev/audio"), 0o600)
            if ctl:
                devns.make_file(self.dns, "audioctl")
            if mode is not None:
                self.gen = subprocess.Popen(
                    [generator(), "--mode", mode, "--realtime", "--ppm", "20", "--level", "2200",
                     "--noise", "30", "--seconds", "80", "--out", self.dns.path("/dev/audio")])
            self.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
            self.runner = tempus_runner.Runner(clock=self.clock, devns=self.dns)
            self.daemon = self.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", conf, "-l", self.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def samples(self):
        text = read(os.path.join(self.dir, "peerstats"))
        return [float(l.split()[4]) for l in text.splitlines()
                if len(l.split()) >= 8 and l.split()[2] == ADDR and float(l.split()[4]) != 0]

    def frames(self):
        """(daemon's second of day, time code) of each frame line."""
        out = []
        for l in read(os.path.join(self.dir, "clockstats")).splitlines():
            f = l.split(None, 3)
            if len(f) == 4 and f[2] == ADDR:
                out.append((float(f[1]), f[3]))
        return out

    def logtext(self):
        return read(self.log)

    def close(self):
        if self.gen is not None:
            self.gen.terminate()
            self.gen.wait(timeout=10)
        if self.daemon is not None:
            self.daemon.stop()
        if self.runner is not None:
            self.runner.close()
        if self.clock is not None:
            self.clock.close()
        self.dns.close()
        shutil.rmtree(self.dir, True)


def carried_seconds(code):
    """The second of the day a frame's time code carries ("00 yy ddd hh:mm:ss ...")."""
    fields = code.split()
    try:
        h, m, sec = (int(x) for x in fields[3].split(":"))
    except (IndexError, ValueError):
        return float("nan")
    return 3600 * h + 60 * m + sec


class RefclockIrigTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = cls.e = None
        try:
            cls.b = Daemon(mode="irig-b")
            cls.e = Daemon(mode="irig-e")
            cls.started = time.monotonic()
            devns.wait_for(lambda: len(cls.b.samples()) >= 2, timeout=50, step=1)
            cls.b_took = time.monotonic() - cls.started
            devns.wait_for(lambda: len(cls.e.frames()) >= 4, timeout=40, step=1)
            cls.b_samples, cls.b_frames, cls.e_frames = cls.b.samples(), cls.b.frames(), cls.e.frames()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for d in (cls.b, cls.e):
            if d is not None:
                d.close()

    def test_irig_b_samples_near_the_true_error(self):
        self.assertGreaterEqual(len(self.b_samples), 2, self.b.logtext())
        self.assertLess(self.b_took, 40)
        for off in self.b_samples:
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.004, msg=self.b_samples)

    def test_irig_b_frames(self):
        clean = [c for _, c in self.b_frames if c.startswith("00 ") and c.split()[7] == "10"]
        self.assertGreaterEqual(len(clean), 5, self.b_frames)
        # A clean frame carries the true time of its reference marker. The
        # code has no parity: a bit lost to a phase step now and then goes
        # unseen by the frame checks (its sample then falls outside the
        # framework's window), so most, not all, frames must match.
        right = 0
        for c in clean:
            fields = c.split()
            stamp = float(fields[-1]) - 2208988800 - CLOCK_ERROR
            t = time.gmtime(round(stamp))
            right += " ".join(fields[1:4]) == time.strftime("%y %j %H:%M:%S", t)
        self.assertGreaterEqual(right, 0.8 * len(clean), clean)

    def test_irig_e_frames_every_ten_seconds(self):
        # The first line comes from the empty frame of the start.
        frames = self.e_frames[1:]
        self.assertGreaterEqual(len(frames), 2, self.e_frames)
        # While the loops still acquire the signal a frame may go unseen
        # (no reference marker found): a gap is a whole number of frames,
        # never the second of an IRIG-B frame. The daemon stamps a line when
        # the audio reaches it; a generator held up on a loaded host delivers
        # late and then catches up, so where the arrival gap strays, the
        # times the two frames carry must still be whole frames apart.
        for a, b in zip(frames, frames[1:]):
            g = b[0] - a[0]
            frames_apart = round(g / 10)
            self.assertGreaterEqual(frames_apart, 1, self.e_frames)
            if abs(g - 10 * frames_apart) <= 0.5:
                continue
            carried = carried_seconds(b[1]) - carried_seconds(a[1])
            self.assertGreaterEqual(carried, 10, self.e_frames)
            self.assertEqual(carried % 10, 0, self.e_frames)
            self.assertAlmostEqual(g, carried, delta=3, msg=self.e_frames)
        self.assertIn(1, [round((b[0] - a[0]) / 10) for a, b in zip(frames, frames[1:])],
                      self.e_frames)

    def test_missing_devices_give_the_texts(self):
        for audio, text in ((False, "audio_init: /dev/audio No such file or directory"),
                            (True, "audio_init: invalid control device </dev/audioctl>")):
            d = Daemon(audio=audio, ctl=False)
            try:
                self.assertTrue(devns.wait_for(lambda: text in d.logtext(), timeout=10),
                                d.logtext())
                self.assertNotIn("mobilize", d.logtext())
            finally:
                d.close()


if __name__ == "__main__":
    systest.main(verbosity=2)
