"""privctl's configuration commands and statistics displays against tempusd.

tempusd runs under the test runner on host1 with `enable mode7`, a key file,
a request key and a control key; privctl and peerquery run on host2 under
the runner on the same simulated clock. Every change is sent by privctl,
acknowledged with "done!", and read back through mode 6 (a READSTAT and
peerquery's `rv`) and through privctl's own displays. The request items,
captured with tshark on host2, decode with scapy's NTPConfPeer,
NTPConfUnpeer, NTPConfRestrict and NTPConfTrap to the values asked for;
refused words, bad masks and out-of-range polls or versions send nothing."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

from scapy.all import IP, UDP, rdpcap
from scapy.layers.ntp import NTPConfPeer, NTPConfRestrict, NTPConfTrap, NTPConfUnpeer
from waiting import wait_for

REQ_KEY, REQ_SECRET = 7, "request-secret"
CTL_KEY, CTL_SECRET = 8, "control-secret"
SPARE_KEY, SPARE_SECRET = 9, "spare-secret"
NEW_KEY, NEW_SECRET = 10, "reread-secret"
STATIC_PEER = "192.0.2.77"

# A mode 6 READSTAT from host2: the association ids and status words.
READSTAT = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(struct.pack("!BBHHHHH", (2 << 3) | 6, 1, 1, 0, 0, 0, 0), (sys.argv[1], 123))
body = b""
while True:
    d = s.recv(2048)
    off, count = struct.unpack("!HH", d[8:12])
    body += d[12:12 + count]
    if not d[1] & 0x20:
        break
for i in range(0, len(body), 4):
    print("%d %d" % struct.unpack("!HH", body[i:i + 4]))
"""


class PrivctlChangesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="privctl-changes-")
        os.chmod(cls.dir, 0o755)
        cls.keys = os.path.join(cls.dir, "ntp.keys")
        cls.write_keys()
        cls.clock = simclock.SimClock.create()
        cls.runners = []
        h1 = cls.net.host("host1")
        cls.server = h1.ipv4
        try:
            conf = os.path.join(cls.dir, "tempusd.conf")
            with open(conf, "w") as f:
                f.write(f"keys {cls.keys}\n"
                        f"trustedkey {REQ_KEY} {CTL_KEY} {SPARE_KEY}\n"
                        f"requestkey {REQ_KEY}\ncontrolkey {CTL_KEY}\nenable mode7\n"
                        f"server {STATIC_PEER} minpoll 6 maxpoll 10\n")
            cls.log = os.path.join(cls.dir, "tempusd.log")
            r = cls.net.runner("host1", cls.clock)
            cls.runners.append(r)
            cls.daemon = r.start_daemon(["-c", conf], cls.log)
            cls.client = cls.net.runner("host2", cls.clock)
            cls.runners.append(cls.client)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for r in getattr(cls, "runners", []):
            r.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def write_keys(cls, extra=""):
        with open(cls.keys, "w") as f:
            f.write(f"{REQ_KEY} MD5 {REQ_SECRET}\n{CTL_KEY} MD5 {CTL_SECRET}\n"
                    f"{SPARE_KEY} MD5 {SPARE_SECRET}\n" + extra)
        os.chmod(cls.keys, 0o600)

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    # ---- the programs ----

    def privctl(self, *cmds, key=REQ_KEY, secret=REQ_SECRET):
        argv = [tempus_runner.program("privctl"), "-n", "-c", f"keyid {key}", "-c", f"passwd {secret}"]
        for c in cmds:
            argv += ["-c", c]
        return self.client.run(argv + [self.server], timeout=60)

    def peerquery(self, *cmds):
        argv = [tempus_runner.program("peerquery"), "-n"]
        for c in cmds:
            argv += ["-c", c]
        return self.client.run(argv + [self.server], timeout=60)

    def associations(self):
        res = self.net.exec("host2", ["/usr/bin/python3", "-c", READSTAT, self.server])
        self.assertEqual(res.returncode, 0, res.stderr)
        return [int(line.split()[0]) for line in res.stdout.splitlines()]

    def peer_vars(self):
        """{srcadr: {name: value}} of every association, through mode 6."""
        out = {}
        for aid in self.associations():
            res = self.peerquery(f"rv {aid} srcadr,hmode,hpoll,ppoll")
            self.assertEqual(res.returncode, 0, res.stderr)
            v = dict(re.findall(r"(\w+)=([^,\s]+)", res.stdout))
            out[v.get("srcadr")] = v
        return out

    def capture(self, fn):
        """Runs fn while tshark records port 123 on host2; the mode 7
        requests sent to the server, as (request code, item octets, size)."""
        pcap = os.path.join(self.dir, "cap%d.pcap" % time.monotonic_ns())
        ts = self.net.popen("host2", ["tshark", "-q", "-i", "eth0", "-f", "udp port 123", "-w", pcap],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0),
                            "tshark did not start")
            time.sleep(0.5)
            result = fn()
            time.sleep(0.5)
        finally:
            testnet.end_process(ts, signal.SIGINT)
        reqs = []
        for p in rdpcap(pcap):
            if UDP in p and IP in p and p[IP].dst == self.server and p[UDP].dport == 123:
                d = bytes(p[UDP].payload)
                if d and d[0] & 7 == 7:
                    n = ((d[4] & 0xf) << 8) | d[5]
                    size = ((d[6] & 0xf) << 8) | d[7]
                    reqs.append((d[3], d[8:8 + n * size], size, d))
        return result, reqs

    def assertDone(self, res, times=1):
        self.assertEqual(res.stdout, "done!\n" * times, res.stderr)
        self.assertEqual(res.stderr, "")

    # ---- associations ----

    def test_associations_added_and_removed(self):
        def run():
            return (self.privctl("addserver 192.0.2.50 iburst minpoll 4 maxpoll 6"),
                    self.privctl("addpeer 192.0.2.51 9 4"),
                    self.privctl("addpeer 192.0.2.52 minpoll 2", "addpeer 192.0.2.52 version 5",
                                 "addpeer 192.0.2.52 5 4 3", "addserver 192.0.2.52 fast"))
        (add1, add2, refused), reqs = self.capture(run)
        self.assertDone(add1)
        self.assertDone(add2)
        self.assertEqual(refused.stdout, "***min/max-poll must be within 3..17\n"
                                         "***invalid version number: 5\n"
                                         "*** '3' not understood\n"
                                         "*** 'fast' not understood\n")
        # Two requests only: the refused words sent nothing.
        self.assertEqual([(r[0], r[2]) for r in reqs], [(10, 168), (10, 168)])
        for (code, item, _, whole), want in zip(reqs, (
                dict(peeraddr="192.0.2.50", hmode=3, version=3, minpoll=4, maxpoll=6, flags=0x08,
                     keyid=0, ttl=0, v6_flag=0),
                dict(peeraddr="192.0.2.51", hmode=1, version=4, minpoll=6, maxpoll=10, flags=0x01,
                     keyid=9, ttl=0, v6_flag=0))):
            cp = NTPConfPeer(item)
            for k, v in want.items():
                self.assertEqual(int(cp.fields[k]) if k == "flags" else cp.fields[k], v, k)
            self.assertEqual(whole[1] & 0x80, 0x80, "signed")
            self.assertEqual(len(whole), 192 + 4 + 16)

        # Through mode 6: the associations and their modes and polls.
        peers = self.peer_vars()
        self.assertIn("192.0.2.50", peers)
        self.assertIn("192.0.2.51", peers)
        self.assertEqual(peers["192.0.2.50"]["hmode"], "3")
        self.assertEqual(peers["192.0.2.51"]["hmode"], "1")
        self.assertIn(int(peers["192.0.2.50"]["hpoll"]), range(4, 7))
        # And through privctl's own listing.
        lp = self.privctl("listpeers").stdout
        self.assertIn("client    192.0.2.50\n", lp)
        self.assertIn("sym_active 192.0.2.51\n", lp)
        # The version asked for, through privctl's showpeer.
        self.assertIn(", version 4, ", self.privctl("showpeer 192.0.2.51").stdout)

        (res, pre), reqs = self.capture(lambda: (self.privctl("unconfig 192.0.2.50 192.0.2.51"),
                                                 self.privctl(f"preset {STATIC_PEER}")))
        self.assertDone(res)
        self.assertDone(pre)
        self.assertEqual([(r[0], r[2]) for r in reqs], [(11, 24), (22, 24)])
        items = [NTPConfUnpeer(reqs[0][1][i:i + 24]) for i in (0, 24)]
        self.assertEqual([u.peeraddr for u in items], ["192.0.2.50", "192.0.2.51"])
        self.assertEqual(NTPConfUnpeer(reqs[1][1]).peeraddr, STATIC_PEER)
        peers = self.peer_vars()
        self.assertNotIn("192.0.2.50", peers)
        self.assertNotIn("192.0.2.51", peers)
        self.assertIn(STATIC_PEER, peers)
        self.assertNotIn("192.0.2.50", self.privctl("listpeers").stdout)

    def test_refused_change_keeps_the_current_implementation(self):
        # The daemon refuses a server on its own loopback; the connection
        # stays at implementation 3, so reslist names the bits with the
        # current table.
        res, reqs = self.capture(lambda: self.privctl("addserver 127.0.0.2", "reslist"))
        self.assertNotIn("done!", res.stdout)
        self.assertTrue(res.stderr, "the refusal is reported")
        self.assertIn("address          mask            count        flags", res.stdout)
        self.assertEqual(reqs[-1][0], 16)
        self.assertEqual(reqs[-1][3][2], 3, "reslist asks at implementation 3")
        # Error 3 at every size: the retry with the oldest item is refused
        # too, and both refusals are reported.
        self.assertEqual(res.stdout.splitlines()[0], "***Retrying command with old conf_peer size")
        refusal = "***Server reports a format error in the received packet (shouldn't happen)\n"
        self.assertEqual(res.stderr.count(refusal), 2, res.stderr)
        self.assertEqual([(r[0], r[3][2], r[2]) for r in reqs],
                         [(10, 3, 168), (10, 2, 144), (10, 2, 144), (10, 3, 16), (10, 2, 16),
                          (10, 2, 16), (16, 3, 0)])
        for code, _, size, whole in reqs[:-1]:
            self.assertEqual(NTPConfPeer(whole[8:8 + size] + bytes(168 - size)).peeraddr, "127.0.0.2")

    # ---- system options ----

    def test_enable_and_disable(self):
        def flags():
            out = self.privctl("sysinfo").stdout
            m = re.search(r"^system flags:\s+(.*)$", out, re.M)
            self.assertTrue(m, out)
            return m.group(1).split()
        self.assertDone(self.privctl("enable monitor stats"))
        self.assertIn("monitor", flags())
        self.assertIn("stats", flags())
        self.assertDone(self.privctl("disable monitor"))
        self.assertNotIn("monitor", flags())
        self.assertIn("stats", flags())
        self.assertDone(self.privctl("disable stats"))
        self.assertNotIn("stats", flags())
        res, reqs = self.capture(lambda: self.privctl("enable pll", "disable monitor nothing"))
        self.assertEqual(res.stdout, "Unknown flag pll\nUnknown flag nothing\n")
        self.assertEqual(reqs, [])

    # ---- restrictions ----

    def test_restrict_unrestrict_delrestrict(self):
        def row():
            out = self.privctl("reslist").stdout
            rows = [l for l in out.splitlines() if l.startswith("10.9.0.0 ")]
            return rows[0] if rows else None
        res, reqs = self.capture(lambda: (
            self.privctl("restrict 10.9.0.0 255.255.0.0 noquery nomodify ntpport"),
            self.privctl("restrict 10.9.0.0 255.0.255.0 noquery", "restrict 10.9.0.0 255.255.0.0 nosuch",
                         "delrestrict 10.9.0.0 255.255.0.0 ignore")))
        self.assertDone(res[0])
        self.assertEqual(res[1].stdout, "Invalid mask 255.0.255.0\nUnknown flag nosuch\n"
                                        "Flag ignore inappropriate\n")
        self.assertEqual(len(reqs), 1)
        cr = NTPConfRestrict(reqs[0][1])
        self.assertEqual((reqs[0][0], reqs[0][2]), (17, 48))
        self.assertEqual((cr.addr, cr.mask, int(cr.flags), cr.m_flags, cr.v6_flag),
                         ("10.9.0.0", "255.255.0.0", 0x0040 | 0x0080, 0x2000, 0))
        self.assertEqual(re.split(r"\s\s+", row()), ["10.9.0.0", "255.255.0.0", "0",
                                                     "ntpport, noquery, nomodify"])
        self.assertDone(self.privctl("unrestrict 10.9.0.0 255.255.0.0 nomodify ntpport"))
        self.assertTrue(row().endswith("  ntpport, noquery"), row())
        (res), reqs = self.capture(lambda: self.privctl("delrestrict 10.9.0.0 255.255.0.0 ntpport"))
        self.assertDone(res)
        cr = NTPConfRestrict(reqs[0][1])
        self.assertEqual((reqs[0][0], cr.addr, cr.mask, int(cr.flags), cr.m_flags), (19, "10.9.0.0", "255.255.0.0", 0, 0x2000))
        self.assertIsNone(row())

    # ---- statistics ----

    def test_displays_and_resets(self):
        res = self.privctl("iostats", "memstats", "timerstats", "authinfo", "ctlstats", "kerninfo")
        self.assertEqual(res.stderr, "")
        out = res.stdout
        labels = ["time since reset:", "receive buffers:", "received by int:", "total peer memory:",
                  "hash table counts:", "alarms handled:", "calls to transmit:", "stored keys:",
                  "expired keys:", "requests received:", "unknown op codes:", "pll offset:",
                  "frequency tolerance:"]
        for label in labels:
            self.assertIn(label, out)
        # The kernel state is the simulated kernel's.
        _, k = self.clock.query()
        self.assertIn("status:               %04x " % (k["status"] & 0xffff), out)
        self.assertIn("pll time constant:    %d\n" % k["constant"], out)
        keys = int(re.search(r"^stored keys:\s+(\d+)$", out, re.M).group(1))
        self.assertGreaterEqual(keys, 3)

        # The counters run; reset io and ctl sets their clocks back.
        time.sleep(2)
        before = self.privctl("iostats", "ctlstats").stdout
        since = [int(x) for x in re.findall(r"^time since reset:\s+(\d+)$", before, re.M)]
        res, reqs = self.capture(lambda: self.privctl("reset io ctl"))
        self.assertDone(res)
        self.assertEqual((reqs[0][0], reqs[0][1]), (21, struct.pack("!I", 0x02 | 0x40)))
        after = self.privctl("iostats", "ctlstats").stdout
        now = [int(x) for x in re.findall(r"^time since reset:\s+(\d+)$", after, re.M)]
        self.assertEqual(len(now), 2)
        for b, a in zip(since, now):
            self.assertLess(a, b)
        res, reqs = self.capture(lambda: self.privctl("reset io peers"))
        self.assertEqual(res.stdout, "Flag peers unknown\nNot done due to errors\n")
        self.assertEqual(reqs, [])

    # ---- keys ----

    def test_keys(self):
        # A key added to the file is known after readkeys.
        self.write_keys(f"{NEW_KEY} MD5 {NEW_SECRET}\n")
        before = self.privctl("authinfo").stdout
        self.assertDone(self.privctl("readkeys"))
        after = self.privctl("authinfo").stdout
        count = lambda t: int(re.search(r"^stored keys:\s+(\d+)$", t, re.M).group(1))
        self.assertEqual(count(after), count(before) + 1)
        res, reqs = self.capture(lambda: self.privctl(f"trustedkey {NEW_KEY}"))
        self.assertDone(res)
        self.assertEqual((reqs[0][0], reqs[0][1]), (26, struct.pack("!Q", NEW_KEY)))
        # requestkey: the old key is refused afterwards, the new one taken.
        self.assertDone(self.privctl(f"requestkey {NEW_KEY}"))
        try:
            old = self.privctl("readkeys")
            self.assertEqual(old.stdout, "")
            self.assertEqual(old.stderr, "***Permission denied\n")
            self.assertDone(self.privctl("readkeys", key=NEW_KEY, secret=NEW_SECRET))
        finally:
            self.assertDone(self.privctl(f"requestkey {REQ_KEY}", key=NEW_KEY, secret=NEW_SECRET))
        self.assertDone(self.privctl("readkeys"))
        # More ids than slots: named, nothing sent.
        res, reqs = self.capture(lambda: self.privctl("untrustedkey 1 2 3 4 5 6"))
        self.assertEqual(res.stderr, "***At most 4 key ids fit one request; nothing sent, left over: 5 6\n")
        self.assertEqual(reqs, [])

    def test_controlkey(self):
        def write(key, secret):
            return self.peerquery(f"keyid {key}", f"passwd {secret}", "writevar 0 leap=0")
        old = write(CTL_KEY, CTL_SECRET)
        self.assertDone(self.privctl(f"controlkey {SPARE_KEY}"))
        try:
            refused = write(CTL_KEY, CTL_SECRET)
            taken = write(SPARE_KEY, SPARE_SECRET)
        finally:
            self.assertDone(self.privctl(f"controlkey {CTL_KEY}"))
        # The daemon takes no write to leap; what matters is whether the
        # key passed: with the old key now the same answer as a stranger's.
        stranger = write(SPARE_KEY, "wrong-secret")
        self.assertEqual(refused.stderr, stranger.stderr)
        self.assertNotEqual(refused.stderr, taken.stderr)
        self.assertEqual(taken.stderr, old.stderr)
        self.assertEqual(write(CTL_KEY, CTL_SECRET).stderr, old.stderr)

    # ---- traps ----

    def test_traps(self):
        host2 = self.net.host("host2").ipv4
        (add, clr), reqs = self.capture(lambda: (self.privctl(f"addtrap {host2}"),
                                                 self.privctl(f"clrtrap {host2} 1234 {host2}")))
        self.assertEqual([(r[0], r[2]) for r in reqs[:1]], [(30, 48)])
        t = NTPConfTrap(reqs[0][1])
        self.assertEqual((t.trap_address, t.trap_port, t.local_address, t.v6_flag),
                         (host2, 18447, "0.0.0.0", 0))
        t = NTPConfTrap(reqs[-1][1])
        self.assertEqual((reqs[-1][0], t.trap_address, t.trap_port, t.local_address),
                         (31, host2, 1234, host2))
        res, reqs = self.capture(lambda: self.privctl(f"addtrap {host2} 99 ::1"))
        self.assertEqual(res.stderr, "***Cannot mix IPv4 and IPv6 addresses\n")
        self.assertEqual(reqs, [])
        self.assertDone(add)
        shown = self.privctl("traps").stdout
        self.assertIn(f"address {host2}, port 18447\n", shown)
        self.assertDone(self.privctl(f"clrtrap {host2}"))
        self.assertNotIn(f"address {host2}, port 18447\n", self.privctl("traps").stdout)

    # ---- interfaces ----

    def test_ifreload_after_an_address_is_added(self):
        res = self.privctl("ifstats")
        self.assertEqual(res.stderr, "")
        self.assertIn(self.server, res.stdout)
        self.assertNotIn("10.99.0.1", res.stdout)
        add = self.net.exec("host1", ["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"])
        self.assertEqual(add.returncode, 0, add.stderr)
        try:
            res = self.privctl("ifreload")
            self.assertEqual(res.stderr, "")
            rows = [l for l in res.stdout.splitlines() if " 10.99.0.1 " in l]
            self.assertEqual(len(rows), 1, res.stdout)
            self.assertEqual(rows[0].split()[1], "+", "a new endpoint")
            self.assertIn(" 10.99.0.1 ", self.privctl("ifstats").stdout)
        finally:
            self.net.exec("host1", ["ip", "addr", "del", "10.99.0.1/32", "dev", "lo"])

    def test_mode6_listings_through_peerquery(self):
        # peerquery's associations, reslist and ifstats against what
        # privctl shows.
        res = self.peerquery("associations")
        self.assertEqual(res.stderr, "")
        self.assertIn(STATIC_PEER, res.stdout + self.peerquery("peers").stdout)
        self.assertDone(self.privctl("restrict 10.8.0.0 255.255.0.0 notrap"))
        try:
            # The ordered lists are authenticated with the control key.
            res = self.peerquery(f"keyid {CTL_KEY}", f"passwd {CTL_SECRET}", "reslist")
            self.assertEqual(res.stderr, "")
            self.assertRegex(res.stdout, r"\n +\d+ 10\.8\.0\.0/16\n +[^\n]*notrap")
        finally:
            self.assertDone(self.privctl("delrestrict 10.8.0.0 255.255.0.0"))
        res = self.peerquery(f"keyid {CTL_KEY}", f"passwd {CTL_SECRET}", "ifstats")
        self.assertEqual(res.stderr, "")
        self.assertIn(self.server, res.stdout)

    def test_reference_clock_commands_report_no_data(self):
        res = self.privctl("clockstat 127.127.1.0", "clkbug 127.127.1.0", "fudge 127.127.1.0 time1 0.1",
                           "monlist")
        # No reference clocks, and an empty recently-seen list.
        self.assertEqual(res.stdout, "")
        self.assertEqual(res.stderr, "***Server reports data not found\n" * 4)


if __name__ == "__main__":
    systest.main(verbosity=2)
