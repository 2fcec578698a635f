"""tempusd answers Autokey clients: started by the test runner as an
orphan-mode server with certsmith's files in its keys directory and the
crypto statistics on, it is asked from a second namespace by a client
written here (sockets, hashlib, python3-cryptography) for its association
values, certificate, cookie and leap values, each request carrying one
field and a session-key MAC. Every reply MAC is checked under the session
keys the client computes, the signatures with the key of the server's
certificate file, the cookie by decrypting it; malformed fields get an
error response or silence and the server runs on. tshark decodes the
fields. Set-up also works on simulated clocks past 2036-02-07 and
2038-01-19, with certificates made there."""

import calendar
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from waiting import wait_for

NTP_UNIX_DELTA = 2208988800
NID_MD5_RSA = 8  # md5WithRSAEncryption
AK_IFF = 0x20  # host status: IFF keys held
RESP, ERROR = 0x80000000, 0x40000000
ASSOC, CERT, COOK, AUTO, LEAP = (0x02010000, 0x02020000, 0x02030000, 0x02040000,
                                 0x02050000)

# Runs inside the client's namespace: sends each request given in hex and
# prints its reply in hex, or "-" when none came.
CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
for req in sys.argv[2:]:
    req = bytes.fromhex(req)
    out = "-"
    for _ in range(3):
        s.sendto(req, (sys.argv[1], 123))
        try:
            data, _ = s.recvfrom(4096)
            out = data.hex()
            break
        except socket.timeout:
            pass
    print(out, flush=True)
"""


def pad4(b):
    return b + bytes(-len(b) % 4)


def field(op, assoc, value=None, ts=0, fs=0):
    """A request field: the 8-octet header alone, or with a value."""
    if value is None:
        return struct.pack("!II", op | 8, assoc)
    body = struct.pack("!III", ts, fs, len(value)) + pad4(value) + struct.pack("!I", 0)
    return struct.pack("!II", op | (8 + len(body)), assoc) + body


def session_key(src, dst, keyid, cookie):
    """The 16-octet secret of an Autokey session key (MD5)."""
    data = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!II", keyid, cookie)
    return hashlib.md5(data).digest()


def header():
    xmt = int((time.time() + NTP_UNIX_DELTA) * 2**32)
    return struct.pack("!BBbbII4sQQQQ", (0 << 6) | (4 << 3) | 3, 0, 6, -20, 0, 0, b"\0" * 4,
                       0, 0, 0, xmt)


def packet(client, server, keyid, cookie, fields=b""):
    body = header() + fields
    mac = hashlib.md5(session_key(client, server, keyid, cookie) + body).digest()
    return body + struct.pack("!I", keyid) + mac


def parse(reply):
    """The fields of a reply and its MAC (key ID, digest)."""
    fields, off = [], 48
    while len(reply) - off > 24:
        op, = struct.unpack_from("!I", reply, off)
        length = op & 0xffff
        f = {"op": op, "len": length, "raw": reply[off:off + length]}
        f["assoc"], = struct.unpack_from("!I", reply, off + 4)
        if length >= 24:
            f["ts"], f["fs"], vallen = struct.unpack_from("!III", reply, off + 8)
            f["value"] = reply[off + 20:off + 20 + vallen]
            sigat = off + 20 + len(pad4(f["value"]))
            siglen, = struct.unpack_from("!I", reply, sigat)
            f["sig"] = reply[sigat + 4:sigat + 4 + siglen]
            f["signed"] = reply[off + 8:off + 20 + vallen]
        fields.append(f)
        off += (length + 3) & ~3
        if length < 8:
            break
    keyid, = struct.unpack_from("!I", reply, off)
    return fields, off, keyid, reply[off + 4:]


class Server:
    """tempusd in host1 with certsmith's files made on the same clock."""

    def __init__(self, net, clock, root, certsmith_args=("-s", "alpha", "-p", "secret"),
                 crypto="crypto host alpha pw secret"):
        self.root = root
        self.keys = os.path.join(root, "keys")
        self.stats = os.path.join(root, "stats")
        os.makedirs(self.keys)
        os.makedirs(self.stats)
        os.chmod(root, 0o755)
        self.runner = net.runner("host1", clock)
        certsmith = tempus_runner.program("certsmith")
        res = self.runner.run([certsmith, "-T", "-m", "512", *certsmith_args],
                              cwd=self.keys, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if res.returncode != 0:
            raise RuntimeError("certsmith failed: %s" % res.stderr)
        conf = os.path.join(root, "ntp.conf")
        with open(conf, "w") as f:
            f.write("keysdir %s\n" % self.keys)
            f.write(crypto + "\n")
            f.write("statsdir %s/\n" % self.stats)
            f.write("statistics cryptostats\n")
            f.write("filegen cryptostats file cryptostats type none enable\n")
            f.write("tos orphan 5 orphanwait 0\n")
        self.log = os.path.join(root, "tempusd.log")
        self.daemon = self.runner.start([tempus_runner.program("tempusd"), "-n", "-c", conf,
                                         "-l", self.log],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def cryptostats(self):
        try:
            with open(os.path.join(self.stats, "cryptostats")) as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def ready(self):
        """Set up and its values signed (synchronised as an orphan)."""
        return "signature update ts" in self.cryptostats()

    def close(self):
        self.daemon.stop()
        self.runner.close()


class AutokeyServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="autokey-server-")
        cls.clock = simclock.SimClock.create(offset=0.0)
        cls.server = None
        try:
            cls.server = Server(cls.net, cls.clock, cls.dir)
            if not wait_for(cls.server.ready, timeout=60, step=0.2):
                raise RuntimeError("tempusd did not sign its values:\n" + cls.server.log_text()
                                   + cls.server.cryptostats())
        except BaseException:
            cls.tearDownClass()
            raise
        cls.saddr = cls.net.host("host1").ipv4
        cls.caddr = cls.net.host("host2").ipv4
        with open(os.path.join(cls.server.keys, "ntpkey_cert_alpha"), "rb") as f:
            cls.cert = x509.load_pem_x509_certificate(f.read().split(b"\n", 2)[2])
        cls.der = subprocess.run(["openssl", "x509", "-in",
                                  os.path.join(cls.server.keys, "ntpkey_cert_alpha"),
                                  "-outform", "DER"], capture_output=True, check=True).stdout
        cls.replies = []

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    def exchange(self, *packets):
        res = self.net.exec("host2", ["/usr/bin/python3", "-c", CLIENT, self.saddr]
                            + [p.hex() for p in packets], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = res.stdout.split()
        self.assertEqual(len(out), len(packets))
        replies = [None if o == "-" else bytes.fromhex(o) for o in out]
        self.replies.extend(r for r in replies if r is not None)
        return replies

    def check_mac(self, reply, keyid, cookie):
        fields, macat, rkey, digest = parse(reply)
        self.assertEqual(rkey, keyid)
        want = hashlib.md5(session_key(self.saddr, self.caddr, keyid, cookie)
                           + reply[:macat]).digest()
        self.assertEqual(digest, want, "reply MAC under the session key")
        return fields

    def verify(self, f):
        """The signature over the 12 header octets and the value."""
        self.cert.public_key().verify(f["sig"], f["signed"], padding.PKCS1v15(), hashes.MD5())

    def ask(self, op, value=None, keyid=0x23456789):
        req = packet(self.caddr, self.saddr, keyid, 0, field(op, 0, value))
        reply, = self.exchange(req)
        self.assertIsNotNone(reply, "no answer:\n" + self.server.log_text())
        fields = self.check_mac(reply, keyid, 0)
        self.assertEqual(len(fields), 1)
        f = fields[0]
        self.assertEqual(f["op"] & 0xffff0000, op | RESP)
        return f

    def test_setup_line_is_recorded(self):
        stats = self.server.cryptostats()
        self.assertRegex(stats, r"setup 0x[0-9a-f]+ host alpha md5WithRSAEncryption")

    def test_association_values(self):
        f = self.ask(ASSOC, b"client")
        status = f["fs"]
        self.assertEqual(status >> 16, NID_MD5_RSA)
        self.assertTrue(status & 0x1, "Autokey enabled")
        self.assertEqual(f["value"], b"alpha")
        self.assertEqual(f["sig"], b"")

    def test_certificate_is_the_file_and_signed(self):
        f = self.ask(CERT, b"alpha")
        self.assertEqual(f["value"], self.der)
        self.assertEqual(len(f["sig"]), 64)
        self.verify(f)
        # Another name: the bare header, no error.
        g = self.ask(CERT, b"nobody")
        self.assertEqual(g["len"], 8)
        self.assertFalse(g["op"] & ERROR)

    def test_cookie_and_then_a_request_under_it(self):
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        der = key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.PKCS1)
        f = self.ask(COOK, der)
        self.verify(f)
        cookie = key.decrypt(f["value"], padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),
                                                      algorithm=hashes.SHA1(), label=None))
        self.assertEqual(len(cookie), 4)
        cookie, = struct.unpack("!I", cookie)
        # Without fields both MACs are under the cookie.
        keyid = 0x3456789a
        reply, = self.exchange(packet(self.caddr, self.saddr, keyid, cookie))
        self.assertIsNotNone(reply)
        self.assertEqual(self.check_mac(reply, keyid, cookie), [])

    def test_leap_values_are_signed(self):
        f = self.ask(LEAP)
        self.assertEqual(len(f["value"]), 12)
        self.verify(f)

    def test_malformed_fields_get_an_error_or_silence(self):
        bad = [
            struct.pack("!II", ASSOC | 400, 0) + bytes(16),   # longer than the packet
            struct.pack("!II", 0x01010000 | 8, 0),            # version 1
            struct.pack("!II", 0x02000000 | 8, 0),            # null request
            field(COOK, 0, b"not a key"),
            field(CERT, 0, b"alpha")[:8] + struct.pack("!III", 0, 0, 5000) + bytes(8),
            bytes(range(40)),
        ]
        keyid = 0x456789ab
        replies = self.exchange(*[packet(self.caddr, self.saddr, keyid, 0, b) for b in bad])
        for b, r in zip(bad, replies):
            if r is None:
                continue
            fields = self.check_mac(r, keyid, 0)
            if fields:
                self.assertTrue(fields[0]["op"] & ERROR or fields[0]["len"] == 8, r.hex())
        self.assertIsNone(self.server.daemon.poll(), "tempusd still runs")
        self.assertEqual(self.ask(ASSOC, b"client")["value"], b"alpha")

    def test_zz_tshark_decodes_the_fields(self):
        self.ask(ASSOC, b"client")
        self.ask(LEAP)
        pcap = os.path.join(self.dir, "replies.pcap")
        with open(pcap, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))  # raw IPv4
            for r in self.replies:
                udp = struct.pack("!HHHH", 123, 40000, 8 + len(r), 0) + r
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                                 socket.inet_aton(self.saddr), socket.inet_aton(self.caddr))
                pkt = ip + udp
                out.write(struct.pack("<IIII", 0, 0, len(pkt), len(pkt)) + pkt)
        res = subprocess.run(["tshark", "-r", pcap, "-V"], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        # tshark's reading of every field (type and length) is ours.
        decoded = re.findall(r"Field Type: .*\(0x([0-9a-f]{4})\)\n\s+Length: (\d+)", res.stdout)
        ours = []
        for r in self.replies:
            fields = parse(r)[0]
            if fields and fields[0]["len"] > 8:
                ours += [("%04x" % (f["op"] >> 16), str(f["len"])) for f in fields]
        self.assertTrue(ours)
        self.assertEqual(decoded, ours)
        self.assertIn("Certificate Message Response (0x8202)", res.stdout)


class AutokeyEraTest(unittest.TestCase):
    """Set-up and a certificate exchange on clocks past the NTP era and
    past the 32-bit Unix time, certificates made there."""

    def run_at(self, when):
        offset = calendar.timegm(when) - time.time()
        net = testnet.TestNet(hosts=2)
        root = tempfile.mkdtemp(prefix="autokey-era-")
        clock = simclock.SimClock.create(offset=offset)
        server = None
        try:
            server = Server(net, clock, root)
            self.assertTrue(wait_for(server.ready, timeout=60, step=0.2),
                            server.log_text() + server.cryptostats())
            self.assertRegex(server.cryptostats(), r"setup 0x[0-9a-f]+ host alpha")
            saddr, caddr = net.host("host1").ipv4, net.host("host2").ipv4
            keyid = 0x5678abcd
            req = packet(caddr, saddr, keyid, 0, field(CERT, 0, b"alpha"))
            res = net.exec("host2", ["/usr/bin/python3", "-c", CLIENT, saddr, req.hex()],
                           timeout=60)
            out = res.stdout.strip()
            self.assertNotEqual(out, "-", server.log_text())
            fields, _, _, _ = parse(bytes.fromhex(out))
            self.assertGreater(fields[0]["len"], 24, "the certificate was sent")
            cert = x509.load_der_x509_certificate(fields[0]["value"])
            self.assertGreaterEqual(cert.not_valid_before.timetuple()[:3], when[:3])
        finally:
            if server is not None:
                server.close()
            clock.close()
            net.close()
            shutil.rmtree(root, True)

    def test_past_2036(self):
        self.run_at((2036, 2, 8, 0, 0, 0))

    def test_past_2038(self):
        self.run_at((2038, 1, 20, 0, 0, 0))


class AutokeyDefaultPasswordTest(unittest.TestCase):
    """certsmith -s NAME without -p encrypts the keys with the system's
    host name; tempusd given `crypto host NAME` without pw starts on them
    and reads every key, the identity key too."""

    def test_keys_made_for_another_host_name(self):
        name = "alpha" if socket.gethostname() != "alpha" else "beta"
        net = testnet.TestNet(hosts=2)
        root = tempfile.mkdtemp(prefix="autokey-defpw-")
        clock = simclock.SimClock.create(offset=0.0)
        server = None
        try:
            server = Server(net, clock, root, certsmith_args=("-s", name, "-I"),
                            crypto="crypto host %s" % name)
            # The files are as the scenario has them: the system's host
            # name opens the host key, NAME does not.
            host_key = os.path.join(server.keys, "ntpkey_host_" + name)
            for pw, opens in ((socket.gethostname(), True), (name, False)):
                res = subprocess.run(["openssl", "pkey", "-in", host_key, "-passin",
                                      "pass:" + pw, "-noout"], capture_output=True, text=True)
                self.assertEqual(res.returncode == 0, opens, (pw, res.stderr))
            self.assertTrue(wait_for(lambda: server.ready() or server.daemon.poll() is not None,
                                     timeout=60, step=0.2))
            self.assertIsNone(server.daemon.poll(), server.log_text())
            self.assertTrue(server.ready(), server.log_text() + server.cryptostats())
            self.assertNotIn("crypto_key", server.log_text())
            setup = re.search(r"setup 0x([0-9a-f]+) host (\S+)", server.cryptostats())
            self.assertIsNotNone(setup, server.cryptostats())
            self.assertEqual(setup.group(2), name)
            self.assertTrue(int(setup.group(1), 16) & AK_IFF, "the IFF key was read")
        finally:
            if server is not None:
                server.close()
            clock.close()
            net.close()
            shutil.rmtree(root, True)


if __name__ == "__main__":
    systest.main()
