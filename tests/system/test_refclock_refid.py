"""A reference clock's reference id through mode 7, mode 6 and privctl.

tempusd runs on host1 with two local clocks, 127.127.1.0 fudged to the id
TEST and 127.127.1.1 with the driver's own LOCL, `enable mode7`, a request
key and a control key; privctl and peerquery run on host2 on the same
simulated clock. From host2 a helper sends mode 7 clock-status (36) and
peer-information (2) requests; scapy's NTPPrivate reads each reply's
header and NTPInfoPeer the peer record. The clock record's last four
octets (its second fudge value) must carry the id as the peer record's
refid and the NTP packet carry it, the first character in the first
octet. privctl's `fudge ADDR val2 N` (N the number whose most significant
octet is the first character) and run-time configuration's `fudge ...
refid` must read back alike through mode 7, privctl's clockstat and
mode 6 (`rv` and `peers`)."""

import json
import os
import re
import shutil
import socket
import tempfile
import unittest

import simclock
import systest
import tempus_runner
import testnet

from scapy.layers.ntp import NTPInfoPeer, NTPInfoPeerList, NTPPrivate

REQ_KEY, REQ_SECRET = 7, "request-secret"
CTL_KEY, CTL_SECRET = 8, "control-secret"
TEST_CLOCK, LOCL_CLOCK = "127.127.1.0", "127.127.1.1"
CLOCK_RECORD = 52  # info_clock; fudgeval2 is its last field

# Runs on host2: sends the request given in hex to argv[1] port 123 and
# prints the reply datagrams as a JSON list of hex strings.
ASK = r"""
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(bytes.fromhex(sys.argv[2]), (sys.argv[1], 123))
got, deadline = [], time.monotonic() + 3
while time.monotonic() < deadline:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        d = s.recv(4096)
    except OSError:
        continue
    got.append(d.hex())
    if not d[0] & 0x40:
        break
print(json.dumps(got))
"""


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def id_number(text):
    """The number privctl's `val2` takes for an id: its first character in
    the most significant octet."""
    return int.from_bytes(text.encode().ljust(4, b"\0"), "big")


class RefclockRefidTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="refclock-refid-")
        os.chmod(cls.dir, 0o755)
        cls.clock = simclock.SimClock.create()
        cls.runners = []
        cls.server = cls.net.host("host1").ipv4
        try:
            keys = os.path.join(cls.dir, "ntp.keys")
            with open(keys, "w") as f:
                f.write(f"{REQ_KEY} MD5 {REQ_SECRET}\n{CTL_KEY} MD5 {CTL_SECRET}\n")
            os.chmod(keys, 0o600)
            conf = os.path.join(cls.dir, "tempusd.conf")
            with open(conf, "w") as f:
                f.write(f"keys {keys}\ntrustedkey {REQ_KEY} {CTL_KEY}\n"
                        f"requestkey {REQ_KEY}\ncontrolkey {CTL_KEY}\nenable mode7\n"
                        f"server {TEST_CLOCK}\nfudge {TEST_CLOCK} refid TEST\n"
                        f"server {LOCL_CLOCK}\n")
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

    # ---- the programs and the wire ----

    def privctl(self, *cmds):
        argv = [tempus_runner.program("privctl"), "-n", "-c", f"keyid {REQ_KEY}",
                "-c", f"passwd {REQ_SECRET}"]
        for c in cmds:
            argv += ["-c", c]
        return self.client.run(argv + [self.server], timeout=60)

    def peerquery(self, *cmds):
        argv = [tempus_runner.program("peerquery"), "-n", "-c", f"keyid {CTL_KEY}",
                "-c", f"passwd {CTL_SECRET}"]
        for c in cmds:
            argv += ["-c", c]
        res = self.client.run(argv + [self.server], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res

    def ask(self, code, item, size):
        req = bytes(NTPPrivate(response=0, more=0, version=2, mode=7, auth=0, seq=0,
                               implementation=3, request_code=code, err=0, nb_items=1,
                               mbz=0, data_item_size=size))[:8] + item
        req = req.ljust(192, b"\0")
        res = self.net.exec("host2", ["/usr/bin/python3", "-c", ASK, self.server, req.hex()])
        self.assertEqual(res.returncode, 0, res.stderr)
        got = [bytes.fromhex(d) for d in json.loads(res.stdout)]
        self.assertEqual(len(got), 1, f"request {code}: one reply datagram")
        d = got[0]
        h = NTPPrivate(d)
        self.assertEqual((h.response, h.mode, h.request_code, h.err, h.nb_items),
                         (1, 7, code, 0, 1), f"request {code}: {d.hex()}")
        return d[8:8 + h.data_item_size]

    def clock_octets(self, clock):
        """The second fudge value of the clock-status record, as sent."""
        rec = self.ask(36, socket.inet_aton(clock), 4)
        self.assertEqual(len(rec), CLOCK_RECORD)
        self.assertEqual(rec[:4], socket.inet_aton(clock))
        return rec[48:52]

    def peer_refid_octets(self, clock):
        rec = self.ask(2, bytes(NTPInfoPeerList(addr=clock, port=123)), 32)
        p = NTPInfoPeer(rec)
        self.assertEqual(p.srcaddr, clock)
        return socket.inet_aton(p.refid)

    def clockstat_id(self, clock):
        res = self.privctl(f"clockstat {clock}")
        self.assertEqual(res.stderr, "")
        m = re.search(r"^reference ID:         (.*)$", res.stdout, re.M)
        self.assertIsNotNone(m, res.stdout)
        return m.group(1)

    def mode6_refids(self):
        """{clock address: (refid of `rv`, refid column of `peers`)}."""
        ids = [int(line.split()[1]) for line in self.peerquery("associations").stdout.splitlines()
               if re.match(r"\s*\d+\s+\d+\s", line)]
        rv = {}
        for aid in ids:
            v = dict(re.findall(r"(\w+)=([^,\s]*)", self.peerquery(f"rv {aid} srcadr,refid").stdout))
            rv[v.get("srcadr")] = v.get("refid")
        cols = {}
        for line in self.peerquery("peers").stdout.splitlines():
            f = line.split()
            if len(f) >= 2 and f[0].lstrip("*#o+x.-") in rv:
                cols[f[0].lstrip("*#o+x.-")] = f[1]
        return {a: (rv[a], cols.get(a)) for a in rv}

    def assertIdEverywhere(self, clock, text):
        octets = text.encode().ljust(4, b"\0")
        self.assertEqual(self.clock_octets(clock), octets, "the clock-status record")
        self.assertEqual(self.peer_refid_octets(clock), octets, "the peer record")
        self.assertEqual(self.clockstat_id(clock), text, "privctl's clockstat")
        rv, col = self.mode6_refids()[clock]
        self.assertEqual(rv, text, "mode 6 rv")
        self.assertEqual(col, f".{text}.", "peerquery's peers")

    # ---- cases ----

    def test_configured_and_driver_ids_travel_first_character_first(self):
        for clock, text in ((TEST_CLOCK, "TEST"), (LOCL_CLOCK, "LOCL")):
            with self.subTest(clock=clock):
                self.assertIdEverywhere(clock, text)

    def test_privctl_fudge_val2_sets_the_id_every_client_sees(self):
        try:
            for text in ("PPS", "ABCD"):
                with self.subTest(id=text):
                    res = self.privctl(f"fudge {TEST_CLOCK} val2 {id_number(text)}")
                    self.assertEqual((res.stdout, res.stderr), ("done!\n", ""))
                    self.assertIdEverywhere(TEST_CLOCK, text)
        finally:
            self.privctl(f"fudge {TEST_CLOCK} val2 {id_number('TEST')}")

    def test_run_time_configuration_with_a_three_character_id(self):
        res = self.peerquery(f":config fudge {LOCL_CLOCK} refid GPS")
        self.assertIn("Config Succeeded", res.stdout, res.stderr)
        try:
            self.assertIdEverywhere(LOCL_CLOCK, "GPS")
        finally:
            self.peerquery(f":config fudge {LOCL_CLOCK} refid LOCL")


if __name__ == "__main__":
    systest.main()
