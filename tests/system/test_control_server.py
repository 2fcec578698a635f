"""The mode 6 control server end to end.

Two daemons run under the test runner in namespaces of their own, with a
key file and a control key; one of them with authentication disabled. From
a third namespace a script sends a table of control requests (header
defects, versions, length and count mismatches, MACs absent, of another
key, wrong or of a bad length, the operation codes, item lists, repeats,
over-long values) and records every datagram that comes back. Each outcome
(silence, an error, a reply) is checked with scapy's NTPControl and, from a
capture of the same exchange, with tshark; MACs are verified here with
hashlib. Every case's reply-to-request octet ratio is printed and the
refusal rule asserted: a request that is refused or dropped never gets
back more octets than it sent, except the MAC it asked for.
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

from scapy.layers.ntp import NTPControl
from waiting import wait_for

KEY1 = b"ctlsecret1"    # the control key, 1 (MD5)
KEY2 = b"othersecret2"  # trusted, but not the control key, 2 (MD5)
KEY3 = b"sha1secret3"   # the control key of the daemon without auth, 3 (SHA1)
KEYS = {1: ("md5", KEY1), 2: ("md5", KEY2), 3: ("sha1", KEY3)}

# Runs inside the peer's namespace: sends each request in turn from one
# socket and collects every datagram that comes back within the wait.
SENDER = r"""
import json, socket, sys, time
cases = json.load(sys.stdin)
out = []
socks = {}
for c in cases:
    s = socks.get(c["to"])
    if s is None:
        s = socks[c["to"]] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
    s.settimeout(0.05)
    while True:  # nothing stale from an earlier case
        try:
            s.recvfrom(4096)
        except OSError:
            break
    s.sendto(bytes.fromhex(c["req"]), (c["to"], 123))
    got = []
    deadline = time.monotonic() + c["wait"]
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, _ = s.recvfrom(4096)
            got.append(data.hex())
        except OSError:
            pass
    out.append(got)
print(json.dumps(out))
"""

SEQ0 = 0x4d00


def header(op, seq, version=2, assoc=0, offset=0, count=None, data=b"", flags=0):
    count = len(data) if count is None else count
    return struct.pack("!BBHHHHH", (version << 3) | 6, flags | op, seq, 0, assoc, offset,
                       count) + data


def padded(msg, n):
    return msg + bytes(-len(msg) % n)


def with_mac(msg, keyid, digest=None, key=None):
    """msg padded to 8 octets, the key identifier and the digest (computed
    with key unless a digest is given)."""
    body = padded(msg, 8)
    if digest is None:
        kind, secret = KEYS[keyid] if key is None else ("md5", key)
        digest = hashlib.new(kind, secret + body).digest()
    return body + struct.pack("!I", keyid) + digest


def request(op, seq, data=b"", mac=None, **kw):
    msg = padded(header(op, seq, data=data, **kw), 4)
    if mac is None:
        return msg
    return with_mac(header(op, seq, data=data, **kw), *mac)


class Case:
    def __init__(self, name, req, expect, to="auth", wait=0.25, error=None, items=None,
                 no_items=None, mac=None, version=2, status=None, text=None):
        self.name, self.req, self.expect, self.to, self.wait = name, req, expect, to, wait
        self.error, self.items, self.no_items, self.mac = error, items, no_items, mac
        self.version, self.status, self.text = version, status, text
        self.seq = struct.unpack("!H", req[2:4])[0] if len(req) >= 4 else None


def parse_mac(raw, count, keyid):
    """The MAC of a reply: behind the header for error replies (count 0),
    else behind the data padded to 8 octets. scapy misplaces it in both
    cases when count is 4 modulo 8, so it is found here by hand."""
    at = 12 if raw[1] & 0x40 else 12 + count + (-(12 + count) % 8)
    mac = raw[at:]
    return at, mac


class ControlServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=3)
        cls.dir = tempfile.mkdtemp(prefix="control-server-")
        os.chmod(cls.dir, 0o755)
        keys = os.path.join(cls.dir, "ntp.keys")
        with open(keys, "w") as f:
            f.write("1 MD5 %s\n2 MD5 %s\n3 SHA1 %s\n" % (KEY1.decode(), KEY2.decode(),
                                                      KEY3.decode()))
        os.chmod(keys, 0o600)
        cls.clock = simclock.SimClock.create()
        cls.daemons = []
        cls.runners = []
        try:
            cls.auth = cls.start("host1", "auth", keys, "trustedkey 1 2\ncontrolkey 1\n"
                                 "logconfig =syncall +sysevents\n"
                                 "setvar myvar = \"hello\" default\nsetvar rovar = \"fixed\"\n")
            cls.noauth = cls.start("host3", "noauth", keys,
                                   "trustedkey 3\ncontrolkey 3\ndisable auth\n")
            cls.results = cls.exchange(cls.table())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, host, name, keys, extra):
        conf = os.path.join(cls.dir, name + ".conf")
        log = os.path.join(cls.dir, name + ".log")
        with open(conf, "w") as f:
            f.write("keys %s\n%s" % (keys, extra))
        runner = cls.net.runner(host, cls.clock)
        cls.runners.append(runner)
        proc = runner.start([tempus_runner.program("tempusd"), "-n", "-c", conf, "-l", log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.daemons.append(proc)

        def text():
            try:
                with open(log) as f:
                    return f.read()
            except OSError:
                return ""
        if not wait_for(lambda: "Listening on routing socket" in text()):
            raise RuntimeError(f"{name} did not open its sockets:\n" + text())
        return {"addr": cls.net.host(host).ipv4, "log": text}

    @classmethod
    def tearDownClass(cls):
        for d in getattr(cls, "daemons", []):
            d.stop()
        for r in getattr(cls, "runners", []):
            r.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def table(cls):
        seq = iter(range(SEQ0, SEQ0 + 1000))
        s = lambda: next(seq)  # noqa: E731
        long_value = b"myvar=" + b"x" * 128
        cases = [
            # Header defects: never answered.
            Case("eleven octets", header(1, s())[:11], "silent"),
            Case("response bit", request(1, s(), flags=0x80), "silent"),
            Case("error bit", request(1, s(), flags=0x40), "silent"),
            Case("more bit", request(1, s(), flags=0x20), "silent"),
            Case("error and more bits", request(1, s(), flags=0x60), "silent"),
            Case("offset not zero", request(1, s(), offset=4), "silent"),
            Case("version 0", request(1, s(), version=0), "silent"),
            Case("version 5", request(1, s(), version=5), "silent"),
            Case("version 7", request(1, s(), version=7), "silent"),
        ]
        for v in (1, 2, 3, 4):
            cases.append(Case(f"version {v}", request(0, s(), version=v), "reply", version=v))
        cases += [
            # Lengths and counts.
            Case("length not a multiple of 4", header(1, s(), data=b"ab"), "error", error=2),
            Case("count beyond the data", header(1, s(), count=4), "error", error=2),
            Case("count beyond the data, padded", request(2, s(), data=b"leap", count=12),
                 "error", error=2),
            # Operation codes.
            Case("op 0 status only", request(0, s()), "reply", items=[]),
            Case("op 1 association list", request(1, s()), "reply", items=[]),
            Case("op 2 default variables", request(2, s()), "reply",
                 items=["version", "processor", "system", "leap", "stratum", "myvar"],
                 no_items=["rovar"]),
            Case("op 3 without MAC", request(3, s(), data=b"leap=1"), "error", error=1),
            Case("op 4 no clock", request(4, s()), "error", error=4),
            Case("op 5 refused", request(5, s()), "error", error=1),
            Case("op 7 is not a request", request(7, s()), "error", error=3),
            Case("op 31 without a trap", request(31, s()), "error", error=4),
            Case("op 13 unused", request(13, s()), "error", error=3),
            Case("op 30 unused", request(30, s()), "error", error=3),
            Case("op 2 unknown association", request(2, s(), assoc=999), "error", error=4),
            # Items.
            Case("items in code order", request(2, s(), data=b"stratum, leap"), "reply",
                 items=["leap", "stratum"]),
            Case("repeated item once", request(2, s(), data=b"leap,leap,leap"), "reply",
                 items=["leap"]),
            Case("unknown variable", request(2, s(), data=b"leap,nosuch"), "error", error=5),
            Case("user variable read whole", request(2, s(), data=b"rovar"), "reply",
                 items=["rovar=fixed"]),
            Case("value of 127 characters", request(2, s(), data=b"leap=" + b"y" * 127), "reply",
                 items=["leap"]),
            Case("value of 128 characters", request(2, s(), data=long_value), "error", error=2),
            # The built-in names fill the item up to "authdelay"; the first
            # user variable's name no longer fits, so none follows.
            Case("name list", request(2, s(), data=b"sys_var_list"), "reply",
                 text=b'sys_var_list="leap,stratum,precision,rootdelay,', ),
            # MACs.
            Case("reply in fragments", request(2, s(), data=b"version,clock,sys_var_list,system"),
                 "reply", items=["version", "clock", "system"]),
            Case("fragments with MAC", request(2, s(), data=b"version,clock,sys_var_list,system",
                                               mac=(1,)),
                 "reply", items=["version", "clock", "system"], mac=1),
            Case("op 2 with MAC", request(2, s(), data=b"leap", mac=(1,)), "reply",
                 items=["leap"], mac=1),
            Case("op 2 count 4 mod 8 with MAC", request(2, s(), data=b"leap,tc", mac=(1,)),
                 "reply", items=["leap", "tc"], mac=1),
            Case("op 2 unknown name with MAC", request(2, s(), data=b"tc,x", mac=(1,)),
                 "error", error=5, mac=1),
            Case("op 3 leap with the control key", request(3, s(), data=b"leap=2", mac=(1,)),
                 "error", error=0, mac=1),
            Case("op 3 leap above 3", request(3, s(), data=b"leap=4", mac=(1,)), "error",
                 error=6, mac=1),
            Case("op 3 leap not a number", request(3, s(), data=b"leap=x", mac=(1,)), "error",
                 error=2, mac=1),
            Case("op 3 read-only variable", request(3, s(), data=b"stratum=3", mac=(1,)),
                 "error", error=1, mac=1),
            Case("op 3 unknown variable", request(3, s(), data=b"nosuch=3", mac=(1,)), "error",
                 error=5, mac=1),
            Case("op 3 over-long value", request(3, s(), data=long_value, mac=(1,)), "error",
                 error=2, mac=1),
            Case("op 3 with another trusted key", request(3, s(), data=b"leap=2", mac=(2,)),
                 "error", error=1, mac=2),
            Case("op 3 with a wrong digest", request(3, s(), data=b"leap=2",
                                                      mac=(1, None, b"wrongsecret")),
                 "error", error=1, mac=0),
            Case("op 3 MAC of a key identifier alone",
                 request(3, s(), data=b"leap=2", mac=(1, b"")), "error", error=1, mac=0),
            Case("op 3 MAC of 28 octets", request(3, s(), data=b"leap=2",
                                                   mac=(1, bytes(24))), "error", error=1),
            Case("op 3 MAC of an unknown key", request(3, s(), data=b"leap=2",
                                                        mac=(9, None, b"nokey")),
                 "error", error=1),
            Case("op 8 without MAC", request(8, s(), data=b"server 1.2.3.4"), "error", error=1),
            Case("op 2 unauthenticated after", request(2, s(), data=b"leap"), "reply",
                 items=["leap"]),
            # Authentication disabled: a MAC is ignored.
            Case("disable auth: op 3 with the control key",
                 request(3, s(), data=b"leap=2", mac=(3,)), "error", error=1, to="noauth"),
            Case("disable auth: op 2 with MAC", request(2, s(), data=b"leap", mac=(3,)),
                 "reply", items=["leap"], to="noauth"),
        ]
        return cases

    @classmethod
    def exchange(cls, cases):
        peer = cls.net.host("host2")
        pcap = os.path.join(cls.dir, "control.pcap")
        cap = cls.net.popen("host2", ["tshark", "-q", "-i", "eth0", "-f", "udp port 123",
                                      "-w", pcap],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.2)
        # tshark says when it captures; give it a moment in any case.
        wait_for(lambda: os.path.exists(pcap), timeout=10)
        time.sleep(0.5)
        payload = [{"req": c.req.hex(), "to": (cls.auth if c.to == "auth" else cls.noauth)["addr"],
                    "wait": c.wait} for c in cases]
        res = cls.net.exec("host2", ["/usr/bin/python3", "-c", SENDER],
                           input=json.dumps(payload), timeout=120)
        if res.returncode != 0:
            raise RuntimeError("sender: " + res.stderr)
        time.sleep(0.5)
        testnet.end_process(cap, sig=2)
        replies = json.loads(res.stdout)
        for c, got in zip(cases, replies):
            c.replies = [bytes.fromhex(h) for h in got]
        cls.tshark = cls.read_capture(pcap, peer.ipv4)
        cls.cases = cases
        return cases

    @staticmethod
    def read_capture(pcap, peer_addr):
        fields = ["ip.src", "ip.dst", "udp.length", "ntp.ctrl.flags2.r", "ntp.ctrl.flags2.error",
                  "ntp.ctrl.flags2.more", "ntp.ctrl.flags2.opcode", "ntp.ctrl.sequence",
                  "ntp.ctrl.offset", "ntp.ctrl.count"]
        argv = ["tshark", "-r", pcap, "-d", "udp.port==123,ntp", "-T", "fields",
                "-E", "separator=|"]
        for f in fields:
            argv += ["-e", f]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        rows = []
        for line in out.stdout.splitlines():
            v = line.split("|")
            if len(v) != len(fields) or v[1] != peer_addr or not v[7]:
                continue
            rows.append({"len": int(v[2]) - 8, "r": v[3] in ("1", "True"),
                         "error": v[4] in ("1", "True"), "more": v[5] in ("1", "True"),
                         "op": int(v[6], 0), "seq": int(v[7], 0), "offset": int(v[8], 0),
                         "count": int(v[9], 0)})
        return rows

    def check_mac(self, c, raw, count):
        at, mac = parse_mac(raw, count, c.mac)
        if c.mac is None:
            self.assertEqual(mac.strip(b"\0"), b"", f"{c.name}: no MAC expected")
            return
        self.assertGreaterEqual(len(mac), 4, f"{c.name}: MAC missing")
        keyid = struct.unpack("!I", mac[:4])[0]
        self.assertEqual(keyid, c.mac, c.name)
        if c.mac == 0:
            self.assertEqual(len(mac), 4, f"{c.name}: a failed check gets the key id alone")
            return
        if c.mac not in KEYS:
            self.assertEqual(len(mac), 4, f"{c.name}: no digest for an unknown key")
            return
        kind, secret = KEYS[c.mac]
        self.assertEqual(mac[4:], hashlib.new(kind, secret + raw[:at]).digest(),
                         f"{c.name}: digest")

    def test_table(self):
        print()
        print(f"{'case':45s} {'outcome':10s} {'req':>5s} {'reply':>6s} ratio")
        for c in self.cases:
            with self.subTest(c.name):
                total = sum(len(r) for r in c.replies)
                outcome = "silent" if not c.replies else (
                    "error" if c.replies[0][1] & 0x40 else "reply")
                print(f"{c.name:45s} {outcome:10s} {len(c.req):5d} {total:6d} "
                      f"{total / len(c.req):.2f}")
                self.assertEqual(outcome, c.expect, f"{c.name}: {[r.hex() for r in c.replies]}")
                for r in c.replies:
                    self.assertLessEqual(len(r), 516, c.name)
                    self.assertEqual(len(r) % 4, 0, c.name)
                if c.expect == "silent":
                    continue
                if c.expect == "error":
                    self.check_error(c)
                else:
                    self.check_reply(c)

    def check_error(self, c):
        self.assertEqual(len(c.replies), 1, f"{c.name}: one reply per request")
        raw = c.replies[0]
        p = NTPControl(raw)
        self.assertEqual((p.response, p.err, p.more), (1, 1, 0), c.name)
        self.assertEqual(p.op_code, c.req[1] & 0x1f, c.name)
        self.assertEqual(p.sequence, c.seq, c.name)
        self.assertEqual(p.count, 0, c.name)
        self.assertEqual(raw[4], c.error, f"{c.name}: error code")
        self.assertEqual(raw[5], 0, c.name)
        self.check_mac(c, raw, 0)
        # The refusal rule: never more than was sent, beside the MAC.
        at, _ = parse_mac(raw, 0, c.mac)
        self.assertLessEqual(at, len(c.req), c.name)

    def check_reply(self, c):
        offset = 0
        text = b""
        for i, raw in enumerate(c.replies):
            p = NTPControl(raw)
            last = i == len(c.replies) - 1
            self.assertEqual((p.response, p.err), (1, 0), c.name)
            self.assertEqual(p.more, 0 if last else 1, f"{c.name}: more bit of fragment {i}")
            self.assertEqual(p.version, c.version, c.name)
            self.assertEqual(p.mode, 6, c.name)
            self.assertEqual(p.op_code, c.req[1] & 0x1f, c.name)
            self.assertEqual(p.sequence, c.seq, c.name)
            self.assertEqual(p.offset, offset, f"{c.name}: offsets follow each other")
            count = struct.unpack("!H", raw[10:12])[0]
            self.assertLessEqual(count, 468, c.name)
            self.assertGreaterEqual(len(raw), 12 + count, c.name)
            text += raw[12:12 + count]
            offset += count
            self.check_mac(c, raw, count)
            if c.mac is None:
                self.assertEqual(len(raw), 12 + count + (-(12 + count) % 4),
                                 f"{c.name}: count without padding")
        if c.text is not None:
            self.assertTrue(text.startswith(c.text), f"{c.name}: {text!r}")
            self.assertTrue(text.endswith(b',authdelay"\r\n'), f"{c.name}: {text!r}")
        if c.items is not None:
            items = [i.strip() for i in text.decode().replace("\r\n", "").split(",") if i.strip()]
            names = [i.split("=", 1)[0] for i in items]
            for want in c.items:
                if "=" in want:
                    self.assertIn(want, items, c.name)
                else:
                    self.assertIn(want, names, f"{c.name}: {text!r}")
            if c.items and all("=" not in w for w in c.items) and len(c.items) <= 2:
                self.assertEqual(names, c.items, f"{c.name}: order and repeats")
            if c.items == []:
                self.assertEqual(text, b"", c.name)
            for unwanted in c.no_items or []:
                self.assertNotIn(unwanted, names, c.name)

    def test_long_replies_come_in_fragments(self):
        for name in ("reply in fragments", "fragments with MAC"):
            c = next(c for c in self.cases if c.name == name)
            self.assertGreaterEqual(len(c.replies), 2, name)

    def test_tshark_sees_the_same_replies(self):
        seen = {}
        for row in self.tshark:
            if row["r"]:
                seen.setdefault(row["seq"], []).append(row)
        for c in self.cases:
            with self.subTest(c.name):
                rows = seen.get(c.seq, [])
                self.assertEqual(len(rows), len(c.replies), f"{c.name}: {rows}")
                offset = 0
                for i, (row, raw) in enumerate(zip(rows, c.replies)):
                    self.assertEqual(row["len"], len(raw), c.name)
                    self.assertEqual(row["error"], bool(raw[1] & 0x40), c.name)
                    self.assertEqual(row["more"], i < len(rows) - 1, c.name)
                    self.assertEqual(row["op"], c.req[1] & 0x1f, c.name)
                    self.assertEqual(row["offset"], offset, c.name)
                    offset += row["count"]

    def test_counters_and_warning(self):
        # The over-long value warns once (and at most once in 300 s).
        log = self.auth["log"]()
        self.assertEqual(log.count("Possible 'tempusdx' exploit from"), 1, log)


if __name__ == "__main__":
    systest.main()
