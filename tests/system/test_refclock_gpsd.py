"""tempusd takes its time from the tests' own gpsd through shared-memory
unit 0. gpsd runs through the runner on the same simulated clock as the
daemon (so its receive stamps are the daemon's clock), in the foreground
with -n and a control socket of its own, inside the device namespace, and
reads a pty that a feeder fills with synthesised NMEA (a valid fix and
checksums, true UTC, one set per second). The daemon's samples from unit 0
(fudge flag4 counters) must show minus the simulated clock's error; the
daemon does not discipline the clock here, so that error stays put.

gpsd is Debian's package with the libraries it needs beyond a base system,
fetched with `apt-get download` and unpacked into the build tree (never
installed, so no gpsd service is left on the machine); without access to
the archive the test skips."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import debpkg
import devns
import ptyharness
import simclock
import systest
import tempus_runner

# gpsd and the libraries it links that a base Debian 12 lacks (libudev1,
# libsystemd0 and the C library are there).
GPSD_PACKAGES = ("gpsd", "libbluetooth3", "libdbus-1-3", "libusb-1.0-0")
CLOCK_ERROR = 0.2  # the simulated clock runs this far ahead, s
RUN = 45


def nmea(body):
    cs = 0
    for c in body.encode():
        cs ^= c
    return f"${body}*{cs:02X}\r\n".encode()


def sentences(sec):
    t = time.gmtime(sec)
    hms = time.strftime("%H%M%S", t) + ".00"
    dmy = time.strftime("%d%m%y", t)
    return (nmea(f"GPRMC,{hms},A,4807.038,N,01131.000,E,000.0,000.0,{dmy},,,A")
            + nmea(f"GPGGA,{hms},4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")
            + nmea(f"GPZDA,{hms},{t.tm_mday:02d},{t.tm_mon:02d},{t.tm_year},00,00"))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class RefclockGpsdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            root = debpkg.unpacked("gpsd", GPSD_PACKAGES)
        except debpkg.FetchError as e:
            raise unittest.SkipTest(f"gpsd could not be fetched from the archive: {e}")
        gpsd = os.path.join(root, "usr", "sbin", "gpsd")
        gpsd_env = {"LD_LIBRARY_PATH": debpkg.library_path(root)}
        missing = debpkg.missing_libraries(gpsd, gpsd_env)
        if missing:
            raise RuntimeError(f"the unpacked gpsd lacks {', '.join(missing)}: "
                               "add their packages to GPSD_PACKAGES")
        cls.dir = tempfile.mkdtemp(prefix="refclock-gpsd-")
        os.chmod(cls.dir, 0o755)
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        with open(cls.conf, "w") as f:
            f.write(f"""logconfig =allclock
statsdir {cls.dir}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
server 127.127.28.0 minpoll 3 maxpoll 3
fudge 127.127.28.0 flag4 1 refid GPS
disable ntp
""")
        cls.dns = devns.DeviceNamespace()
        cls.clock = simclock.SimClock.create(offset=CLOCK_ERROR)
        cls.runner = tempus_runner.Runner(clock=cls.clock, devns=cls.dns)
        cls.pty = ptyharness.PtyHarness(cls.dns, "gps0")
        try:
            cls.daemon = cls.runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", cls.conf, "-l", cls.log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # gpsd exports no time from a pty (its own test feeds are ptys):
            # the device shim shows this one as a serial port.
            cls.gpsd_runner = tempus_runner.Runner(
                clock=cls.clock, netns=cls.runner.netns, devns=cls.dns,
                extra_preload=devns.devshim_path(),
                env={"DEVSHIM_SERIAL": cls.pty.device, **gpsd_env})
            cls.gpsd = cls.gpsd_runner.start(
                [gpsd, "-N", "-n", "-b", "-s", "9600", "-f", "8N1", "-S", "29470",
                 "-F", os.path.join(cls.dir, "gpsd.sock"), "-P", os.path.join(cls.dir, "gpsd.pid"),
                 cls.pty.device],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            cls.pty.feed_seconds(sentences, RUN)
            time.sleep(RUN)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("gpsd", "daemon"):
            p = getattr(cls, name, None)
            if p is not None:
                p.stop()
        cls.pty.close()
        if getattr(cls, "gpsd_runner", None) is not None:
            cls.gpsd_runner.close()
        cls.runner.close()
        cls.clock.close()
        cls.dns.close()
        shutil.rmtree(cls.dir, True)

    def test_samples_from_gpsd(self):
        rows = []
        for line in read(os.path.join(self.dir, "clockstats")).splitlines():
            f = line.split()
            if len(f) == 8 and f[2] == "127.127.28.0":
                rows.append([int(x) for x in f[3:]])
        self.assertTrue(rows, "no clockstats lines:\n" + read(self.log))
        good = sum(r[1] for r in rows)
        self.assertGreaterEqual(good, 10, rows)
        self.assertTrue(all(r[3] == 0 and r[4] == 0 for r in rows), rows)  # no bad, no clash

        offsets = []
        for line in read(os.path.join(self.dir, "peerstats")).splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == "127.127.28.0" and float(f[4]) != 0.0:
                offsets.append(float(f[4]))
        self.assertGreaterEqual(len(offsets), 2, read(os.path.join(self.dir, "peerstats")))
        for off in offsets:
            # Minus the clock's error, less the few ms the line takes to arrive.
            self.assertAlmostEqual(off, -CLOCK_ERROR, delta=0.1)


if __name__ == "__main__":
    systest.main(verbosity=2)
