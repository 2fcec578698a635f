"""clockstep end to end: the real program, run by the test runner on a
simulated clock in host1 of a test network, against fake servers in the
other hosts that answer from port 123 with the true time plus chosen
offsets, strata and reference times. What it did to the clock is read
from the simulated clock's call log; what it sent is decoded with scapy
(an independent implementation of the packet format) from the fake
servers' request logs."""

import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

from scapy.layers.ntp import NTPHeader
from waiting import wait_for

FAKE = os.path.join(os.path.dirname(os.path.abspath(testnet.__file__)), "scripted_ntp_server.py")
CLOCKSTEP = tempus_runner.program("clockstep")
GROUP = "224.0.1.99"
NTP_UNIX = 2208988800

# Holds UDP port 123 (IPv4 and IPv6) until killed.
HOLDER = r"""
import socket, sys, time
socks = []
for fam, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    if fam == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, 123))
    socks.append(s)
open(sys.argv[1], "w").close()
time.sleep(120)
"""


def wait_for_file(path, timeout=10.0):
    if not wait_for(lambda: os.path.exists(path), timeout, 0.02):
        raise RuntimeError(f"{path} did not appear")


class ClockstepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=6)
        try:
            for h in cls.net.hosts:
                # Multicast queries and group membership go out on the shared link.
                subprocess.run(["ip", "-n", h.netns, "route", "add", "224.0.0.0/4", "dev", "eth0"],
                               check=True, capture_output=True)
            # A name server that refuses at once: a name outside the hosts
            # file fails as a temporary failure of the name service.
            with open(os.path.join("/etc/netns", cls.net.host("host1").netns, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\n")
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="clockstep-")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.clock = simclock.SimClock.create()
        self.runner = self.net.runner("host1", self.clock)

    def tearDown(self):
        for p in self.procs:
            testnet.end_process(p)
        self.runner.close()
        self.clock.close()
        shutil.rmtree(self.dir, True)

    # -- helpers --
    def serve(self, host, **cfg):
        """Starts a fake server in host; returns the path of its request log."""
        name = host if isinstance(host, str) else host.name
        cfg.setdefault("log", os.path.join(self.dir, f"{name}.log"))
        cfg["ready"] = os.path.join(self.dir, f"{name}.ready")
        self.procs.append(self.net.popen(name, ["/usr/bin/python3", FAKE, json.dumps(cfg)]))
        wait_for_file(cfg["ready"])
        return cfg["log"]

    def addr(self, host):
        return self.net.host(host).ipv4

    def clockstep(self, *args, timeout=60, **kw):
        return self.runner.run([CLOCKSTEP, *args], timeout=timeout, **kw)

    def requests(self, log):
        """[(true arrival time, sender, port, bytes)] of the requests a fake server saw."""
        out = []
        if os.path.exists(log):
            with open(log) as f:
                for line in f:
                    t, a, p, h = line.split()
                    out.append((float(t), a, int(p), bytes.fromhex(h)))
        return out

    def calls(self):
        return [c for c in self.clock.calls() if c.kind != "ntp_adjtime"]

    def offset_line(self, res, kind):
        m = re.search(rf"{kind} time server (\S+) offset (-?[0-9.]+) sec", res.stdout)
        self.assertIsNotNone(m, res.stdout + res.stderr)
        return m.group(1), float(m.group(2))

    # -- queries: nothing changes the clock --
    def test_query_forms_against_several_servers(self):
        self.serve("host2", offset=0.2, stratum=1, refid="GPS")
        self.serve("host3", offset=0.2, stratum=2, refid="10.9.9.9")
        self.serve("host4", offset=5.0, stratum=1, refid="PPS")   # the falseticker
        self.serve("host5", silent=True)
        servers = [self.addr(h) for h in ("host2", "host3", "host4", "host5")]

        res = self.clockstep("-q", "-p", "2", "-t", "1", *servers)
        self.assertEqual(res.returncode, 0, res.stderr)
        short = re.findall(r"^server (\S+), stratum (\d+), offset (-?[0-9.]+), delay ([0-9.]+)$",
                           res.stdout, re.M)
        self.assertEqual([s[0] for s in short], servers)
        self.assertEqual([s[1] for s in short], ["1", "2", "1", "0"])
        self.assertAlmostEqual(float(short[0][2]), 0.2, delta=0.02)
        self.assertAlmostEqual(float(short[2][2]), 5.0, delta=0.02)
        self.assertEqual(short[3][2:], ("0.000000", "0.00000"))
        who, off = self.offset_line(res, "adjust")
        self.assertEqual(who, self.addr("host2"))
        self.assertAlmostEqual(off, 0.2, delta=0.02)
        self.assertEqual(self.calls(), [], "a query changes nothing")

        res = self.clockstep("-d", "-p", "2", "-t", "1", *servers)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = res.stdout
        for s in servers:
            self.assertIn(f"server {s}, port 123\n", out)
        self.assertIn("stratum 1, precision -20, leap 00, trust 000\nrefid [GPS], delay 0.0", out)
        self.assertIn(f"stratum 2, precision -20, leap 00, trust 000\nrefid [{self.addr('host3')}]", out)
        self.assertEqual(out.count("transmitted 2, in filter 2\n"), 4)
        self.assertIn(f"{self.addr('host5')}: Server dropped: no data\n", out)
        self.assertRegex(out, r"filter delay:  0\.0\d{4}  0\.0\d{4}  0\.00000  0\.00000 \n"
                              r"         0\.00000  0\.00000  0\.00000  0\.00000 \n")
        who, off = self.offset_line(res, "adjust")
        self.assertEqual(who, self.addr("host2"))
        self.assertEqual(self.calls(), [], "debugging changes nothing")

        # Far enough off to step: -q reports the step and still changes nothing.
        res = self.clockstep("-q", "-p", "1", self.addr("host4"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertAlmostEqual(self.offset_line(res, "step")[1], 5.0, delta=0.02)
        self.assertEqual(self.calls(), [])

    # -- the one change of the clock --
    def test_one_slew_or_one_step(self):
        self.serve("host2", offset=0.2)
        self.serve("host3", offset=3.0)
        self.serve("host4", offset=-0.04)
        cases = [
            # (server, options, call, expected change in seconds, or None for the overshoot rule)
            ("host2", [], "adjtime", None),
            ("host4", [], "adjtime", None),
            ("host3", [], "clock_settime", 3.0),
            ("host2", ["-b"], "clock_settime", 0.2),
            ("host3", ["-B"], "adjtime", None),
        ]
        for host, opts, kind, step in cases:
            with self.subTest(host=host, opts=opts):
                seq = self.clock.last_seq()
                self.clock.set_offset(0.0)
                res = self.clockstep(*opts, "-p", "2", "-t", "1", self.addr(host))
                self.assertEqual(res.returncode, 0, res.stderr)
                calls = [c for c in self.clock.calls(since=seq) if c.kind != "ntp_adjtime"]
                self.assertEqual([c.kind for c in calls], [kind], res.stdout)
                if kind == "adjtime":
                    _, off = self.offset_line(res, "adjust")
                    mag = abs(off)
                    want = mag + min(mag / 2, 1 / 16)
                    sec, usec = calls[0].value
                    got = sec + usec * 1e-6
                    self.assertAlmostEqual(abs(got), want, delta=3e-6)
                    self.assertEqual(got < 0, off < 0)
                else:
                    _, off = self.offset_line(res, "step")
                    self.assertAlmostEqual(off, step, delta=0.02)
                    self.assertAlmostEqual(self.clock.true_offset(), step, delta=0.02)

        # A clock 1.5 s behind is set right by one step.
        self.clock.set_offset(-1.5)
        self.serve("host5", offset=0.0)
        seq = self.clock.last_seq()
        res = self.clockstep("-p", "2", "-t", "1", self.addr("host5"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual([c.kind for c in self.clock.calls(since=seq) if c.kind != "ntp_adjtime"],
                         ["clock_settime"])
        self.assertAlmostEqual(self.clock.true_offset(), 0.0, delta=0.02)

    def test_refused_step_or_slew_ends_with_status_1(self):
        self.serve("host2", offset=3.0)
        self.serve("host3", offset=0.2)
        self.clock.set_faults(simclock.FAULT_EPERM)
        res = self.clockstep("-p", "1", self.addr("host2"))
        self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
        self.assertIn("step-systime: Operation not permitted", res.stderr)
        self.assertNotIn("step time server", res.stdout)
        res = self.clockstep("-p", "1", self.addr("host3"))
        self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
        self.assertIn("Can't adjust the time of day: Operation not permitted", res.stderr)
        self.assertEqual(self.clock.true_offset(), 0.0)

    # -- names and families --
    def test_names_give_a_record_per_reachable_address(self):
        self.serve("host2", offset=0.2, ipv6=True)
        h1 = self.net.host("host1")
        # "far" also names an address without a route: it is left out silently.
        with open(os.path.join("/etc/netns", h1.netns, "hosts"), "a") as f:
            f.write(f"192.0.2.1\tfar\n{self.addr('host2')}\tfar\n")
        v4, v6 = self.addr("host2"), self.net.host("host2").ipv6
        for args, want in ((["host2"], [v4, v6]), (["-4", "host2"], [v4]), (["-6", "host2"], [v6]),
                           (["-6", "-4", "host2"], [v4]), (["far"], [v4])):
            with self.subTest(args=args):
                res = self.clockstep("-q", "-p", "1", *args)
                self.assertEqual(res.returncode, 0, res.stderr)
                listed = re.findall(r"^server (\S+), stratum 1, offset 0\.[12]\d+,", res.stdout, re.M)
                self.assertEqual(sorted(listed), sorted(want), res.stdout)
                self.assertNotIn("192.0.2.1", res.stdout + res.stderr)

    # -- kiss, multicast --
    def test_rate_kiss_gets_one_request(self):
        log = self.serve("host2", kiss="RATE")
        res = self.clockstep("-q", "-p", "4", "-t", "1", self.addr("host2"), timeout=30)
        self.assertEqual(res.returncode, 1)
        self.assertIn(f"{self.addr('host2')} rate limit response from server.", res.stderr)
        self.assertIn("no server suitable for synchronization found", res.stderr)
        self.assertEqual(len(self.requests(log)), 1)

    def test_multicast_query_samples_every_responder_but_not_a_spoofer(self):
        # More answers at once than the receive buffers made for one record.
        logs = {h: self.serve(h, group=GROUP, offset=0.25, stratum=2)
                for h in ("host2", "host3", "host4", "host5")}
        spoof = self.serve("host6", group=GROUP, bad_origin=True)
        res = self.clockstep("-d", "-p", "2", "-t", "1", GROUP, timeout=30)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        listed = re.findall(r"^server (\S+), port 123$", res.stdout, re.M)
        self.assertEqual(listed[0], GROUP)
        self.assertEqual(sorted(listed[1:]), sorted(self.addr(h) for h in logs))
        self.assertNotIn(self.addr("host6"), listed)
        self.assertEqual(res.stdout.count("transmitted 2, in filter 2\n"), 4)
        for h, log in logs.items():
            # the query, then two requests of its own
            self.assertEqual(len(self.requests(log)), 3, h)
        self.assertEqual(len(self.requests(spoof)), 1)
        self.assertAlmostEqual(self.offset_line(res, "adjust")[1], 0.25, delta=0.02)

    # -- exit statuses --
    def test_usage_and_set_up_failures(self):
        cases = [
            (["-p", "0", "x"], 2, "number of samples (0) is invalid"),
            (["-p", "9", "x"], 2, "number of samples (9) is invalid"),
            (["-e", "1", "x"], 2, "encryption delay 1 is unlikely"),
            (["-e", "abc", "x"], 2, "encryption delay abc is unlikely"),
            (["-t", "1x", "x"], 2, "timeout 1x is undecodeable"),
            (["-a", "seven", "x"], 2, "key seven is not a number"),
            (["-o", "four", "x"], 2, "version four is not a number"),
            (["-z", "x"], 2, ": unknown option -z"),
            (["-p"], 2, ": option requires argument -p"),
            ([], 1, "no servers can be used, exiting"),
            (["-4", "fd00::1"], 1, "Error resolving fd00::1: "),
            # host1's name service answers nothing (see setUpClass).
            (["no-such-host.invalid"], 1, "Exiting, name server cannot be used: "),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                res = self.clockstep(*args)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertIn(text, res.stderr)
                if status == 2:
                    self.assertIn(f"usage: {CLOCKSTEP} [-46bBdqsuv] [-a key#] [-e delay] [-k file] "
                                  "[-p samples] [-o version#] [-t timeo] server ...\n", res.stderr)
        self.assertEqual(self.clock.calls(), [])

    def test_port_123_held_elsewhere(self):
        self.serve("host2", offset=0.1)
        ready = os.path.join(self.dir, "holder.ready")
        self.procs.append(self.net.popen("host1", ["/usr/bin/python3", "-c", HOLDER, ready]))
        wait_for_file(ready)
        res = self.clockstep("-p", "1", self.addr("host2"))
        self.assertEqual(res.returncode, 1)
        self.assertIn("the NTP socket is in use, exiting", res.stderr)
        self.assertEqual(self.calls(), [])
        # An unprivileged port does without it.
        res = self.clockstep("-u", "-p", "1", self.addr("host2"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual([c.kind for c in self.calls()], ["adjtime"])

    def test_timer_that_cannot_be_made_ends_the_run(self):
        # Without room for one pending signal the interval timer cannot be made.
        res = self.runner.run(["/usr/bin/prlimit", "--sigpending=0", CLOCKSTEP, "-q", self.addr("host2")],
                              timeout=20)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, "init_alarm(): timer_create (...) FAILED\n")

    def test_time_outs_against_a_silent_server(self):
        log = self.serve("host2", silent=True)
        # Five ticks a second, rounded, one second at least; a negative
        # time-out gets the minimum.
        cases = [("1", 1.0), ("2", 2.0), ("1.5", 1.6), ("1.3", 1.2), ("0.5", 1.0), ("-3", 1.0), ("0", 1.0)]
        for arg, gap in cases:
            with self.subTest(timeout=arg):
                before = len(self.requests(log))
                res = self.clockstep("-q", "-p", "3", "-t", arg, self.addr("host2"), timeout=30)
                self.assertEqual(res.returncode, 1)
                self.assertIn("no server suitable for synchronization found", res.stderr)
                times = [r[0] for r in self.requests(log)[before:]]
                self.assertEqual(len(times), 3)
                for a, b in zip(times, times[1:]):
                    self.assertAlmostEqual(b - a, gap, delta=0.08)

    # -- the requests on the wire --
    def test_requests_decoded(self):
        log = self.serve("host2", offset=0.1)
        res = self.clockstep("-q", "-p", "2", "-t", "1", self.addr("host2"))
        self.assertEqual(res.returncode, 0, res.stderr)
        res = self.clockstep("-q", "-p", "1", "-o", "3", self.addr("host2"))
        self.assertEqual(res.returncode, 0, res.stderr)
        res = self.clockstep("-q", "-p", "1", "-o", "12", self.addr("host2"))
        reqs = self.requests(log)
        self.assertEqual(len(reqs), 4)
        for (t, sender, port, raw), version in zip(reqs, (4, 4, 3, 4)):
            self.assertEqual(len(raw), 48)
            self.assertEqual(sender, self.addr("host1"))
            self.assertNotEqual(port, 123, "-q binds no port")
            h = NTPHeader(raw)
            self.assertEqual((h.leap, h.version, h.mode), (3, version, 3))
            self.assertEqual((h.stratum, h.poll), (0, 3))
            self.assertEqual(raw[3], 0xfa, "precision -6")
            self.assertEqual((h.delay, h.dispersion), (1.0, 1.0))
            self.assertEqual(raw[12:40], bytes(28), "reference id and stamps are zero")
            self.assertAlmostEqual(h.sent - NTP_UNIX, t, delta=0.05)
        # Without -q the requests leave from port 123.
        self.clockstep("-p", "1", self.addr("host2"))
        self.assertEqual(self.requests(log)[-1][2], 123)

    def test_authenticated_requests(self):
        keys = os.path.join(self.dir, "ntp.keys")
        with open(keys, "w") as f:
            f.write("5 M sesame\n6 M other\n")
        signed = self.serve("host2", offset=0.1, key=[5, "sesame"])
        unsigned = self.serve("host3", offset=0.1)

        res = self.clockstep("-q", "-a", "5", "-k", keys, "-p", "2", "-t", "1", self.addr("host2"))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertAlmostEqual(self.offset_line(res, "adjust")[1], 0.1, delta=0.02)
        # The encryption delay is added to the transmit stamp (so much of
        # it that the round trip comes out negative: no usable sample).
        res = self.clockstep("-q", "-a", "5", "-k", keys, "-e", "0.25", "-p", "1", self.addr("host2"))
        self.assertEqual(res.returncode, 1)
        reqs = self.requests(signed)
        self.assertEqual(len(reqs), 3)
        for i, (t, _, _, raw) in enumerate(reqs):
            self.assertEqual(len(raw), 68)
            self.assertEqual(int.from_bytes(raw[48:52], "big"), 5)
            self.assertEqual(raw[52:], hashlib.md5(b"sesame" + raw[:48]).digest())
            self.assertAlmostEqual(NTPHeader(raw).sent - NTP_UNIX - t, 0.25 if i == 2 else 0.0, delta=0.05)

        res = self.clockstep("-q", "-d", "-a", "5", "-k", keys, "-p", "1", self.addr("host3"))
        self.assertEqual(res.returncode, 1)
        self.assertIn("receive: authentication failed", res.stdout)
        self.assertIn("Server dropped: Server is untrusted", res.stdout)
        self.assertEqual(len(self.requests(unsigned)[0][3]), 68)

        res = self.clockstep("-q", "-a", "9", "-k", keys, self.addr("host2"))
        self.assertEqual(res.returncode, 1)
        self.assertIn("authentication key 9 unknown", res.stderr)
        missing = os.path.join(self.dir, "missing.keys")
        res = self.clockstep("-q", "-a", "5", "-k", missing, self.addr("host2"))
        self.assertEqual(res.returncode, 1)
        self.assertIn(f"no key file <{missing}>, exiting", res.stderr)


if __name__ == "__main__":
    systest.main()
