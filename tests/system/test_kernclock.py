"""kernclock and kerntune end to end, run by the test runner on the
simulated clock: kernclock's report is checked against what the simulated
kernel answers (SimClock.query()) after simclock_probe set it up, its
settings against the call log, and its handling of a kernel that refuses
(EPERM) or lacks the calls (ENOSYS, SIGSYS); kerntune's output and status
for every option."""

import re
import signal
import unittest

import simclock
import systest
import tempus_runner
from simclock import SimClock
from tempus_runner import Runner

KERNCLOCK = tempus_runner.program("kernclock")
KERNTUNE = tempus_runner.program("kerntune")
PROBE = tempus_runner.program("simclock_probe")
ADJ_NANO = 0x2000
ADJ_STATUS = 0x10

USAGE_HEAD = "usage: {} [-MNT:cde:f:hm:o:rs:t:]\n\n-c\t\tdisplay the time taken to call ntp_gettime (us)\n"


class KernclockTest(unittest.TestCase):
    def setUp(self):
        self.clock = SimClock.create()
        self.runner = Runner(clock=self.clock)

    def tearDown(self):
        self.runner.close()
        self.clock.close()

    def kernclock(self, *args):
        return self.runner.run([KERNCLOCK, *args], timeout=30)

    def setup_kernel(self, modes, **fields):
        spec = ",".join(f"{k}={v}" for k, v in fields.items())
        res = self.runner.run([PROBE, f"ntpadj:{modes:#x}" + (f":{spec}" if spec else "")])
        self.assertIn("rc=0", res.stdout, res.stdout + res.stderr)

    def own_calls(self, since):
        return [c for c in self.clock.calls(since=since)]

    def report(self, out):
        """The numbers of the ntp_adjtime part of the report."""
        m = re.search(
            r"ntp_adjtime\(\) returns code (\d+) \((\w+)\)\n"
            r"  modes (\S+ \([^)]*\)),\n"
            r"  offset (-?[0-9.]+) us, frequency (-?[0-9.]+) ppm, interval (\d+) s,\n"
            r"  maximum error (\d+) us, estimated error (\d+) us,\n"
            r"  status (\S+ \([^)]*\)),\n"
            r"  time constant (\d+), precision ([0-9.]+) us, tolerance (\d+) ppm,\n$", out)
        self.assertIsNotNone(m, out)
        keys = ("code", "state", "modes", "offset", "freq", "interval", "maxerror", "esterror",
                "status", "constant", "precision", "tolerance")
        return dict(zip(keys, m.groups()))

    def test_reads_only_without_options(self):
        self.setup_kernel(0x1 | 0x4 | 0x8 | ADJ_STATUS | 0x20, status=1, offset=1500,
                          maxerror=2500, esterror=300, constant=3)
        seq = self.clock.last_seq()
        res = self.kernclock()
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr, "")
        rc, q = self.clock.query()
        r = self.report(res.stdout)
        self.assertEqual(int(r["code"]), rc)
        self.assertEqual(r["state"], ["OK", "INS", "DEL", "OOP", "WAIT", "ERROR"][rc])
        self.assertEqual(r["modes"], "0x0 ()")
        self.assertEqual(r["status"], f"{q['status']:#x} (PLL)")
        self.assertEqual(int(r["maxerror"]), q["maxerror"])
        self.assertEqual(int(r["esterror"]), q["esterror"])
        self.assertEqual(int(r["constant"]), q["constant"])
        self.assertEqual(float(r["precision"]), q["precision"])
        self.assertEqual(int(r["tolerance"]), q["tolerance"] // 65536)
        self.assertEqual(r["interval"], "1")
        self.assertAlmostEqual(float(r["offset"]), q["offset"], delta=20)  # the PLL moves on
        self.assertRegex(res.stdout, r"^ntp_gettime\(\) returns code \d \(\w+\)\n"
                                     r"  time [0-9a-f]{8}\.[0-9a-f]{8}  \w{3}, \w{3} [ \d]\d \d{4} "
                                     r"[ \d]\d:\d\d:\d\d\.\d{3}, \(\.\d{6}\),\n"
                                     r"  maximum error \d+ us, estimated error 300 us\n")
        calls = self.own_calls(seq)
        self.assertEqual([c.kind for c in calls], ["ntp_adjtime", "ntp_adjtime"])
        self.assertEqual([c.request["modes"] for c in calls], [0, 0], "only reads")

    def test_settings_reach_the_kernel_exactly(self):
        seq = self.clock.last_seq()
        res = self.kernclock("-o", "250", "-f", "12.5", "-m", "1000", "-e", "50", "-s", "1", "-t", "4")
        self.assertEqual(res.returncode, 0, res.stderr)
        calls = self.own_calls(seq)
        self.assertEqual(len(calls), 2)
        req = calls[1].request
        self.assertEqual(req["modes"], 0x3f)
        self.assertEqual((req["offset"], req["freq"], req["maxerror"], req["esterror"], req["status"],
                          req["constant"]), (250, int(12.5 * 65536), 1000, 50, 1, 4))
        r = self.report(res.stdout)
        self.assertEqual(r["modes"], "0x3f (OFFSET,FREQUENCY,MAXERROR,ESTERROR,STATUS,TIMECONST)")
        self.assertEqual(r["freq"], "12.500")
        self.assertEqual(r["status"], "0x1 (PLL)")
        rc, q = self.clock.query()
        self.assertEqual(q["freq"], int(12.5 * 65536))
        self.assertEqual(q["status"], simclock.STA_PLL)

        # One value at a time: only its mode bit.
        for opt, val, bit, field in (("-f", "-3.25", 0x02, "freq"), ("-m", "77", 0x04, "maxerror"),
                                     ("-t", "6", 0x20, "constant")):
            with self.subTest(opt=opt):
                seq = self.clock.last_seq()
                res = self.kernclock(opt, val)
                self.assertEqual(res.returncode, 0, res.stderr)
                req = self.own_calls(seq)[-1].request
                self.assertEqual(req["modes"], bit)
                want = int(float(val) * 65536) if field == "freq" else int(val)
                self.assertEqual(req[field], want)

    def test_nanosecond_kernel(self):
        self.setup_kernel(ADJ_NANO | ADJ_STATUS, status=1)
        seq = self.clock.last_seq()
        res = self.kernclock("-o", "250", "-c")
        self.assertEqual(res.returncode, 0, res.stderr)
        req = self.own_calls(seq)[-1].request
        self.assertEqual(req["modes"], 0x1, "the unit is not switched")
        self.assertEqual(req["offset"], 250000, "microseconds in the kernel's nanoseconds")
        r = self.report(res.stdout)
        self.assertEqual(r["status"], "0x2001 (PLL,NANO)")
        self.assertAlmostEqual(float(r["offset"]), 250.0, delta=1.0)
        # The time's sub-second field is shown in microseconds and agrees
        # with the stamp's milliseconds.
        m = re.search(r"  time \S+  .*:\d\d\.(\d{3}), \(\.(\d{6})\),", res.stdout)
        self.assertIsNotNone(m, res.stdout)
        self.assertLessEqual(abs(int(m.group(1)) - int(m.group(2)) // 1000), 1)
        m = re.search(r"^\[ us (\d{6}):((?: -?\d+){19}) \]$", res.stdout, re.M)
        self.assertIsNotNone(m, res.stdout)
        self.assertTrue(all(abs(int(d)) < 1000000 for d in m.group(2).split()))

    def test_raw_time_line(self):
        res = self.kernclock("-r")
        self.assertEqual(res.returncode, 0, res.stderr)
        m = re.search(r"  time ([0-9a-f]{8})\.([0-9a-f]{8}) .*\(\.(\d{6})\),\n.*"
                      r"  kernclock=([0-9a-f]+)\.([0-9a-f]+) unixtime=([0-9a-f]+)\.(\d{6}) (.+)\n", res.stdout)
        self.assertIsNotNone(m, res.stdout)
        self.assertEqual(int(m.group(1), 16), int(m.group(4), 16))
        self.assertEqual(int(m.group(2), 16), int(m.group(5), 16))
        self.assertEqual(int(m.group(4), 16) - 2208988800, int(m.group(6), 16))
        self.assertEqual(m.group(3), m.group(7))
        self.assertEqual(int(m.group(5), 16) & 0xfff, 0, "a microsecond grain")
        self.assertRegex(m.group(8), r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")

    def test_refusals_and_missing_kernel_calls(self):
        self.clock.set_faults(simclock.FAULT_EPERM)
        res = self.kernclock("-o", "5")
        self.assertEqual(res.returncode, 0)
        self.assertIn("ntp_gettime() returns code", res.stdout)
        self.assertNotIn("ntp_adjtime() returns", res.stdout)
        self.assertEqual(res.stderr,
                         "Must be root to set kernel values\nntp_adjtime() call fails: Operation not permitted\n")

        for fault in (simclock.FAULT_NO_KERNEL, simclock.FAULT_NO_KERNEL_SIGSYS):
            with self.subTest(fault=fault):
                self.clock.set_faults(fault)
                for args in ((), ("-c",), ("-o", "5")):
                    res = self.kernclock(*args)
                    self.assertEqual(res.returncode, 0, res.stderr)
                    self.assertEqual(res.stdout,
                                     "NTP user interface routines are not configured in this kernel.\n")
                    self.assertEqual(res.stderr, "")

    def test_usage_errors(self):
        for args in (("-h",), ("-s", "256"), ("-s", "-1"), ("-M",), ("-N",), ("-T", "1"), ("-d",),
                     ("-x",), ("extra",), ("-o", "abc"), ("-f", "1x"), ("-e",)):
            with self.subTest(args=args):
                seq = self.clock.last_seq()
                res = self.kernclock(*args)
                self.assertEqual(res.returncode, 2)
                self.assertEqual(res.stdout, "")
                self.assertIn(USAGE_HEAD.format(KERNCLOCK), res.stderr)
                self.assertTrue(res.stderr.endswith("-t timeconstant\tlog2 of PLL time constant (0 .. 64)\n"))
                self.assertEqual(self.own_calls(seq), [])


class KerntuneTest(unittest.TestCase):
    REPORT = ("PRESET tick = 10000 usec\nPRESET tickadj = 5 usec\n"
              "KERNEL hz = 100\ncalculated hz = 100.00 Hz\n")
    OPEN_FAILS = "{}: open (no kernel variable file): No such file or directory\n"

    @classmethod
    def setUpClass(cls):
        cls.clock = SimClock.create()
        cls.runner = Runner(clock=cls.clock)

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        cls.clock.close()

    def test_output_and_status_per_option(self):
        p = KERNTUNE
        usage = f"usage: {p} [-Adkpqs] [-a newadj] [-t newtick]\n"
        offsets = "tick offset = 0\ntickadj offset = 0\ndosynctodr offset = 0\nnoprintf offset = 0\n"
        cases = [
            ([], 0, self.REPORT, ""),
            (["-k"], 0, self.REPORT, ""),
            (["-q"], 0, "", ""),
            (["-d"], 0, offsets + self.REPORT, ""),
            (["-t", "10000"], 1, self.REPORT, "No tick kernel variable\n" + self.OPEN_FAILS.format(p)),
            (["-A"], 1, self.REPORT, "No tickadj kernel variable\n" + self.OPEN_FAILS.format(p)),
            (["-p"], 1, self.REPORT, "No noprintf kernel variable\n" + self.OPEN_FAILS.format(p)),
            (["-a", "5"], 1, self.REPORT, self.OPEN_FAILS.format(p)),
            (["-q", "-a", "5"], 1, "", self.OPEN_FAILS.format(p)),
            (["-s"], 1, "", f"No dosynctodr kernel variable\n{p}: can't find dosynctodr in namelist\n"),
            (["-a", "0"], 2, "", f"{p}: unlikely value for tickadj: 0\n" + usage),
            (["-t", "-5"], 2, "", f"{p}: unlikely value for tick: -5\n" + usage),
            (["-t", "x"], 2, "", f"{p}: unlikely value for tick: x\n" + usage),
            (["-z"], 2, "", f"{p}: unknown option -z\n" + usage),
            (["-a"], 2, "", f"{p}: option requires argument -a\n" + usage),
            (["extra"], 2, "", usage),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                res = self.runner.run([KERNTUNE, *args], timeout=30)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertEqual(res.stdout, out)
                self.assertEqual(res.stderr, err)
        self.assertEqual(self.clock.calls(), [], "kerntune touches no clock")


if __name__ == "__main__":
    systest.main()
