"""peerquery against tempusd's mode 6 server. The daemon runs under the
test runner with a key file, a trusted control key and a user variable;
peerquery runs under the runner in a second namespace with HOME and its
working directory in a temporary directory, and tshark captures the
traffic on the daemon's link. What peerquery prints, cooked and raw, is
compared with what scapy decodes from the same replies, and the layout of
the authenticated write request (padding, key id, digest length) with
tshark's reading of it and a MAC computed here with hashlib."""

import hashlib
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

from scapy.all import UDP, rdpcap
from scapy.layers.ntp import NTPControl

KEY = "pq-ctl-secret"


def split_items(text):
    """name=value items of a reply text, quotes kept (an independent reading)."""
    items, cur, quoted = [], "", False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            items.append(cur)
            cur = ""
        else:
            cur += ch
    items.append(cur)
    out = {}
    for it in items:
        it = it.strip()
        if it:
            name, _, value = it.partition("=")
            out[name.strip()] = value.strip()
    return out


class DaemonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="pq-daemon-")
        os.chmod(cls.dir, 0o755)
        cls.home = os.path.join(cls.dir, "home")
        os.mkdir(cls.home)
        keys = os.path.join(cls.dir, "ntp.keys")
        with open(keys, "w") as f:
            f.write(f"1 MD5 {KEY}\n")
        os.chmod(keys, 0o600)
        conf = os.path.join(cls.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write(f"keys {keys}\ntrustedkey 1\ncontrolkey 1\n")
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.clock = simclock.SimClock.create()
        cls.daemon_runner = cls.net.runner("host1", cls.clock)
        cls.client_runner = cls.net.runner("host2", cls.clock)
        cls.addr = cls.net.host("host1").ipv4
        try:
            cls.daemon = cls.daemon_runner.start_daemon(["-c", conf, "--dvar", 'site="home"'],
                                                        cls.log)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def log_text(cls):
        try:
            with open(cls.log) as f:
                return f.read()
        except OSError:
            return ""

    @classmethod
    def tearDownClass(cls):
        for r in (getattr(cls, "client_runner", None), getattr(cls, "daemon_runner", None)):
            if r is not None:
                r.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def peerquery(self, *commands):
        argv = [tempus_runner.program("peerquery")]
        for c in commands:
            argv += ["-c", c]
        res = self.client_runner.run(argv + [self.addr], timeout=60, cwd=self.home,
                                     env_extra={"HOME": self.home, "TZ": "UTC"})
        self.assertEqual(res.returncode, 0, res.stderr)
        return res

    def capture(self):
        """Starts tshark on the daemon's link; returns (process, file)."""
        pcap = os.path.join(self.dir, f"cap{time.monotonic_ns()}.pcap")
        proc = self.net.popen("host1", ["tshark", "-q", "-i", "eth0", "-F", "pcap", "-w", pcap,
                                        "-f", "udp port 123"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(testnet.end_process, proc)
        line = ""
        deadline = time.monotonic() + 15
        while "Capturing on" not in line and time.monotonic() < deadline:
            line = proc.stderr.readline()
        time.sleep(0.3)
        return proc, pcap

    def stop(self, proc, pcap):
        time.sleep(0.5)
        testnet.end_process(proc, sig=2)
        proc.stderr.close()
        return [p for p in rdpcap(pcap) if UDP in p]

    def answered(self):
        res = self.peerquery("rv 0 stratum")
        self.assertRegex(res.stdout, r"^stratum=\d+$", "the daemon answers mode 6 reads: "
                         + res.stderr)

    @staticmethod
    def replies(packets):
        """(data, status) per exchange (client port and sequence number) in
        the order of the capture, reassembled from scapy's fields."""
        order, frags, status = [], {}, {}
        for p in packets:
            raw = bytes(p[UDP].payload)
            c = NTPControl(raw)
            if p[UDP].sport != 123 or not c.response or c.err:
                continue
            key = (p[UDP].dport, c.sequence)
            if key not in frags:
                order.append(key)
                frags[key] = {}
            frags[key][c.offset] = raw[12:12 + c.count]
            if not c.more:
                status[key] = raw[4] << 8 | raw[5]
        return [(b"".join(frags[k][o] for o in sorted(frags[k])), status.get(k)) for k in order]

    def test_readvar_cooked_and_raw_match_the_wire(self):
        self.answered()
        cap, pcap = self.capture()
        cooked = self.peerquery("rv", "rv 0 stratum,leap")
        raw = self.peerquery("raw", "rv", "rv 0 stratum,leap")
        packets = self.stop(cap, pcap)
        self.assertEqual(cooked.stderr, "")
        self.assertEqual(raw.stderr, "")
        replies = self.replies(packets)
        self.assertEqual(len(replies), 4, replies)

        # Cooked: the status line, then stratum and leap decoded.
        full, status = replies[0]
        items = split_items(full.decode())
        self.assertTrue(cooked.stdout.startswith(f"associd=0 status={status:04x} "),
                        cooked.stdout)
        self.assertIn(f"stratum={items['stratum']}", cooked.stdout)
        short = split_items(replies[1][0].decode())
        shown = {"stratum": short["stratum"],
                 "leap": f"{int(short['leap']) >> 1}{int(short['leap']) & 1}"}
        self.assertEqual(cooked.stdout.splitlines()[-1],
                         ", ".join(f"{name}={shown[name]}" for name in short))

        # Raw: the reply text itself, the line ends without carriage returns.
        rv_raw = replies[2][0].replace(b"\r\n", b"\n").decode()
        short_raw = replies[3][0].replace(b"\r\n", b"\n").decode()
        self.assertEqual(raw.stdout, "Output set to raw\n"
                         f"associd=0 status=0x{replies[2][1]:04x},\n" + rv_raw + short_raw)

    def test_authenticated_writevar(self):
        self.answered()
        cap, pcap = self.capture()
        res = self.peerquery("keyid 1", f"passwd {KEY}", "writevar 0 site=office",
                             "rv 0 site")
        packets = self.stop(cap, pcap)
        self.assertEqual(res.stderr, "")
        self.assertEqual(res.stdout, "done! (no data returned)\nsite=office\n")

        writes = [bytes(p[UDP].payload) for p in packets
                  if p[UDP].dport == 123 and bytes(p[UDP].payload)[1] & 0x9f == 3]
        self.assertEqual(len(writes), 1)
        req = writes[0]
        count = struct.unpack("!H", req[10:12])[0]
        self.assertEqual(req[12:12 + count], b"site=office")
        macoff = 12 + count + (-(12 + count) % 8)
        self.assertEqual(req[12 + count:macoff], bytes(macoff - 12 - count))
        self.assertEqual(struct.unpack("!I", req[macoff:macoff + 4])[0], 1)
        self.assertEqual(req[macoff + 4:], hashlib.md5(KEY.encode() + req[:macoff]).digest())

        fields = subprocess.run(
            ["tshark", "-r", pcap, "-Y", "ntp.ctrl.flags2.opcode == 3 && ntp.ctrl.flags2.r == 0",
             "-T", "fields", "-e", "ntp.ctrl.count", "-e", "udp.length"],
            capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(fields, [str(count), str(8 + macoff + 20)])

        # The reply to the write carries the server's MAC of the same key.
        replies = [bytes(p[UDP].payload) for p in packets
                   if p[UDP].sport == 123 and bytes(p[UDP].payload)[1] & 0x1f == 3]
        self.assertEqual(len(replies), 1)
        rep = replies[0]
        rcount = struct.unpack("!H", rep[10:12])[0]
        roff = 12 + rcount + (-(12 + rcount) % 8)
        self.assertEqual(struct.unpack("!I", rep[roff:roff + 4])[0], 1)
        self.assertEqual(rep[roff + 4:], hashlib.md5(KEY.encode() + rep[:roff]).digest())


if __name__ == "__main__":
    systest.main(verbosity=2)
