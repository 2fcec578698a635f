"""tempusd decodes WWV/WWVH audio (clock type 36) from the /dev/audio FIFO
of a device namespace, fed by the generator (tests/support/wwv_gen).

Default run: the audio goes in far faster than real time (the decoder
counts samples, not seconds) with the clock discipline off; the clock
reaches minute and second sync, sets itself, gives samples, and writes one
last-code clockstats line per audio minute with the broadcast's time,
daylight-time letter and DUT1. Offsets are not checked: the audio's time
runs ahead of the host's here.

With a radio: mode 0x85 and a pty as /dev/icom; the start's 15-MHz frame,
the "icom: autotune enabled" notice and one scanning frame per silent
minute (20, 2.5, 5, 10 MHz) are checked byte for byte.

Real-time run (only with TEMPUS_WWV_REALTIME=1, about 30 minutes): the
audio at its own pace from the true time; the samples' offsets are minus
the simulated clock's error within a few ms, and the last code shows the
leap warning, the daylight-time letter and DUT1."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import devns
import simclock
import systest
import tempus_runner

ADDR = "127.127.36.0"
RATE = 8000
FAST_MINUTES = 32     # audio minutes of the accelerated run
SPEEDUP = 80          # audio seconds per true second
CLOCK_ERROR = 0.15    # the simulated clock is this far ahead, s
REALTIME = os.environ.get("TEMPUS_WWV_REALTIME") == "1"
REALTIME_MINUTES = int(os.environ.get("TEMPUS_WWV_REALTIME_MINUTES", "30"))
LASTCODE = re.compile(r"^([ ?])([0-9A-F]) (\d{4}) (\d{3}) (\d\d):(\d\d):00 ([L ])([SIOD]) ([+-]\d) ")


read = tempus_runner.read_log


def frame(radio, hz):
    """The CI-V set-frequency frame, from its layout."""
    out = bytes([0xFF, 0xFE, 0xFE, radio, 0xE0, 0x05])
    for _ in range(4 if radio == 4 else 5):
        pair = hz % 100
        hz //= 100
        out += bytes([(pair // 10) << 4 | pair % 10])
    return out + b"\xfd"


class Feeder:
    """Writes audio into the FIFO at speedup times real time from a thread
    (the open waits for the daemon to hold the FIFO); stops by itself at
    the end."""

    def __init__(self, path, source, speedup, block):
        self.path = path
        self.source = source  # a file object of mu-law bytes
        self.speedup = speedup
        self.block = block
        self.stop = threading.Event()
        self.written = 0
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            fd = os.open(self.path, os.O_WRONLY)
        except OSError as e:
            self.error = e
            return
        try:
            block = self.block
            start = time.monotonic()
            while not self.stop.is_set():
                data = self.source.read(block)
                if not data:
                    break
                due = start + (self.written + len(data)) / RATE / self.speedup
                wait = due - time.monotonic()
                if wait > 0 and self.stop.wait(wait):
                    break
                os.write(fd, data)
                self.written += len(data)
        except OSError as e:
            self.error = e
        finally:
            os.close(fd)

    def join(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)


class Daemon:
    """One tempusd with a type-36 clock in a device namespace of its own."""

    def __init__(self, mode=0, fudge="flag4 1", radio=False, clock_error=0.0):
        self.dir = tempfile.mkdtemp(prefix="refclock-wwv-")
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "tempusd.log")
        self.conf = os.path.join(self.dir, "ntp.conf")
        with open(self.conf, "w") as f:
            f.write(f"logconfig =allclock\nstatsdir {self.dir}/\n"
                    "statistics clockstats peerstats\n"
                    "filegen clockstats file clockstats type none enable\n"
                    "filegen peerstats file peerstats type none enable\n"
                    "disable ntp\n"
                    f"server {ADDR} mode {mode} minpoll 4 maxpoll 4\n"
                    f"fudge {ADDR} {fudge}\n")
        self.dns = devns.DeviceNamespace()
        self.clock = None
        self.runner = None
        self.proc = None
        self.feeder = None
        self.master = None
        try:
            os.mkfifo(self.dns.path("/dev/audio"), 0o600)
            open(self.dns.path("/dev/audioctl"), "w").close()
            if radio:
                self.master, slave = self.dns.open_pty()
                os.set_blocking(self.master, False)
                self.dns.symlink("icom", slave)
            self.clock = simclock.SimClock.create(offset=clock_error)
            self.runner = tempus_runner.Runner(clock=self.clock, devns=self.dns)
            self.proc = self.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", self.conf, "-l", self.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def feed(self, source, speedup, block=3200):
        # The driver stamps each read with its arrival as the time of its
        # last sample: at the true pace only blocks smaller than a read
        # keep that true, so the real-time feed writes 320 bytes every
        # 40 ms, each once its last sample's time has passed.
        self.feeder = Feeder(self.dns.path("/dev/audio"), source, speedup, block)
        return self.feeder

    def radio_bytes(self):
        out = b""
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                return out
            except OSError:
                return out
            if not chunk:
                return out
            out += chunk

    def clock_lines(self):
        out = []
        for line in read(os.path.join(self.dir, "clockstats")).splitlines():
            # One blank between the fields: a last code begins with one.
            f = line.split(" ", 3)
            if len(f) == 4 and f[2] == ADDR:
                out.append(f[3])
        return out

    def last_codes(self):
        return [l for l in self.clock_lines() if LASTCODE.match(l)]

    def offsets(self):
        out = []
        for line in read(os.path.join(self.dir, "peerstats")).splitlines():
            f = line.split()
            # A poll without a new sample is a line with offset 0.
            if len(f) >= 8 and f[2] == ADDR and float(f[4]) != 0.0:
                out.append(float(f[4]))
        return out

    def close(self):
        if self.feeder is not None:
            self.feeder.close()
        if self.proc is not None:
            self.proc.stop()
        if self.runner is not None:
            self.runner.close()
        if self.clock is not None:
            self.clock.close()
        self.dns.close()
        shutil.rmtree(self.dir, True)


def generate(path, minutes, start, *args):
    """Writes minutes of audio beginning at start (a time.time() value)."""
    t = time.gmtime(start)
    sec = start - int(start) + t.tm_sec
    with open(path, "wb") as f:
        subprocess.run([tempus_runner.program("wwv_gen"), "--seconds", str(minutes * 60),
                        "--start", "%d-%d-%d:%d:%.3f" % (t.tm_year, t.tm_yday, t.tm_hour,
                                                         t.tm_min, sec)] + list(args),
                       stdout=f, check=True, timeout=120)


class WwvAcceleratedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="wwv-audio-")
        cls.audio = os.path.join(cls.tmp, "fast.ul")
        # The audio's time starts now (the decoded time may not be more
        # than a few hours from the daemon's); level 0.5 leaves room for
        # the gain loop to double it.
        cls.start = time.time()
        generate(cls.audio, FAST_MINUTES, cls.start, "--noise", "100", "--dst", "3",
                 "--dut1", "3", "--level", "0.5")
        # The last code: the minute boundary at the end of the audio.
        cls.last_minute = time.gmtime(int(cls.start + FAST_MINUTES * 60) // 60 * 60)
        cls.d = Daemon()
        try:
            with open(cls.audio, "rb") as src:
                feeder = cls.d.feed(src, SPEEDUP)
                feeder.join(FAST_MINUTES * 60 / SPEEDUP + 60)
                # What the FIFO still holds is decoded once read: the last
                # minute's code comes shortly after the last write.
                want = time.strftime(" %H:%M:00 ", cls.last_minute)
                devns.wait_for(lambda: any(want in c for c in cls.d.last_codes()), 20)
            cls.lines = cls.d.clock_lines()
            cls.codes = cls.d.last_codes()
            cls.offsets = cls.d.offsets()
            cls.logtext = read(cls.d.log)
            cls.written = feeder.written
            cls.feed_error = feeder.error
        finally:
            cls.d.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_all_audio_was_taken(self):
        self.assertIsNone(self.feed_error)
        self.assertEqual(self.written, FAST_MINUTES * 60 * RATE)

    def test_minute_and_second_sync(self):
        status = [int(l.split()[1], 16) for l in self.lines if l.startswith("wwv5 ")]
        self.assertTrue(status, self.lines[:20])
        self.assertTrue(any(s & 0x3 == 0x3 for s in status), [hex(s) for s in status])

    def test_clock_is_set_with_samples(self):
        self.assertTrue(self.codes, self.lines[-20:])
        self.assertTrue([c for c in self.codes if c.startswith(" 0 ")], self.codes)
        self.assertGreaterEqual(len(self.offsets), 2, self.codes)

    def test_one_last_code_per_audio_minute(self):
        # From minute sync to the end: one line each minute, the minutes in
        # sequence once the clock is set.
        self.assertGreaterEqual(len(self.codes), FAST_MINUTES - 8, self.codes)
        self.assertLessEqual(len(self.codes), FAST_MINUTES)
        stamps = []
        for c in self.codes:
            m = LASTCODE.match(c)
            if m.group(1) == " ":
                stamps.append(int(m.group(4)) * 1440 + int(m.group(5)) * 60 + int(m.group(6)))
        self.assertTrue(stamps)
        self.assertEqual(stamps, list(range(stamps[0], stamps[0] + len(stamps))), self.codes)
        # The last code: the minute that began as the audio ended.
        m = LASTCODE.match(self.codes[-1])
        t = self.last_minute
        self.assertEqual(m.groups()[:9], (" ", "0", "%4d" % t.tm_year, "%03d" % t.tm_yday,
                                          "%02d" % t.tm_hour, "%02d" % t.tm_min, " ", "D", "+3"),
                         self.codes[-1])
        self.assertIn(" WV2 ", self.codes[-1])


class WwvRadioTest(unittest.TestCase):
    def test_tuning_and_scanning_frames(self):
        d = Daemon(mode=0x85, fudge="flag4 0", radio=True)
        try:
            self.assertTrue(devns.wait_for(lambda: "icom: autotune enabled" in read(d.log), 10),
                            read(d.log))
            start = d.radio_bytes()
            self.assertEqual(start, frame(0x05, 15000000) * 2)
            silence = os.path.join(d.dir, "silence.ul")
            with open(silence, "wb") as f:
                f.write(b"\xff" * (4 * 60 * RATE))
            with open(silence, "rb") as src:
                feeder = d.feed(src, 400)
                self.assertTrue(feeder.join(60))
            want = b"".join(frame(0x05, hz) for hz in (20000000, 2500000, 5000000, 10000000))
            got = [b""]

            def collect():
                got[0] += d.radio_bytes()
                return len(got[0]) >= len(want)
            devns.wait_for(collect, 60)  # a loaded host decodes the last minutes late
            time.sleep(0.5)
            got[0] += d.radio_bytes()
            self.assertEqual(got[0], want)
        finally:
            d.close()


@unittest.skipUnless(REALTIME, "the real-time run is asked for with TEMPUS_WWV_REALTIME=1")
class WwvRealTimeTest(unittest.TestCase):
    def test_offsets_and_bits_in_real_time(self):
        tmp = tempfile.mkdtemp(prefix="wwv-rt-")
        try:
            audio = os.path.join(tmp, "rt.ul")
            start = time.time() + 5
            generate(audio, REALTIME_MINUTES, start, "--noise", "100", "--dst", "1",
                     "--dut1", "-3", "--leap", "--level", "0.5")
            d = Daemon(clock_error=CLOCK_ERROR)
            try:
                time.sleep(max(0.0, start - time.time()))
                with open(audio, "rb") as src:
                    feeder = d.feed(src, 1, block=320)
                    feeder.join(REALTIME_MINUTES * 60 + 60)
                time.sleep(1.0)
                codes = d.last_codes()
                offsets = d.offsets()
            finally:
                d.close()
            self.assertTrue([c for c in codes if c.startswith(" 0 ")], codes)
            self.assertGreaterEqual(len(offsets), 2, codes)
            for off in offsets:
                self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.008, msg=offsets)
            m = LASTCODE.match(codes[-1])
            self.assertEqual(m.group(7, 8, 9), ("L", "I", "-3"), codes[-1])
        finally:
            shutil.rmtree(tmp, True)


if __name__ == "__main__":
    systest.main()
