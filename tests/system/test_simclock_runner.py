"""The runner and the simulated clock, end to end: a real program steps,
slews and disciplines the clock through the C library, inside a test
namespace, and the shim's log shows exactly those calls and values."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet
from simclock import SimClock
from tempus_runner import Runner, SimClockNotActive

PROBE = tempus_runner.program("simclock_probe")


def parse(stdout):
    """The probe's lines as {op: [dict of its key=value fields]}."""
    out = {}
    for line in stdout.splitlines():
        words = line.split()
        fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        fields["arg"] = words[1] if len(words) > 1 else ""
        out.setdefault(words[0], []).append(fields)
    return out


def ns_of(text):
    sec, _, frac = text.partition(".")
    return int(sec) * 10**9 + int(frac.ljust(9, "0")[:9])


class StepAndSlew(unittest.TestCase):
    def setUp(self):
        self.clock = SimClock.create(offset=0.0)
        self.runner = Runner(clock=self.clock)

    def tearDown(self):
        self.runner.close()
        self.clock.close()

    def test_calls_reach_the_model_and_the_log_shows_them_exactly(self):
        res = self.runner.run([PROBE, "step:2.5", "slew:0.0015", "slewleft", "settimeofday:-1",
                               "ntpadj:0x3d:offset=1000,status=1,constant=2,maxerror=16,esterror=16",
                               "adjtimex:2:freq=65536", "clockadj:0", "gettime"])
        self.assertEqual(res.returncode, 0, res.stderr)
        out = parse(res.stdout)
        pid = int(out["probe"][0]["pid"])
        self.assertEqual(out["probe"][0]["shim"], "1")
        for op in ("step", "slew", "slewleft", "settimeofday"):
            self.assertEqual(out[op][0]["rc"], "0", op)
        self.assertEqual(out["ntpadj"][0]["rc"], "0")        # PLL on, synchronised: TIME_OK
        self.assertEqual(out["adjtimex"][0]["freq"], "65536")
        self.assertEqual(out["clockadj"][0]["status"], "1")

        calls = [c for c in self.clock.calls() if c.pid == pid]
        self.assertEqual([c.kind for c in calls],
                         ["clock_settime", "adjtime", "adjtime", "settimeofday",
                          "ntp_adjtime", "adjtimex", "clock_adjtime"])
        step, slew, left, tod, ntp, adjx, cadj = calls
        self.assertEqual(step.value[0] * 10**9 + step.value[1], ns_of(out["step"][0]["set"]))
        self.assertEqual(step.clockid, 0)
        self.assertEqual(slew.value, (0, 1500))
        self.assertEqual(slew.old, (0, 0))
        self.assertIsNone(left.value)
        self.assertIn(left.old, ((0, 1500), (0, 1000)))
        sec, usec = out["settimeofday"][0]["set"].split(".")
        self.assertEqual(tod.value, (int(sec), int(usec)))
        self.assertEqual(ntp.request["modes"], 0x3d)
        self.assertEqual(ntp.request["offset"], 1000)
        self.assertEqual(ntp.request["status"], 1)
        self.assertEqual(ntp.answer["status"], 1)
        self.assertEqual(ntp.result, 0)
        self.assertEqual(adjx.request["freq"], 65536)
        self.assertEqual(cadj.request["modes"], 0)
        # Simulated time moved by +2.5 s and then -1 s; the slew was dropped
        # by the setting, the PLL has 1 ms to apply slowly.
        self.assertLess(abs(self.clock.true_offset() - 1.5), 0.005)
        rc, q = self.clock.query()
        self.assertEqual(q["freq"], 65536)
        self.assertEqual(q["status"], simclock.STA_PLL)

    def test_slew_runs_at_500_microseconds_per_second(self):
        t0 = time.monotonic()
        res = self.runner.run([PROBE, "slew:0.0012", "sleep:2.3", "slewleft"])
        out = parse(res.stdout)
        left = out["slewleft"][0]["old"]
        self.assertIn(left, ("0.000200", "0.000000"), res.stdout)
        # The last chunk is taken at the third second tick after the call
        # and has run in full by the fourth.
        time.sleep(max(0.0, t0 + 4.3 - time.monotonic()))
        self.assertAlmostEqual(self.clock.true_offset(), 0.0012, delta=2e-6)

    def test_parameters_set_by_the_test_show_in_the_program(self):
        self.clock.set_offset(-3.0)
        self.clock.set_quantum(1000000)
        res = self.runner.run([PROBE, "read", "read"])
        out = parse(res.stdout)
        seen = ns_of(out["read"][0]["arg"])
        self.assertEqual(seen % 1000000, 0)
        self.assertLess(abs((seen - time.time_ns()) * 1e-9 + 3.0), 0.5)
        self.clock.set_faults(simclock.FAULT_EPERM)
        res = self.runner.run([PROBE, "step:1", "slew:0.001", "kread"])
        out = parse(res.stdout)
        self.assertEqual(out["step"][0]["errno"], "EPERM")
        self.assertEqual(out["slew"][0]["errno"], "EPERM")
        self.assertEqual(out["kread"][0]["rc"], "5")
        self.clock.set_faults(simclock.FAULT_NO_KERNEL)
        out = parse(self.runner.run([PROBE, "kread", "slew:0"]).stdout)
        self.assertEqual(out["kread"][0]["errno"], "ENOSYS")
        self.assertEqual(out["slew"][0]["rc"], "0")
        self.clock.set_faults(simclock.FAULT_NO_KERNEL_SIGSYS)
        res = self.runner.run([PROBE, "kread"])
        self.assertEqual(res.returncode, -signal.SIGSYS)

    def test_runs_as_another_user(self):
        import pwd
        res = self.runner.run([PROBE, "step:1"], user="nobody")
        out = parse(res.stdout)
        self.assertEqual(int(out["probe"][0]["uid"]), pwd.getpwnam("nobody").pw_uid)
        self.assertEqual(out["probe"][0]["shim"], "1")
        self.assertEqual(out["step"][0]["rc"], "0")
        self.assertEqual([c.kind for c in self.clock.calls()], ["clock_settime"])

    def test_parent_and_forked_child_share_one_clock(self):
        res = self.runner.run([PROBE, "read", "fork-step:5"])
        out = parse(res.stdout)
        parent = int(out["probe"][0]["pid"])
        self.assertEqual(out["fork-step"][0]["child"], "0")
        before, after = ns_of(out["read"][0]["arg"]), ns_of(out["fork-step"][0]["parent-read"])
        self.assertGreater(after - before, 4.9e9)
        steps = [c for c in self.clock.calls() if c.kind == "clock_settime"]
        self.assertEqual(len(steps), 1)
        self.assertNotEqual(steps[0].pid, parent)
        self.assertIn(steps[0].pid, [p for p, _ in self.clock.clients()])

    def test_reads_inside_a_signal_handler_while_writing(self):
        res = self.runner.run([PROBE, "sigread:4000"], timeout=60)
        out = parse(res.stdout)["sigread"][0]
        self.assertEqual(out["failures"], "0")
        self.assertEqual(out["bad"], "0")
        self.assertGreater(int(out["handler_reads"]), 0)

    def test_started_program_is_stopped_and_namespace_removed(self):
        p = self.runner.start([PROBE, "sleep:30"])
        self.assertIn(p.pid, [pid for pid, _ in self.clock.clients()])
        with open(f"/proc/{p.pid}/status") as f:
            bnd = [l for l in f if l.startswith("CapBnd")][0]
        self.assertFalse(int(bnd.split()[1], 16) & (1 << 25))
        ns = self.runner.netns
        self.assertTrue(testnet.netns_exists(ns))
        p.stop()
        self.runner.close()
        self.assertFalse(testnet.netns_exists(ns))
        self.assertFalse(os.path.exists(f"/proc/{p.pid}"))


class Refusals(unittest.TestCase):
    def test_refuses_when_the_shim_does_not_load(self):
        with SimClock.create() as clock:
            for shim in ("/nonexistent/libsimclock_preload.so",
                         "/lib/x86_64-linux-gnu/libm.so.6"):
                r = Runner(clock=clock, shim=shim)
                try:
                    with self.assertRaises(SimClockNotActive, msg=shim):
                        r.run([PROBE, "read"])
                finally:
                    r.close()

    def test_shim_ends_a_program_whose_clock_state_is_unusable(self):
        with SimClock.create() as clock:
            r = Runner(clock=clock)
            try:
                r.preflight()
                with open(clock.path, "r+b") as f:
                    f.write(b"\0" * 8)  # destroy the magic number
                res = subprocess.run(r.command([PROBE, "step:1"]), capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(res.returncode, 127)
                self.assertIn("not a clock state", res.stderr)
                self.assertNotIn("step", res.stdout)
            finally:
                r.close()

    def test_command_line_form(self):
        res = subprocess.run([sys.executable, os.path.join(os.path.dirname(tempus_runner.__file__),
                                                           "tempus_runner.py"),
                              "--offset", "0.5", "--", PROBE, "step:1", "kread"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = parse(res.stdout)
        self.assertEqual(out["probe"][0]["shim"], "1")
        self.assertEqual(out["step"][0]["rc"], "0")


class Network(unittest.TestCase):
    def test_hosts_on_a_link_with_their_hosts_files(self):
        with TestNetAndClock(3) as (net, clock):
            h1, h3 = net.host("host1"), net.host("host3")
            res = net.exec(h1, ["getent", "ahostsv4", "host3"])
            self.assertIn(h3.ipv4, res.stdout)
            server = net.popen(h3, [sys.executable, "-c",
                                    "import socket;s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM);"
                                    "s.bind(('::',9999));d,a=s.recvfrom(64);s.sendto(d[::-1],a)"])
            try:
                code = ("import socket,sys,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                        "s.settimeout(1);r=b''\n"
                        "for i in range(20):\n"
                        "  s.sendto(b'abc',('host3',9999))\n"
                        "  try:\n    r=s.recv(64);break\n  except OSError: time.sleep(0.1)\n"
                        "print(r.decode())")
                res = net.exec(h1, [sys.executable, "-c", code])
                self.assertEqual(res.stdout.strip(), "cba", res.stderr)
                res = net.exec(h1, ["ip", "-6", "addr", "show", "dev", "eth0"])
                self.assertIn(h1.ipv6, res.stdout)
                # The runner starts our programs in a host of the network.
                r = net.runner(h1, clock)
                try:
                    self.assertEqual(r.run([PROBE, "read"]).returncode, 0)
                finally:
                    r.close()
            finally:
                testnet.end_process(server)
            names = [h.netns for h in net.hosts] + [net.switch]
        for n in names:
            self.assertFalse(testnet.netns_exists(n))
            self.assertFalse(os.path.exists(f"/etc/netns/{n}"))

    def test_a_killed_test_leaves_nothing_behind(self):
        code = ("import os,sys,signal,time\n"
                "sys.path.insert(0, %r)\n"
                "import testnet, tempus_runner, simclock\n"
                "net = testnet.TestNet(2)\n"
                "clock = simclock.SimClock.create()\n"
                "p = net.runner('host2', clock).start([%r, 'sleep:60'])\n"
                "print(' '.join([h.netns for h in net.hosts] + [net.switch]), p.pid, flush=True)\n"
                "time.sleep(60)\n") % (os.path.dirname(testnet.__file__), PROBE)
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                 env=os.environ)
        try:
            words = child.stdout.readline().split()
            names, pid = words[:-1], int(words[-1])
            self.assertTrue(all(testnet.netns_exists(n) for n in names))
            self.assertTrue(os.path.exists(f"/proc/{pid}"))
            child.send_signal(signal.SIGTERM)
            child.wait(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        self.assertEqual(child.returncode, -signal.SIGTERM)
        for n in names:
            self.assertFalse(testnet.netns_exists(n), n)
        deadline = time.monotonic() + 5
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(f"/proc/{pid}"))


class TestNetAndClock:
    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.net = testnet.TestNet(self.n)
        self.clock = SimClock.create()
        return self.net, self.clock

    def __exit__(self, *exc):
        self.clock.close()
        self.net.close()


if __name__ == "__main__":
    systest.main(verbosity=2)
