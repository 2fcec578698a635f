"""A configuration file applied end to end.

A daemon configured by a full file: servers by name (the test's hosts file)
and by address and a pool are polled, an interface rule removes the IPv6
endpoints, resource limits show in /proc/PID/limits, and `restrict default
limited kod` answers a once-a-second client with kiss-of-death packets
exactly where the rate limit's leaky bucket overflows. Then a daemon that
serves time with no upstream (`tos orphan`) and a client daemon on a
simulated clock 0.3 s off that steps to it and holds its clock there."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet
from waiting import wait_for

NTP_DELTA = 2208988800
IPV4_NET = "10.123.0"


# Runs inside a host of the test: records every datagram that reaches
# port 123 of the given address, one line "source mode" each.
LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 123))
with open(sys.argv[2], "a") as out:
    while True:
        data, src = s.recvfrom(2048)
        out.write(f"{src[0]} {data[0] & 7}\n")
        out.flush()
"""

# Runs inside a host of the test: sends COUNT client requests, one a second
# on a fixed schedule, and prints for each "index stratum refid" of its
# reply or "index none" when none came within 0.8 s.
PACED_CLIENT = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(int(sys.argv[2])):
    time.sleep(max(0.0, start + i - time.monotonic()))
    xmt = (int(time.time()) + 2208988800) << 32 | i
    s.sendto(struct.pack("!BBbbII4sQQQQ", 0x23, 0, 6, -20, 0, 0, b"\0" * 4, 0, 0, 0, xmt),
             (sys.argv[1], 123))
    s.settimeout(0.8)
    try:
        while True:
            data, _ = s.recvfrom(2048)
            if len(data) >= 48 and struct.unpack("!Q", data[24:32])[0] == xmt:
                break
        print(i + 1, data[1], data[12:16].hex(), flush=True)
    except socket.timeout:
        print(i + 1, "none", flush=True)
"""

# Runs inside a host: one client request, prints "leap stratum" of the reply.
QUERY = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.sendto(struct.pack("!BBbbII4sQQQQ", 0x23, 0, 6, -20, 0, 0, b"\0" * 4, 0, 0, 0,
                     (int(time.time()) + 2208988800) << 32), (sys.argv[1], 123))
try:
    data, _ = s.recvfrom(2048)
    print(data[0] >> 6, data[1])
except socket.timeout:
    print("none")
"""


class Daemon:
    """tempusd in a host of the test, configured by a file of its own."""

    def __init__(self, net, host, conf_text, clock=None, args=(), files=None):
        self.dir = tempfile.mkdtemp(prefix="cfg-apply-")
        os.chmod(self.dir, 0o755)
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.conf = os.path.join(self.dir, "tempusd.conf")
        with open(self.conf, "w") as f:
            f.write(conf_text)
        self.log = os.path.join(self.dir, "tempusd.log")
        self._own_clock = clock is None
        self.clock = clock or simclock.SimClock.create()
        self.runner = net.runner(host, self.clock)
        argv = [tempus_runner.program("tempusd"), "-n", "-c", self.conf, "-l", self.log,
                *[a.replace("{dir}", self.dir) for a in args]]
        try:
            self.proc = self.runner.start(argv, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def listening(self):
        """The endpoints listening normally: "index name address" each."""
        mark = "Listen normally on "
        return [line.split(mark, 1)[1] for line in self.text().splitlines() if mark in line]

    def stop(self):
        try:
            self.runner.close()
        finally:
            if self._own_clock:
                self.clock.close()
            shutil.rmtree(self.dir, ignore_errors=True)


class FullFileTest(unittest.TestCase):
    """One daemon, one file with associations, access, interface and limit statements."""

    @classmethod
    def setUpClass(cls):
        # host index i gets IPV4_NET.(i + 1): gamma answers for the pool's name.
        cls.net = testnet.TestNet(hosts=["client", "alpha", "beta", "gamma"], ipv4_net=IPV4_NET,
                                  extra_hosts=f"{IPV4_NET}.4\tpool.test\n")
        cls.records = tempfile.mkdtemp(prefix="cfg-apply-seen-")
        cls.daemon = None
        try:
            for name in ("alpha", "beta", "gamma"):
                cls.net.popen(name, [sys.executable, "-c", LISTENER, cls.net.host(name).ipv4,
                                     os.path.join(cls.records, name)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # alpha's name has an IPv6 address too: -4 asks for its IPv4 one.
            conf = ("server -4 alpha iburst\n"
                    f"server {cls.net.host('beta').ipv4} iburst\n"
                    "pool pool.test iburst\n"
                    "restrict default limited kod\n"
                    # The last rule given is tried first: no IPv6 at all, every
                    # other address listens (with rules present, an address
                    # that no rule matches would be ignored).
                    "interface listen all\n"
                    "interface ignore ipv6\n"
                    "rlimit filenum 777 stacksize 100\n")
            cls.daemon = Daemon(cls.net, "client", conf)
            if not wait_for(lambda: "Listening on routing socket" in cls.daemon.text()):
                raise RuntimeError("tempusd did not open its sockets:\n" + cls.daemon.text())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.daemon is not None:
            cls.daemon.stop()
        cls.net.close()
        shutil.rmtree(cls.records, ignore_errors=True)

    def seen(self, name):
        try:
            with open(os.path.join(self.records, name)) as f:
                return [line.split() for line in f.read().splitlines()]
        except OSError:
            return []

    def test_servers_by_name_and_address_and_the_pool_are_polled(self):
        me = self.net.host("client").ipv4
        for name in ("alpha", "beta", "gamma"):
            self.assertTrue(wait_for(lambda: [me, "3"] in self.seen(name), timeout=15),
                            f"{name} saw {self.seen(name)}\n{self.daemon.text()}")

    def test_resource_limits(self):
        with open(f"/proc/{self.daemon.proc.pid}/limits") as f:
            limits = f.read()
        self.assertRegex(limits, r"Max open files\s+777\s+777\s")
        # 100 pages of 4 KiB for the stack's soft limit.
        self.assertRegex(limits, r"Max stack size\s+409600\s")

    def check_no_ipv6_endpoint(self):
        listening = self.daemon.listening()
        self.assertFalse([line for line in listening if "[" in line], self.daemon.text())
        self.assertTrue(any(line.endswith(" lo 127.0.0.1:123") for line in listening),
                        self.daemon.text())

    def test_ignore_ipv6_keeps_the_ipv4_endpoints(self):
        self.check_no_ipv6_endpoint()
        me = self.net.host("client").ipv4
        self.assertTrue(any(line.endswith(f" eth0 {me}:123") for line in self.daemon.listening()),
                        self.daemon.text())

    def test_ignore_ipv6_holds_across_rescans(self):
        # The interface list is scanned again after the first seconds.
        time.sleep(4)
        self.check_no_ipv6_endpoint()

    def test_rate_limit_kiss_of_death(self):
        # With the default rate limit (average 2^3 s, minimum 2 s) a source
        # sending once a second overflows the bucket on its 14th packet: it
        # gets a kiss-of-death, the next eight get nothing, the 23rd again a
        # kiss-of-death.
        res = self.net.exec("gamma", [sys.executable, "-c", PACED_CLIENT,
                                      self.net.host("client").ipv4, "24"], timeout=60)
        lines = [line.split() for line in res.stdout.splitlines()]
        self.assertEqual(len(lines), 24, res.stderr)
        rate = b"RATE".hex()
        kinds = []
        for _, *rest in lines:
            if rest == ["none"]:
                kinds.append("none")
            elif rest[0] == "0" and rest[1] == rate:
                kinds.append("kod")
            else:
                kinds.append("reply")
        want = ["reply"] * 13 + ["kod"] + ["none"] * 8 + ["kod", "none"]
        self.assertEqual(kinds, want, res.stdout + self.daemon.text())


class OrphanServerTest(unittest.TestCase):
    """A server with no upstream serves as an orphan; a client on a clock
    0.3 s off steps to it once and then holds its clock within a millisecond
    or two (its drift file remembers the clock's frequency error)."""

    OFFSET = 0.3
    FREQ_PPM = 20.0

    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=["server", "client"], ipv4_net=IPV4_NET)
        cls.server = cls.client = None
        cls.clock = simclock.SimClock.create(offset=cls.OFFSET, freq_ppm=cls.FREQ_PPM)
        try:
            cls.server = Daemon(cls.net, "server",
                                "tos orphan 5 orphanwait 0\n"
                                "restrict default limited kod nomodify\n")
            if not wait_for(lambda: "Listening on routing socket" in cls.server.text()):
                raise RuntimeError("the server did not open its sockets:\n" + cls.server.text())
            cls.start_offset = cls.clock.true_offset()
            cls.first_seq = cls.clock.last_seq()
            # The drift file of an earlier run: the clock's frequency error.
            cls.client = Daemon(cls.net, "client", "server server iburst minpoll 4 maxpoll 4\n"
                                "logconfig =syncall +sysevents\n",
                                clock=cls.clock, args=["-f", "{dir}/tempusd.drift"],
                                files={"tempusd.drift": f"{-cls.FREQ_PPM:.3f}\n"})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for d in (cls.client, cls.server):
            if d is not None:
                d.stop()
        cls.clock.close()
        cls.net.close()

    def steps(self):
        return [c for c in self.clock.calls(self.first_seq)
                if c.pid == self.client.proc.pid and c.kind in ("clock_settime", "settimeofday")]

    def test_server_answers_as_an_orphan(self):
        def answer():
            res = self.net.exec("client", [sys.executable, "-c", QUERY,
                                           self.net.host("server").ipv4])
            return res.stdout.split()
        # Synchronised (leap indicator 0) at the orphan stratum.
        self.assertTrue(wait_for(lambda: answer() == ["0", "5"], timeout=10),
                        f"{answer()}\n{self.server.text()}")

    def test_client_steps_once_then_holds(self):
        self.assertGreater(self.start_offset, self.OFFSET - 0.01)
        self.assertTrue(wait_for(lambda: self.steps(), timeout=30),
                        f"no step; error {self.clock.true_offset():+.6f} s\n{self.client.text()}")
        step = self.steps()[0]
        self.assertEqual(step.kind, "clock_settime")
        sec, ns = step.value
        self.assertLess(abs(sec * 10**9 + ns - step.true_ns) * 1e-9, 0.005,
                        "the step did not land on the server's time")
        # Held for a minute: the true error stays small and no second step comes.
        worst = 0.0
        for _ in range(12):
            time.sleep(5)
            worst = max(worst, abs(self.clock.true_offset()))
            self.assertEqual(self.client.proc.poll(), None, self.client.text())
        self.assertLess(worst, 0.002, self.client.text())
        self.assertEqual(len(self.steps()), 1, self.steps())

    def test_client_logs_its_step(self):
        self.assertTrue(wait_for(lambda: self.steps(), timeout=30))
        self.assertRegex(self.client.text(), r"0\.0\.0\.0 [0-9a-f]{4} 0c clock_step -0\.\d{6} s")


if __name__ == "__main__":
    systest.main()
