"""clockprobe end to end: the real program, started by the test runner on
a simulated clock in the client host of a test network, queries fake NTP
servers (tests/support/fake_ntp_server.py) in hosts of their own that
answer from true time. The names it queries come from the network's hosts
file. Requests are decoded with scapy (an independent implementation of
the packet format); what the program did to the clock is read from the
simulated clock's call log."""

import calendar
import json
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
import tempus_runner
import testnet

from scapy.layers.ntp import NTPHeader

NTP_UNIX = 2208988800
FAKE_SERVER = os.path.join(os.path.dirname(os.path.abspath(simclock.__file__)), "fake_ntp_server.py")

# The result line: local time, zone, offset, distance, host text, stratum.
RESULT = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{6}) \(([+-]\d{4})\) ([+-]\d+\.(\d*)) "
    r"\+/- (\d+\.\d{6}) (.+) s(\d+)( \[excess\])?$", re.M)

MD5_SECRET = b"0123456789"
SHA1_SECRET = bytes(range(1, 21))
KEYS = {"1": ["md5", MD5_SECRET.hex()], "2": ["sha1", SHA1_SECRET.hex()]}
CLOCK_CALLS = ("clock_settime", "settimeofday", "adjtime")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Run:
    def __init__(self, res, calls, seconds):
        self.rc, self.out, self.err, self.calls, self.seconds = (
            res.returncode, res.stdout, res.stderr, calls, seconds)

    def results(self):
        return RESULT.findall(self.out)

    def clock_calls(self):
        return [c for c in self.calls if c.kind in CLOCK_CALLS]

    def __str__(self):
        return f"status {self.rc}\n--- stdout\n{self.out}--- stderr\n{self.err}"


class ClockprobeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="clockprobe-")
        os.chmod(cls.dir, 0o755)
        extra = ("10.123.0.2\talias\n10.123.0.2\tpair\n10.123.0.3\tpair\n"
                 "10.123.0.2\tmulti\n10.123.0.3\tmulti\n10.123.0.4\tmulti\n"
                 "fd00:7e57::2\tmulti\nfd00:7e57::3\tmulti\n")
        cls.net = testnet.TestNet(hosts=["client", "srv1", "srv2", "srv3"], extra_hosts=extra)
        try:
            for name in ("srv1", "srv2", "srv3"):
                h = cls.net.host(name)
                cls.configure(name)
                p = cls.net.popen(h, ["/usr/bin/python3", FAKE_SERVER, cls.cfg_path(name),
                                      cls.log_path(name), h.ipv4, h.ipv6],
                                  stdout=subprocess.PIPE, text=True)
                if p.stdout.readline().strip() != "ready":
                    raise RuntimeError(f"the fake server on {name} did not start")
            cls.keyfile = os.path.join(cls.dir, "keys")
            with open(cls.keyfile, "w") as f:
                f.write("# clockprobe's keys\n")
                f.write(f"1 M {MD5_SECRET.decode()}  # an MD5 text secret\n")
                f.write(f"2 SHA1 {SHA1_SECRET.hex()}\n")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def cfg_path(cls, name):
        return os.path.join(cls.dir, f"{name}.json")

    @classmethod
    def log_path(cls, name):
        return os.path.join(cls.dir, f"{name}.log")

    @classmethod
    def configure(cls, name, **cfg):
        cfg.setdefault("keys", KEYS)
        tmp = cls.cfg_path(name) + ".new"
        with open(tmp, "w") as f:
            json.dump(cfg, f)
        os.replace(tmp, cls.cfg_path(name))

    def setUp(self):
        for name in ("srv1", "srv2", "srv3"):
            self.configure(name)
        self.kod = os.path.join(self.dir, f"kod-{self.id().rsplit('.', 1)[-1]}")
        open(self.kod, "w").close()

    def requests(self, name, since=0):
        lines = read_text(self.log_path(name)).splitlines()
        return [json.loads(l) for l in lines[since:]]

    def mark(self):
        return {n: len(self.requests(n)) for n in ("srv1", "srv2", "srv3")}

    def probe(self, *args, offset=-0.25, env=None, kod=True, timeout=60):
        clock = simclock.SimClock.create(offset=offset)
        try:
            with self.net.runner("client", clock) as runner:
                argv = [tempus_runner.program("clockprobe")]
                if kod:
                    argv += ["-K", self.kod]
                began = time.monotonic()
                res = runner.run(argv + list(args), timeout=timeout, env_extra=env)
                seconds = time.monotonic() - began
            return Run(res, clock.calls(), seconds)
        finally:
            clock.close()

    # -- the result line --

    def check_line(self, line, offset, host, zone="+0000", utc_shift=0.0):
        when, usec, zone_txt, off_txt, decimals, dist, host_txt, stratum, excess = line
        self.assertEqual(zone_txt, zone)
        self.assertEqual(host_txt, host)
        self.assertEqual(stratum, "2")
        self.assertEqual(len(decimals), 6, "precision -20 gives six digits")
        self.assertAlmostEqual(float(off_txt), offset, delta=0.05)
        self.assertGreater(float(dist), 0.0)
        # The destination time is the simulated clock's, shown as local time.
        shown = calendar.timegm(time.strptime(when, "%Y-%m-%d %H:%M:%S")) + int(usec) / 1e6
        self.assertAlmostEqual(shown - utc_shift, time.time() - 0.25, delta=5.0)

    def test_result_line_at_utc_and_east_of_utc(self):
        run = self.probe("-4", "srv1")
        self.assertEqual(run.rc, 0, run)
        lines = run.results()
        self.assertEqual(len(lines), 1, run)
        self.check_line(lines[0], 0.25, "srv1 10.123.0.2")
        self.assertEqual(run.clock_calls(), [])

        # Five and a half hours east of UTC: the zone figure has UTC minus local's sign.
        run = self.probe("-4", "srv1", env={"TZ": "IST-5:30"})
        lines = run.results()
        self.assertEqual(len(lines), 1, run)
        self.check_line(lines[0], 0.25, "srv1 10.123.0.2", zone="-0530", utc_shift=5.5 * 3600)

        # Queried by its address, the host text is the address alone.
        run = self.probe(self.net.host("srv1").ipv4)
        lines = run.results()
        self.assertEqual(len(lines), 1, run)
        self.check_line(lines[0], 0.25, "10.123.0.2")

    def test_requests_decode_as_client_requests(self):
        before = self.mark()
        run = self.probe("-4", "srv2")
        self.assertEqual(run.rc, 0, run)
        reqs = self.requests("srv2", before["srv2"])
        self.assertEqual(len(reqs), 1, reqs)
        data = bytes.fromhex(reqs[0]["hex"])
        self.assertEqual(len(data), 48)
        hdr = NTPHeader(data)
        self.assertEqual((hdr.leap, hdr.version, hdr.mode, hdr.stratum, hdr.poll), (3, 4, 3, 0, 8))
        self.assertEqual((hdr.precision, hdr.delay, hdr.dispersion), (0, 0, 0))
        self.assertEqual(data[12:40], bytes(28), "refid and the other three stamps stay 0")
        # The transmit stamp is the simulated clock's (0.25 s behind true time).
        self.assertAlmostEqual(hdr.sent - NTP_UNIX, reqs[0]["t"] - 0.25, delta=0.05)

        # -o 3: version 3 requests; the reply of that version is usable.
        before = self.mark()
        run = self.probe("-4", "-o", "3", "srv2")
        reqs = self.requests("srv2", before["srv2"])
        self.assertEqual(NTPHeader(bytes.fromhex(reqs[0]["hex"])).version, 3)
        self.assertEqual(len(run.results()), 1, run)

    # -- setting the clock --

    def test_step_slew_and_pretend_time(self):
        run = self.probe("-S", "-4", "srv1")
        self.assertEqual(run.rc, 0, run)
        calls = run.clock_calls()
        self.assertEqual([c.kind for c in calls], ["clock_settime"], calls)
        step = calls[0]
        stepped_by = (step.value[0] + step.value[1] / 1e9) - step.sim_ns / 1e9
        self.assertAlmostEqual(stepped_by, 0.25, delta=0.05)

        run = self.probe("-s", "-4", "srv1")
        self.assertEqual(run.rc, 0, run)
        calls = run.clock_calls()
        self.assertEqual([c.kind for c in calls], ["adjtime"], calls)
        self.assertAlmostEqual(calls[0].value[0] + calls[0].value[1] / 1e6, 0.25, delta=0.05)

        # Both allowed: below the step limit slewed, above it stepped.
        run = self.probe("-S", "-s", "-M", "500", "-4", "srv1")
        self.assertEqual([c.kind for c in run.clock_calls()], ["adjtime"], run)
        run = self.probe("-S", "-s", "-M", "100", "-4", "srv1")
        self.assertEqual([c.kind for c in run.clock_calls()], ["clock_settime"], run)

        # A pretend time: the line is printed for that second, the clock never touched.
        run = self.probe("-S", "-4", "srv1", env={"CLOCKPROBE_PRETEND_TIME": "1500000000"})
        self.assertEqual(run.rc, 1, run)
        self.assertEqual(run.clock_calls(), [])
        lines = run.results()
        self.assertEqual(len(lines), 1, run)
        self.assertEqual(lines[0][0], "2017-07-14 02:40:00")
        run = self.probe("-4", "srv1", env={"CLOCKPROBE_PRETEND_TIME": "1500000000"})
        self.assertEqual(run.rc, 0, run)

    # -- kiss-of-death --

    def test_deny_is_remembered_and_a_spoofed_one_is_not(self):
        self.configure("srv2", kiss="DENY")
        run = self.probe("-4", "srv2")
        self.assertEqual(run.rc, 0, run)
        self.assertIn("KOD code DENY from 10.123.0.3 srv2", run.out + run.err)
        self.assertEqual(run.results(), [])
        self.assertRegex(read_text(self.kod), r"^[0-9a-f]{16} DENY 10\.123\.0\.3\n$")

        before = self.mark()
        run = self.probe("-4", "srv2")
        self.assertEqual(run.rc, 0, run)
        self.assertIn("prior KoD for 10.123.0.3, skipping.\n", run.out)
        self.assertEqual(self.requests("srv2", before["srv2"]), [], "no datagram to a denier")

        # A DENY whose origin is not our transmit stamp changes nothing.
        open(self.kod, "w").close()
        self.configure("srv2", kiss="DENY", bad_org=True)
        run = self.probe("-4", "srv2")
        self.assertIn("10.123.0.3 response org expected to match sent xmt", run.err)
        self.assertEqual(read_text(self.kod), "")
        # A rate kiss is not stored either.
        self.configure("srv2", kiss="RATE")
        run = self.probe("-4", "srv2")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(read_text(self.kod), "")
        self.assertEqual(run.results(), [])

    # -- authentication --

    def test_authenticated_requests_and_replies(self):
        cases = [
            # (key, reply MAC, usable)
            ("1", "good", True),
            ("1", "wrong", False),
            ("1", "long", True),   # 20 octets whose first 16 are the MD5 digest
            ("2", "good", True),
            ("2", "wrong", False),
        ]
        for key, mac, usable in cases:
            with self.subTest(key=key, mac=mac):
                self.configure("srv3", mac=mac, mac_key=int(key))
                before = self.mark()
                run = self.probe("-4", "-a", key, "-k", self.keyfile, "srv3")
                reqs = self.requests("srv3", before["srv3"])
                self.assertEqual(len(reqs), 1)
                self.assertTrue(reqs[0]["mac_ok"], "the request's MAC verifies with hashlib")
                self.assertEqual(len(bytes.fromhex(reqs[0]["hex"])), 68 if key == "1" else 72)
                self.assertEqual(len(run.results()), 1 if usable else 0, run)

        # Without -a a reply whose digest does not verify is refused as well.
        self.configure("srv3", mac="wrong", mac_key=1)
        run = self.probe("-4", "-k", self.keyfile, "srv3")
        self.assertEqual(run.results(), [], run)
        self.configure("srv3", mac="good", mac_key=1)
        run = self.probe("-4", "-k", self.keyfile, "srv3")
        self.assertEqual(len(run.results()), 1, run)

    # -- the engine --

    def test_duplicate_addresses(self):
        before = self.mark()
        run = self.probe("-4", "srv1", "alias")
        # The lookups run side by side: either name may come first.
        self.assertRegex(run.out, r"10\.123\.0\.2:123 (srv1|alias) duplicate address "
                                  r"from (alias|srv1) ignored\.\n")
        self.assertEqual(len(self.requests("srv1", before["srv1"])), 1)
        self.assertEqual(len(run.results()), 1, run)

        run = self.probe("-4", "srv1", "SRV1")
        self.assertRegex(run.out, r"10\.123\.0\.2:123 (srv1|SRV1), duplicate address ignored\.\n")

    def test_several_addresses_leave_two_seconds_apart(self):
        before = self.mark()
        run = self.probe("-t", "8", "multi")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(run.results()), 5, run)
        reqs = [r for n in ("srv1", "srv2", "srv3") for r in self.requests(n, before[n])]
        v4 = sorted(r["t"] for r in reqs if ":" not in r["src"])
        v6 = sorted(r["t"] for r in reqs if ":" in r["src"])
        self.assertEqual((len(v4), len(v6)), (3, 2), reqs)
        # Index i is due from whole second 2i of the queue's start on, so
        # it leaves between 2i - 1 and 2i seconds after the first request.
        for i, t in enumerate(v4):
            self.assertTrue(2 * i - 1.0 <= t - v4[0] <= 2 * i + 0.5, (i, t - v4[0]))
        self.assertTrue(1.0 <= v6[1] - v6[0] <= 2.5, v6)
        # Due in the same second, the two families' requests leave one gap apart.
        self.assertTrue(0.03 <= abs(v6[0] - v4[0]) <= 0.4, (v4, v6))

    def test_no_wait_ends_at_the_first_time(self):
        before = self.mark()
        run = self.probe("--no-wait", "-t", "8", "multi")
        self.assertEqual(run.rc, 0, run)
        # The run ends with the first time: the requests due later never leave.
        self.assertIn(len(run.results()), (1, 2), run)
        sent = sum(len(self.requests(n, before[n])) for n in ("srv1", "srv2", "srv3"))
        self.assertLessEqual(sent, 2)
        self.assertLess(run.seconds, 4.0)

    def test_reply_before_the_request_is_dropped(self):
        # srv2's request is due two seconds after srv1's. A reply from srv2's
        # address that comes before it (origin 0, like a request never sent)
        # must not count, however good it looks.
        before = self.mark()
        clock = simclock.SimClock.create(offset=-0.25)
        try:
            with self.net.runner("client", clock) as runner:
                p = runner.start([tempus_runner.program("clockprobe"), "-K", self.kod, "-r",
                                  "-S", "-4", "pair"])
                deadline = time.monotonic() + 10
                while not self.requests("srv1", before["srv1"]) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(self.requests("srv2", before["srv2"]), [])
                forged = ("import socket, struct, time\n"
                          "t = time.time() + 2208988800 + 100\n"
                          "st = struct.pack('!II', int(t), 0)\n"
                          "pkt = struct.pack('!BBbbII4s', 0x24, 1, 6, -20, 0, 0, b'GPS\\0')"
                          " + st + bytes(8) + st + st\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('10.123.0.3', 124))\n"
                          "s.sendto(pkt, ('10.123.0.1', 123))\n")
                self.net.exec("srv2", ["/usr/bin/python3", "-c", forged])
                out, err = p.communicate(timeout=30)
                rc = p.proc.returncode
            calls = [c for c in clock.calls() if c.kind in CLOCK_CALLS]
        finally:
            clock.close()
        self.assertIn("Packet from unexpected source 10.123.0.3:124 dropped", out + err)
        lines = RESULT.findall(out)
        self.assertEqual(len(lines), 2, out + err)
        # The first reply steps the clock; the second, timed by the clock as
        # it is after the step, finds it right and is only reported.
        self.assertAlmostEqual(float(lines[0][3]), 0.25, delta=0.05)
        self.assertEqual(lines[0][8], "")
        self.assertAlmostEqual(float(lines[1][3]), 0.0, delta=0.05)
        self.assertEqual(lines[1][8], " [excess]")
        self.assertEqual(rc, 0)
        self.assertEqual(len(calls), 1)
        self.assertAlmostEqual((calls[0].value[0] + calls[0].value[1] / 1e9) - calls[0].sim_ns / 1e9,
                               0.25, delta=0.05)

    def test_gap_is_clamped(self):
        # The IPv4 and the IPv6 address of one name are due at once: the
        # second request leaves one gap after the first. A gap beyond a
        # second is used as 999.999 ms, a negative one as 0.
        for gap, shown, spacing in (("2000", "999999", 1.0), ("-5", "000000", 0.0)):
            with self.subTest(gap=gap):
                before = self.mark()
                run = self.probe("-D", "2", "-g", gap, "srv1")
                self.assertIn(f" gap {shown}\n", run.out)
                t = [r["t"] for r in self.requests("srv1", before["srv1"])]
                self.assertEqual(len(t), 2, t)
                self.assertTrue(spacing - 0.05 <= abs(t[1] - t[0]) <= spacing + 0.4, t)

    def test_broadcast_and_concurrent_names(self):
        # -c queries like a plain host argument.
        run = self.probe("-4", "-c", "srv1")
        self.assertEqual((run.rc, len(run.results())), (0, 1), run)
        # -b names are looked up and counted, nothing is sent: the run waits
        # out the time-out, and fails when setting the clock was asked for.
        before = self.mark()
        run = self.probe("-4", "-t", "1", "-b", "srv1")
        self.assertEqual(run.rc, 0, run)
        run2 = self.probe("-4", "-t", "1", "-S", "-b", "srv1")
        self.assertEqual(run2.rc, 1, run2)
        self.assertEqual(self.requests("srv1", before["srv1"]), [])
        self.assertEqual(run.results(), [])

    def test_timeout_ends_the_run(self):
        self.configure("srv3", silent=True)
        run = self.probe("-4", "-t", "2", "srv3")
        self.assertEqual(run.rc, 0, run)
        self.assertIn("srv3 10.123.0.4 no UCST response after 2 seconds", run.out)
        self.assertLess(run.seconds, 6.0)
        run = self.probe("-4", "-t", "1", "-S", "srv3")
        self.assertEqual(run.rc, 1, run)
        self.assertEqual(run.clock_calls(), [])

    def test_reserved_port(self):
        before = self.mark()
        run = self.probe("-r", "-4", "srv1")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual([r["port"] for r in self.requests("srv1", before["srv1"])], [123])

        holder = self.net.popen("client", [
            "/usr/bin/python3", "-c",
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('0.0.0.0', 123))\nprint('held', flush=True)\ntime.sleep(60)\n"],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            run = self.probe("-r", "-4", "srv1")
            self.assertEqual(run.rc, 1, run)
            self.assertIn("open_sockets: bind(sock4) failed: Address already in use", run.err)
        finally:
            testnet.end_process(holder)

    def test_debug_level_order(self):
        # -d then -D 3 is level 3; -D 3 then -d is level 4, which dumps the root values.
        run = self.probe("-4", "-d", "-D", "3", "srv1")
        self.assertIn("offset_calculation: LOGTOD(rpkt->precision)", run.out)
        self.assertNotIn("clockprobe rootdelay:", run.out)
        run = self.probe("-4", "-D", "3", "-d", "srv1")
        self.assertIn("clockprobe rootdelay:", run.out)


if __name__ == "__main__":
    systest.main()
