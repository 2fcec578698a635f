"""Two tempusd complete the Autokey exchange. For each identity scheme
(none, IFF, GQ, MV) a pair of namespaces holds an orphan-mode server
with a trusted certificate from certsmith and a client configured
`server ... autokey` (with `ident` for the schemes) on short polls; the
pairs run side by side, each on its own simulated clock. The client's
crypto statistics show the steps in order, its association's Autokey
status read through peerquery shows the exchange complete, and it
synchronises through that association. A client given a wrong parameter
file stops at identity; one whose file is missing or corrupt asks the
null request and runs on. A pair on clocks past 2036-02-07 with
certificates made there completes the exchange too, and so do symmetric
peers and a broadcast server with its client. tshark decodes the
fields on the link and hashlib checks the MACs of packets with fields; a
fake server in Python that sends a certificate with one byte changed
never gets the client's trail complete, and a reply replayed from the
server's address is dropped as a duplicate."""

import hashlib
import os
import re
import socket
import struct
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

from scapy.all import IP, UDP, rdpcap
from waiting import wait_for

AK_CERT, AK_VERIFIED, AK_PROVEN, AK_COOKIE = 0x100, 0x200, 0x400, 0x800
AK_AUTOKEY, AK_SIGNED, AK_LEAP = 0x1000, 0x2000, 0x4000
DONE = AK_CERT | AK_VERIFIED | AK_PROVEN | AK_COOKIE | AK_AUTOKEY | AK_SIGNED | AK_LEAP
NTP_UNIX_DELTA = 2208988800
# A day into the second NTP era (it begins 2036-02-07 06:28:16 UTC).
ERA1 = 2**32 - NTP_UNIX_DELTA + 86400

# A leap-second table: the last leap 2017-01-01, expiring 2035-01-01.
LEAP_FILE = """#$ 3676924800
#@ 4260211200
2272060800	10	# 1 Jan 1972
2287785600	11	# 1 Jul 1972
3644697600	36	# 1 Jul 2015
3692217600	37	# 1 Jan 2017
"""

SCHEME_OPTS = {"tc": [], "iff": ["-I"], "gq": ["-G"], "mv": ["-V", "2"]}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def exports(text):
    """The files certsmith exported on standard output, by name."""
    out = {}
    for block in re.split(r"(?m)^(?=# ntpkey_)", text):
        m = re.match(r"# (ntpkey_[a-z]+_[^.\s]+)\.\d+\n", block)
        if m:
            out[m.group(1)] = block
    return out


class Host:
    """One tempusd with its keys, configuration, log and statistics."""

    def __init__(self, net, name, clock, root, tag):
        self.root = os.path.join(root, tag)
        self.keys = os.path.join(self.root, "keys")
        self.stats = os.path.join(self.root, "stats")
        os.makedirs(self.keys)
        os.makedirs(self.stats)
        self.runner = net.runner(name, clock)
        self.log = os.path.join(self.root, "tempusd.log")
        self.daemon = None

    def certsmith(self, *args):
        res = self.runner.run([tempus_runner.program("certsmith"), *args], cwd=self.keys,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if res.returncode != 0:
            raise RuntimeError("certsmith failed: %s" % res.stderr[-2000:])
        return res.stdout

    def put(self, name, text):
        with open(os.path.join(self.keys, name), "w") as f:
            f.write(text)

    def start(self, lines):
        conf = os.path.join(self.root, "ntp.conf")
        with open(conf, "w") as f:
            f.write(f"keysdir {self.keys}\nstatsdir {self.stats}/\nstatistics cryptostats\n"
                    "filegen cryptostats file cryptostats type none enable\n")
            f.write("".join(l + "\n" for l in lines))
        self.daemon = self.runner.start([tempus_runner.program("tempusd"), "-n", "-c", conf,
                                         "-l", self.log],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def cryptostats(self):
        return read(os.path.join(self.stats, "cryptostats"))

    def log_text(self):
        return read(self.log)

    def peerquery(self, *commands):
        argv = [tempus_runner.program("peerquery"), "-n"]
        for c in commands:
            argv += ["-c", c]
        res = self.runner.run(argv + ["127.0.0.1"], timeout=30, cwd=self.root,
                              env_extra={"HOME": self.root, "TZ": "UTC"},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return res.stdout + res.stderr

    def close(self):
        if self.daemon is not None:
            self.daemon.stop()
        self.runner.close()


class Pair:
    """A server "alpha" and a client "beta" on one link and one clock.
    par: "good" (the server's exported parameters), "wrong" (another
    group's), "missing" or "corrupt"."""

    def __init__(self, scheme, root, par="good", clock_at=None, capture=False,
                 symmetric=False, broadcast=False):
        self.scheme = scheme
        self.root = root
        self.net = testnet.TestNet(hosts=2)
        self.capture = None
        if broadcast:
            # Broadcast addresses as a normal network has them.
            for h in self.net.hosts:
                for args in (("del", f"{h.ipv4}/24"), ("add", f"{h.ipv4}/24", "brd", "+")):
                    subprocess.run(["ip", "-n", h.netns, "addr", *args, "dev", "eth0"],
                                   check=True, capture_output=True, timeout=20)
        self.clock = simclock.SimClock.create(offset=0.0) if clock_at is None else \
            simclock.SimClock.create(offset=clock_at - time.time())
        self.server = Host(self.net, "host1", self.clock, root, "server")
        self.client = Host(self.net, "host2", self.clock, root, "client")
        opts = SCHEME_OPTS[scheme]
        # IFF's server certificate is valid past 2036 on a present clock.
        life = ["-l", "4000" if scheme == "iff" else "400"]
        ident = []
        if scheme == "tc":
            self.server.certsmith("-T", "-m", "512", "-s", "alpha", "-p", "secret", *life)
        else:
            out = self.server.certsmith("-T", "-m", "512", "-s", "alpha", "-p", "secret",
                                        *life, *opts, "-e", "-q", "secret")
            files = exports(out)
            if scheme == "mv":
                self.server.put("ntpkey_mvkey_alpha", files["ntpkey_mvkey_alpha"])
            parname = f"ntpkey_{scheme}par_alpha"
            if par == "good":
                self.client.put(parname, files[parname])
            elif par == "wrong":
                other = Host(self.net, "host2", self.clock, root, "other")
                try:
                    ofiles = exports(other.certsmith("-m", "512", "-s", "alpha", "-p", "x",
                                                     *opts, "-e", "-q", "x"))
                finally:
                    other.close()
                # The other group's parameters under the server's file
                # stamp: generated in another second they would be refused
                # for the stamp alone, before the identity check is made.
                stamp = files[parname].split("\n", 1)[0]
                self.client.put(parname, stamp + "\n" + ofiles[parname].split("\n", 1)[1])
            elif par == "corrupt":
                head = files[parname].split("\n", 1)[0]
                self.client.put(parname, head + "\n-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                "-----END PRIVATE KEY-----\n")
            ident = ["ident", "alpha"]
        # A symmetric peer's own certificate must be trusted: an untrusted
        # self-signed one is never sent.
        self.client.certsmith(*(["-T"] if symmetric else []), "-m", "512", "-s", "beta", "-p",
                              "secret2", *life)
        if capture:
            self.start_capture()
        saddr, caddr = self.net.host("host1").ipv4, self.net.host("host2").ipv4
        polls = "iburst minpoll 3 maxpoll 4"
        server_lines = ["crypto host alpha pw secret", "tos orphan 5 orphanwait 0"]
        self.leap = scheme == "tc" and not symmetric and not broadcast and clock_at is None
        if self.leap:
            leapfile = os.path.join(self.server.root, "leap-seconds.list")
            with open(leapfile, "w") as f:
                f.write(LEAP_FILE)
            server_lines.append(f"leapfile {leapfile}")
        if symmetric:
            server_lines.append(f"peer {caddr} autokey {polls}")
        if broadcast:
            server_lines.append("broadcast 10.123.0.255 autokey minpoll 3")
        self.server.start(server_lines)
        # The client meets a server that has signed its values (and knows
        # its leap table).
        wait_for(lambda: "signature update" in self.server.cryptostats(), timeout=30, step=0.2)
        if broadcast:
            self.client.start(["crypto host beta pw secret2", "broadcastclient"])
        else:
            self.client.start(["crypto host beta pw secret2",
                               " ".join(["peer" if symmetric else "server", saddr, "autokey",
                                         *ident, polls])])

    def start_capture(self):
        self.pcap = os.path.join(self.root, "link.pcap")
        self.capture = self.net.popen("host1", ["tshark", "-q", "-i", "eth0", "-F", "pcap",
                                                "-w", self.pcap, "-f", "udp port 123"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      text=True)
        line, deadline = "", time.monotonic() + 15
        while "Capturing on" not in line and time.monotonic() < deadline:
            line = self.capture.stderr.readline()
        time.sleep(0.3)

    def stop_capture(self):
        if self.capture is not None:
            time.sleep(0.5)
            testnet.end_process(self.capture, sig=2)
            self.capture.stderr.close()
            self.capture = None

    def status(self):
        """The client association's Autokey status word and variables."""
        out = self.client.peerquery("rv &1 flags,host,signature,ident")
        m = re.search(r"flags=0x([0-9a-f]+)", out)
        return (int(m.group(1), 16) if m else 0), out

    def synchronised(self):
        out = self.client.peerquery("rv 0 stratum,refid,leap")
        return re.search(r"stratum=6\b", out) is not None and "leap=00" in out

    def close(self):
        self.stop_capture()
        for h in (self.client, self.server):
            try:
                h.close()
            except Exception:
                pass
        self.clock.close()
        self.net.close()


# A client of a server asks no autokey values (the server's own are
# implied), and leap values only from a server with a leap table.
# A fake Autokey server: answers the association and certificate requests
# of a client with the certificate it is given, MACs under cookie 0.
FAKE_SERVER = r"""
import hashlib, socket, struct, sys, time
der, saddr, fstamp = bytes.fromhex(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def skey(src, dst, keyid):
    return hashlib.md5(socket.inet_aton(src) + socket.inet_aton(dst)
                       + struct.pack("!II", keyid, 0)).digest()
def field(op, assoc, ts, fs, value):
    body = struct.pack("!III", ts, fs, len(value)) + value + bytes(-len(value) % 4)
    body += struct.pack("!I", 0)
    return struct.pack("!II", op | (8 + len(body)), assoc) + body
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((saddr, 123))
while True:
    data, (caddr, cport) = s.recvfrom(4096)
    if len(data) < 68 or data[0] & 7 != 3:
        continue
    op, assoc = struct.unpack_from("!II", data, 48)
    length = op & 0xffff
    off = 48 + ((length + 3) & ~3) if len(data) - 48 > 24 else 48
    keyid, = struct.unpack_from("!I", data, off)
    now = int(time.time()) + 2208988800
    code = op & 0x3fff0000
    if code == 0x02010000:
        f = field(0x82010000, assoc, now, 0x00080001, b"alpha")
    elif code == 0x02020000:
        f = field(0x82020000, assoc, now, fstamp, der)
    else:
        f = b""
    stamp = struct.pack("!II", now, 0)
    head = struct.pack("!BBbbII4s", 0x24, 5, 3, -20, 0, 0, b"\x7f\0\0\x01") + stamp
    body = head + data[40:48] + stamp + stamp + f
    mac = hashlib.md5(skey(saddr, caddr, keyid) + body).digest()
    s.sendto(body + struct.pack("!I", keyid) + mac, (caddr, cport))
"""


class FakePair:
    """The client of Pair against FAKE_SERVER sending this host's
    certificate with its last octet changed."""

    def __init__(self, root):
        self.net = testnet.TestNet(hosts=2)
        self.clock = simclock.SimClock.create(offset=0.0)
        maker = Host(self.net, "host1", self.clock, root, "fake")
        self.client = Host(self.net, "host2", self.clock, root, "client")
        try:
            maker.certsmith("-T", "-m", "512", "-s", "alpha", "-p", "secret")
        finally:
            maker.close()
        cert = os.path.join(maker.keys, "ntpkey_cert_alpha")
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"],
                             capture_output=True, check=True).stdout
        fstamp = int(read(cert).split("\n", 1)[0].rsplit(".", 1)[1])
        bad = der[:-1] + bytes([der[-1] ^ 0x01])
        saddr = self.net.host("host1").ipv4
        self.fake = self.net.popen("host1", ["/usr/bin/python3", "-c", FAKE_SERVER, bad.hex(),
                                             saddr, str(fstamp)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.client.certsmith("-m", "512", "-s", "beta", "-p", "secret2")
        self.client.start(["crypto host beta pw secret2",
                           f"server {saddr} autokey iburst minpoll 3 maxpoll 4"])

    def close(self):
        testnet.end_process(self.fake)
        self.client.close()
        self.clock.close()
        self.net.close()


def session_key(src, dst, keyid, cookie):
    """The 16-octet secret of an Autokey session key (MD5)."""
    data = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!II", keyid, cookie)
    return hashlib.md5(data).digest()


def fields_of(payload):
    """The extension fields of an NTP packet (opcode, length) and where its
    MAC starts."""
    fields, off = [], 48
    while len(payload) - off > 24:
        op, = struct.unpack_from("!I", payload, off)
        length = op & 0xffff
        if length < 8:
            break
        fields.append((op >> 16, length))
        off += (length + 3) & ~3
    return fields, off


STEPS = ["assoc", "cert", "IDENT", "cook", "sign", "leap"]


class AutokeyExchangeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="autokey-exchange-")
        os.chmod(cls.dir, 0o755)
        cls.pairs = {}
        cases = {"tc": ("tc", "good", None, True), "iff": ("iff", "good", None),
                 "gq": ("gq", "good", None), "mv": ("mv", "good", None),
                 "iff-wrong": ("iff", "wrong", None), "gq-missing": ("gq", "missing", None),
                 "mv-corrupt": ("mv", "corrupt", None), "tc-2036": ("tc", "good", ERA1),
                 "fake": None, "sym": ("tc", "good", None, False, True),
                 "bcast": ("tc", "good", None, False, False, True)}
        errors = []

        def make(name, args):
            try:
                root = os.path.join(cls.dir, name)
                os.makedirs(root)
                if name == "fake":
                    cls.pairs[name] = FakePair(root)
                    return
                cls.pairs[name] = Pair(args[0], root, par=args[1], clock_at=args[2],
                                       capture=len(args) > 3 and args[3],
                                       symmetric=len(args) > 4 and args[4],
                                       broadcast=len(args) > 5 and args[5])
            except Exception as e:  # reported below, after every pair is up
                errors.append(f"{name}: {e}")

        threads = [threading.Thread(target=make, args=item) for item in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            cls.tearDownClass()
            raise RuntimeError("\n".join(errors))
        # Every complete exchange ends with the signed certificate and the client
        # synchronised; the failing ones are given the same time.
        good = [p for n, p in cls.pairs.items() if n in ("tc", "iff", "gq", "mv", "tc-2036")]
        last = {True: r"(?m) leap TAI ", False: r"(?m) sign beta "}
        wait_for(lambda: all(re.search(last[p.leap], p.client.cryptostats())
                             and p.synchronised() for p in good), timeout=150, step=2)

    @classmethod
    def tearDownClass(cls):
        for p in cls.pairs.values():
            p.close()
        shutil.rmtree(cls.dir, True)

    def steps(self, pair):
        """The exchange's step words in the client's cryptostats."""
        words = []
        for line in pair.client.cryptostats().splitlines():
            parts = line.split()
            if len(parts) < 4:
                continue
            word = parts[3]
            if word in ("iff", "gq", "mv"):
                word = "IDENT"
            if word in STEPS and word not in words:
                words.append(word)
        return words

    def check_complete(self, name):
        pair = self.pairs[name]
        diag = (f"\nclient stats:\n{pair.client.cryptostats()}\nclient log:\n"
                f"{pair.client.log_text()[-3000:]}\nserver stats:\n"
                f"{pair.server.cryptostats()[-3000:]}")
        want = [s for s in STEPS if not (s == "IDENT" and pair.scheme == "tc")
                and not (s == "leap" and not pair.leap)]
        self.assertEqual(self.steps(pair), want, diag)
        if pair.leap:
            self.assertRegex(pair.client.cryptostats(),
                             r"(?m) leap TAI offset 37 at 3692217600 expire 4260211200 fs ")
        flags, out = pair.status()
        self.assertEqual(flags & DONE, DONE, out + diag)
        self.assertIn('host="alpha"', out)
        if pair.scheme != "tc":
            self.assertIn('ident="alpha"', out)
            self.assertTrue(flags & {"iff": 0x20, "gq": 0x40, "mv": 0x80}[pair.scheme], out)
        self.assertTrue(pair.synchronised(), pair.client.peerquery("pe") + diag)
        billboard = pair.client.peerquery("pe")
        self.assertRegex(billboard, r"(?m)^\*", billboard)
        # The server signed the client's certificate: the sign line names it.
        self.assertRegex(pair.client.cryptostats(), r"sign beta alpha 0x[0-9a-f]+ ")
        self.assertIsNone(pair.client.daemon.poll())
        self.assertIsNone(pair.server.daemon.poll())

    def test_trusted_certificate_alone(self):
        self.check_complete("tc")

    def test_iff(self):
        self.check_complete("iff")

    def test_gq(self):
        self.check_complete("gq")

    def test_mv(self):
        self.check_complete("mv")

    def test_past_2036(self):
        self.check_complete("tc-2036")

    def test_wrong_parameters_stop_at_identity(self):
        pair = self.pairs["iff-wrong"]
        failure = r"(?m) 8207[0-9a-f]{4} \d+ 10e bad_or_missing_group key$"
        wait_for(lambda: len(re.findall(failure, pair.client.cryptostats())) >= 2, timeout=90, step=0.5)
        stats = pair.client.cryptostats()
        self.assertRegex(stats, r"(?m) cert alpha alpha ", stats)
        self.assertGreaterEqual(len(re.findall(failure, stats)), 2, stats)
        self.assertNotRegex(stats, r"(?m) cook ", stats)
        flags, out = pair.status()
        self.assertFalse(flags & (AK_VERIFIED | AK_COOKIE), out)
        self.assertIsNone(pair.client.daemon.poll())

    def test_missing_or_corrupt_parameters_ask_the_null_request(self):
        for name, logged in (("gq-missing", None), ("mv-corrupt", "crypto_key: ")):
            with self.subTest(name):
                pair = self.pairs[name]
                notice = "crypto_ident: no identity parameters found for group alpha"
                wait_for(lambda: notice in pair.client.log_text(), timeout=90, step=0.5)
                log = pair.client.log_text()
                self.assertIn(notice, log)
                if logged:
                    self.assertIn(logged, log)
                stats = pair.client.cryptostats()
                # The trail completed; the null request's error answer
                # restarts the association, which never gets a cookie.
                self.assertRegex(stats, r"(?m) cert alpha alpha ", stats)
                flags, out = pair.status()
                self.assertFalse(flags & (AK_VERIFIED | AK_COOKIE), out)
                self.assertNotRegex(stats, r"(?m) cook ")
                self.assertIsNone(pair.client.daemon.poll(), "the client runs on")


    def test_symmetric_peers(self):
        pair = self.pairs["sym"]
        ok = wait_for(lambda: all(re.search(r"(?m) auto seq ", h.cryptostats())
                                  for h in (pair.client, pair.server)), timeout=60, step=0.5)
        for h, other in ((pair.client, "alpha"), (pair.server, "beta")):
            stats = h.cryptostats()
            diag = f"\n{stats}\n{h.log_text()[-2000:]}"
            self.assertTrue(ok, diag)
            self.assertRegex(stats, rf"(?m) assoc \d+ \d+ host {other} ", diag)
            self.assertRegex(stats, rf"(?m) cert {other} {other} ", diag)
            self.assertRegex(stats, r"(?m) cook [0-9a-f]+ ", diag)
            self.assertRegex(stats, r"(?m) auto seq \d+ key [0-9a-f]+ ", diag)
        # Both halves of the cookie make one cookie.
        cook = [re.search(r"(?m) cook ([0-9a-f]+) ", h.cryptostats()).group(1)
                for h in (pair.client, pair.server)]
        self.assertEqual(cook[0], cook[1])
        for h in (pair.client, pair.server):
            self.check_autokey_values(h)

    def check_autokey_values(self, host):
        """The association's received autokey values, read through mode 6,
        are those its cryptostats logged (the sequence counts down from
        there as packets arrive)."""
        out = host.peerquery("rv &1 initsequence")
        got = re.search(r"initsequence=(-?\d+),\s*initkey=0x([0-9a-f]+),\s*timestamp=\S", out)
        self.assertIsNotNone(got, out)
        logged = re.findall(r"(?m) auto seq (\d+) key ([0-9a-f]+) ", host.cryptostats())
        self.assertIn(int(got.group(2), 16), {int(k, 16) for _, k in logged}, out)
        self.assertTrue(0 <= int(got.group(1)) <= max(int(q) for q, _ in logged), out)

    def test_broadcast(self):
        pair = self.pairs["bcast"]

        def selected():
            return re.search(r"(?m)^\*\S+\s+\S+\s+5 b ", pair.client.peerquery("pe"))

        ok = wait_for(lambda: re.search(r"(?m) auto seq ", pair.client.cryptostats())
                      and selected(), timeout=90, step=2)
        stats = pair.client.cryptostats()
        diag = f"\n{stats}\n{pair.client.peerquery('pe', 'as')}"
        self.assertTrue(ok, diag)
        # The volley of client exchanges first, then the broadcast server's
        # autokey values, by which its packets are accepted.
        steps = [l.split()[3] for l in stats.splitlines() if " 10.123.0.1 " in l]
        self.assertEqual([w for w in steps if w in ("assoc", "cert", "cook", "auto")][:4],
                         ["assoc", "cert", "cook", "auto"], diag)
        flags, out = pair.status()
        self.assertEqual(flags & (AK_CERT | AK_COOKIE | AK_AUTOKEY),
                         AK_CERT | AK_COOKIE | AK_AUTOKEY, out)
        self.check_autokey_values(pair.client)
        self.assertRegex(pair.client.peerquery("as"), r"(?m)^\s+1\s+\d+\s+[0-9a-f]{4}\s+no\s+"
                         r"yes\s+ok\s+sys\.peer", diag)

    def test_changed_certificate_never_completes_the_trail(self):
        pair = self.pairs["fake"]
        refused = r"(?m) 8202[0-9a-f]{4} \d+ 10d bad_or_missing_certificate$"
        wait_for(lambda: len(re.findall(refused, pair.client.cryptostats())) >= 2, timeout=90, step=0.5)
        stats = pair.client.cryptostats()
        self.assertRegex(stats, r"(?m) assoc \d+ \d+ host alpha ", stats)
        self.assertGreaterEqual(len(re.findall(refused, stats)), 2, stats)
        self.assertNotRegex(stats, r"(?m) cert alpha ", stats)
        self.assertIn("cert_parse: signature not verified alpha", pair.client.log_text())
        self.assertIsNone(pair.client.daemon.poll())

    def test_zz_link_fields_macs_and_replay(self):
        pair = self.pairs["tc"]
        pair.stop_capture()
        packets = [p for p in rdpcap(pair.pcap) if UDP in p and IP in p]
        with_fields = []
        for p in packets:
            payload = bytes(p[UDP].payload)
            fields, macat = fields_of(payload)
            if not fields:
                continue
            with_fields.append((p, payload, fields))
            # Packets with fields are under the session key of cookie 0.
            keyid, = struct.unpack_from("!I", payload, macat)
            want = hashlib.md5(session_key(p[IP].src, p[IP].dst, keyid, 0)
                               + payload[:macat]).digest()
            self.assertEqual(payload[macat + 4:], want, f"MAC of {payload.hex()}")
        codes = {code & 0x3fff for _, _, fields in with_fields for code, _ in fields}
        self.assertTrue({0x0201, 0x0202, 0x0203, 0x0206} <= codes, codes)
        res = subprocess.run(["tshark", "-r", pair.pcap, "-V", "-Y", "ntp"], capture_output=True,
                             text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        decoded = re.findall(r"Field Type: .*\(0x([0-9a-f]{4})\)\n\s+Length: (\d+)", res.stdout)
        # tshark takes a lone 8-octet field for a longer MAC.
        ours = [("%04x" % code, str(length)) for _, _, fields in with_fields
                if fields[0][1] > 8 for code, length in fields]
        self.assertEqual(decoded, ours)
        self.assertTrue("Certificate Message Response (0x8202)" in res.stdout)

        # The server's last reply with a field, sent again from its address.
        saddr = self.pairs["tc"].net.host("host1").ipv4
        replies = [(p, payload) for p, payload, _ in with_fields if p[IP].src == saddr]
        self.assertTrue(replies)
        p, payload = replies[-1]
        def from_server():
            return [l for l in pair.client.cryptostats().splitlines() if f" {saddr} " in l]

        before_stats = from_server()
        before = pair.client.peerquery("rv &1 bogusorg,flags")
        old = int(re.search(r"bogusorg=(\d+)", before).group(1))
        send = ("import sys\nfrom scapy.all import IP, UDP, Raw, send\n"
                "send(IP(src=sys.argv[1], dst=sys.argv[2]) / UDP(sport=123, dport=int(sys.argv[3])) "
                "/ Raw(bytes.fromhex(sys.argv[4])), verbose=False)\n")
        res = pair.net.exec("host1", ["/usr/bin/python3", "-c", send, p[IP].src, p[IP].dst,
                                      str(p[UDP].dport), payload.hex()])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertTrue(wait_for(lambda: int(re.search(
            r"bogusorg=(\d+)", pair.client.peerquery("rv &1 bogusorg")).group(1)) > old,
            timeout=10, step=0.5), "the replay's origin is not the client's last transmit")
        # The receive path marks the origin bogus and hands the fields on
        # all the same: what they say is what the association holds.
        after = from_server()
        self.assertEqual(after[:len(before_stats)], before_stats)
        for line in after[len(before_stats):]:
            self.assertIn(line.split(None, 2)[2], [l.split(None, 2)[2] for l in before_stats])
        self.assertEqual(re.search(r"flags=\S+", pair.client.peerquery("rv &1 flags")).group(0),
                         re.search(r"flags=\S+", before).group(0))


if __name__ == "__main__":
    systest.main()
