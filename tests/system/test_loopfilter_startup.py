"""The clock discipline's start-up in the real daemon: the drift file's
frequency, the kernel probe and the frequency handed to the kernel, read
from the simulated clock's call log and from the daemon's log and debug
output. A kernel without the discipline call (returning ENOSYS or raising
SIGSYS) and a kernel that refuses writes (EPERM) leave the daemon on its
own loop, slewing the drift file's frequency itself once a second.

Every daemon runs through the test runner (own namespace, simulated clock,
no right to set the host's clock), without servers, for a few seconds, and
is ended by its pid."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
from simclock import FAULT_EPERM, FAULT_NO_KERNEL, FAULT_NO_KERNEL_SIGSYS, STA_NANO, STA_PLL
from tempus_runner import Runner, program
from waiting import wait_for

DATA = os.path.join(os.environ.get("TEMPUS_SOURCE_DIR",
                                   os.path.join(os.path.dirname(__file__), "..", "..")),
                    "tests", "data", "loopfilter")

# The kernel interface's mode bits.
MOD_OFFSET, MOD_FREQUENCY, MOD_MAXERROR, MOD_ESTERROR = 0x01, 0x02, 0x04, 0x08
MOD_STATUS, MOD_TIMECONST, MOD_MICRO, MOD_NANO = 0x10, 0x20, 0x1000, 0x2000
PROBE_MODES = MOD_OFFSET | MOD_MAXERROR | MOD_ESTERROR | MOD_STATUS | MOD_TIMECONST  # 0x3d

DRIFT_PPM = -3.210
# The drift file's frequency in the kernel's units of 2^-16 PPM, truncated
# toward zero (a floor would give -210371).
DRIFT_KERNEL = -210370
EPERM = 1

# An event line: no address, the system status word, the code, its name
# and the detail text.
EVENT = r"0\.0\.0\.0 [0-9a-f]{4} %02x %s%s"


def event(code, name, detail=""):
    return re.compile(EVENT % (code, re.escape(name), (" " + re.escape(detail)) if detail else ""))


RESTART = event(0x06, "restart")
KERN_ENABLED = event(0x0d, "kern", "kernel time sync enabled")
KERN_DISABLED = event(0x0d, "kern", "kernel time sync disabled")
ANY_KERN = event(0x0d, "kern", "")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def signals_caught(pid):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith("SigCgt:"):
            return int(line.split(":")[1], 16)
    return None


def catches(mask, sig):
    return bool(mask & (1 << (sig - 1)))


class Run:
    """What one daemon run left behind."""

    def __init__(self, status, calls, kernel, log, debug, caught):
        self.caught = caught        # the signals the daemon caught while it ran
        self.status = status
        self.calls = calls          # the daemon's own set, slew and discipline calls
        self.kernel = kernel        # (state, fields) of the simulated kernel afterwards
        self.log = log
        self.debug = debug

    def discipline_calls(self):
        return [c for c in self.calls if c.kind == "ntp_adjtime"]

    def slews(self):
        return [c for c in self.calls if c.kind == "adjtime"]

    def context(self):
        return "log:\n%s\ndebug output:\n%s\ncalls:\n%s" % (
            self.log, self.debug[-4000:], "\n".join(map(str, self.calls)))


class StartupCase(unittest.TestCase):
    tempusd = None

    @classmethod
    def setUpClass(cls):
        cls.tempusd = program("tempusd")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="loopfilter-startup-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def configure(self, extra="", drift=True):
        """The test's configuration: a drift file (a copy of the fixture) and no servers."""
        if drift:
            shutil.copy(os.path.join(DATA, "drift"), os.path.join(self.dir, "drift"))
        with open(os.path.join(DATA, "startup.conf")) as f:
            text = f.read().replace("@DIR@", self.dir).replace("@EXTRA@", extra)
        conf = os.path.join(self.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write(text)
        return conf

    def run_daemon(self, conf, faults=0, slews=0, before=None):
        """Runs the daemon in the foreground at debug level 2 until the
        discipline has started and, with slews, until it has slewed that
        many times; ends it by its pid and returns the Run."""
        clock = simclock.SimClock.create()
        self.addCleanup(clock.close)
        runner = Runner(clock=clock)
        self.addCleanup(runner.close)
        if before:
            before(runner)
        clock.set_faults(faults)
        first = clock.last_seq()
        log = os.path.join(self.dir, "daemon.log")
        out_path = os.path.join(self.dir, "debug.out")
        with open(out_path, "w") as out:
            p = runner.start([self.tempusd, "-n", "-c", conf, "-l", log, "-D", "2"],
                             stdout=out, stderr=subprocess.STDOUT)
        started = wait_for(lambda: "local_clock: mu 0 state" in read_text(out_path), 15, 0.05)
        mine = lambda: [c for c in clock.calls(first) if c.pid == p.pid]  # noqa: E731
        if started:
            if slews:
                wait_for(lambda: len([c for c in mine() if c.kind == "adjtime"]) >= slews, 10, 0.05)
            else:
                time.sleep(1.5)  # a second tick: the kernel loop in charge must not slew
        still_running = p.poll() is None
        caught = signals_caught(p.pid)
        p.send_signal(signal.SIGTERM)
        status = p.wait(15)
        run = Run(status, mine(), clock.query(), read_text(log), read_text(out_path), caught)
        self.assertTrue(started, "the discipline did not start\n" + run.context())
        self.assertTrue(still_running, run.context())
        self.assertEqual(status, 0, run.context())
        return run

    # -- common checks --
    def assert_startup_order(self, run, freq_state):
        """The drift file's frequency comes before the drift initialisation,
        which enters the state the frequency's presence decides."""
        lines = run.debug.splitlines()
        want = (["loop_config: item 10 freq %.6f" % DRIFT_PPM] if freq_state == 2 else []) + [
            "loop_config: item 1 freq 0.000000",
            "local_clock: mu 0 state %d poll 3 count 0" % freq_state]
        got = [ln for ln in lines if ln.startswith(("loop_config:", "local_clock: mu"))]
        self.assertEqual(got[:len(want)], want, run.context())

    def assert_own_loop(self, run, ppm=DRIFT_PPM):
        """The daemon slews the frequency itself: each second about ppm
        microseconds, the fractions carried over."""
        slews = run.slews()
        self.assertGreaterEqual(len(slews), 2, run.context())
        for c in slews:
            sec, usec = c.value
            self.assertEqual(sec, 0, c)
            self.assertLessEqual(abs(usec - ppm), 1.0, c)
        total = sum(c.value[1] for c in slews)
        self.assertLessEqual(abs(total - ppm * len(slews)), 1.0, run.context())

    def assert_probe(self, call):
        """The probe: everything but the frequency, the kernel's loop on,
        microsecond units asked for and nanoseconds not."""
        req = call.request
        self.assertEqual(req["modes"], PROBE_MODES | MOD_MICRO, call)
        self.assertFalse(req["modes"] & MOD_NANO, call)
        self.assertEqual((req["status"], req["maxerror"], req["esterror"], req["offset"]),
                         (STA_PLL, 16, 16, 0), call)
        # The poll exponent itself (the minimum poll at start-up), not less 4.
        self.assertEqual(req["constant"], 3, call)

    def event_lines(self, run):
        """The log, which holds the system event lines from the restart on."""
        self.assertRegex(run.log, RESTART, run.context())
        return run.log


def nano_units(runner):
    """Leaves the simulated kernel counting nanoseconds, as another program may."""
    res = runner.run([program("simclock_probe"), "ntpadj:0x2000", "kread"], timeout=30)
    if res.returncode != 0 or "rc" not in res.stdout:
        raise AssertionError("simclock_probe: " + res.stdout + res.stderr)
    if not runner.clock.query()[1]["status"] & STA_NANO:
        raise AssertionError("the simulated kernel does not count nanoseconds")


class KernelLoopTest(StartupCase):
    def test_probe_then_drift_frequency_in_kernel_units(self):
        run = self.run_daemon(self.configure(), before=lambda r: nano_units(r))
        calls = run.discipline_calls()
        self.assertEqual(len(calls), 2, run.context())
        probe, freq = calls
        self.assert_probe(probe)
        self.assertGreaterEqual(probe.result, 0, probe)
        # The kernel reports in the units asked for, whatever it counted in before.
        self.assertFalse(probe.answer["status"] & STA_NANO, probe)
        self.assertTrue(probe.answer["status"] & STA_PLL, probe)

        self.assertEqual(freq.request["modes"], MOD_FREQUENCY | MOD_MICRO, freq)
        self.assertEqual(freq.request["freq"], DRIFT_KERNEL, freq)
        self.assertGreaterEqual(freq.result, 0, freq)
        self.assertEqual(freq.answer["freq"], DRIFT_KERNEL, freq)
        state, k = run.kernel
        self.assertEqual(k["freq"], DRIFT_KERNEL)
        self.assertTrue(k["status"] & STA_PLL)
        self.assertFalse(k["status"] & STA_NANO)

        # The kernel carries the frequency: the daemon adds no slews of its own.
        self.assertEqual([c for c in run.slews() if c.value != (0, 0)], [], run.context())
        self.assert_startup_order(run, 2)
        self.assertFalse(catches(run.caught, signal.SIGSYS), hex(run.caught))

    def test_without_drift_file_the_kernel_frequency_is_zero(self):
        run = self.run_daemon(self.configure(drift=False))
        calls = run.discipline_calls()
        self.assertEqual(len(calls), 2, run.context())
        self.assert_probe(calls[0])
        self.assertEqual(calls[1].request["modes"], MOD_FREQUENCY | MOD_MICRO, calls[1])
        self.assertEqual(calls[1].request["freq"], 0, calls[1])
        self.assert_startup_order(run, 1)

    def test_event_lines(self):
        run = self.run_daemon(self.configure())
        log = self.event_lines(run)
        enabled = KERN_ENABLED.search(log)
        freq = event(0x02, "freq_set", "kernel %.3f PPM" % DRIFT_PPM).search(log)
        restart = RESTART.search(log)
        self.assertTrue(enabled and freq, log)
        self.assertLess(enabled.start(), freq.start(), log)
        self.assertLess(freq.start(), restart.start(), log)
        self.assertEqual(len(KERN_ENABLED.findall(log)), 1, log)
        # The end of the kernel loop is reported at exit.
        self.assertEqual(len(KERN_DISABLED.findall(log)), 1, log)


class DisabledKernelTest(StartupCase):
    """`disable kernel`: the kernel is still probed, but its frequency is
    set to zero and the daemon's own loop carries the drift."""

    def test_calls(self):
        run = self.run_daemon(self.configure("disable kernel"), slews=2)
        calls = run.discipline_calls()
        self.assertEqual(len(calls), 2, run.context())
        self.assert_probe(calls[0])
        self.assertEqual(calls[1].request["modes"], MOD_FREQUENCY | MOD_MICRO, calls[1])
        self.assertEqual(calls[1].request["freq"], 0, calls[1])
        self.assertEqual(run.kernel[1]["freq"], 0)
        self.assert_own_loop(run)
        self.assert_startup_order(run, 2)

    def test_event_lines(self):
        run = self.run_daemon(self.configure("disable kernel"), slews=1)
        log = self.event_lines(run)
        self.assertRegex(log, event(0x02, "freq_set", "tempusd %.3f PPM" % DRIFT_PPM))
        self.assertNotRegex(log, event(0x02, "freq_set", "kernel"))
        self.assertNotRegex(log, KERN_DISABLED)


class MissingKernelTest(StartupCase):
    """A kernel without the discipline call: no kernel loop, no message,
    the daemon slews by itself."""

    CASES = (("ENOSYS", FAULT_NO_KERNEL), ("SIGSYS", FAULT_NO_KERNEL_SIGSYS))

    def test_own_loop(self):
        for name, fault in self.CASES:
            with self.subTest(kernel=name):
                run = self.run_daemon(self.configure(), faults=fault, slews=2)
                # The shim records no call that the kernel lacks, and the
                # daemon makes no second attempt it could record.
                self.assertEqual(run.discipline_calls(), [], run.context())
                self.assert_own_loop(run)
                self.assertNotIn("ntp_adjtime", run.log)
                self.assertNotIn("SIGSYS", run.log)
                self.assert_startup_order(run, 2)
                # The trap was there only for the probe.
                self.assertIsNotNone(run.caught)
                self.assertFalse(catches(run.caught, signal.SIGSYS), hex(run.caught))
                self.assertTrue(catches(run.caught, signal.SIGTERM), hex(run.caught))

    def test_event_lines(self):
        run = self.run_daemon(self.configure(), faults=FAULT_NO_KERNEL_SIGSYS, slews=1)
        log = self.event_lines(run)
        self.assertNotRegex(log, ANY_KERN)
        self.assertRegex(log, event(0x02, "freq_set", "tempusd %.3f PPM" % DRIFT_PPM))


class RefusedKernelTest(StartupCase):
    """A kernel that refuses every write (EPERM): the failed probe is not
    taken for a kernel loop."""

    def test_failed_probe_is_no_kernel_loop(self):
        run = self.run_daemon(self.configure(), faults=FAULT_EPERM, slews=2)
        calls = run.discipline_calls()
        # The probe only: no frequency is handed to a kernel loop that never started.
        self.assertEqual(len(calls), 1, run.context())
        self.assert_probe(calls[0])
        self.assertEqual((calls[0].result, calls[0].errno), (-1, EPERM), calls[0])
        self.assertIn("start_kern_loop: ntp_adjtime() failed: Operation not permitted", run.log)
        # The daemon's own loop tries to slew the frequency (and is refused too).
        for c in run.slews():
            self.assertEqual(c.errno, EPERM, c)
        self.assert_own_loop(run)

    def test_event_lines(self):
        run = self.run_daemon(self.configure(), faults=FAULT_EPERM, slews=1)
        log = self.event_lines(run)
        self.assertNotRegex(log, KERN_ENABLED)
        self.assertNotRegex(log, KERN_DISABLED)
        self.assertRegex(log, event(0x02, "freq_set", "tempusd %.3f PPM" % DRIFT_PPM))


if __name__ == "__main__":
    systest.main(verbosity=2)
