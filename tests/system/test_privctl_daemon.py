"""privctl against tempusd's private-request server.

Two daemons (host1 and host2, each the other's server) answer mode 7 with a
key file and a request key; privctl runs on host3 on the same simulated
clock, 1000 s ahead of the real one. Every display must equal the text
built here from scapy's decoding of the replies in a tshark capture of the
same run; the capture also shows the request sizes. A probe program sends
request 23 (reread the keys) through privctl's client with MD5 and SHA-1
keys: the daemon acknowledges it, and its time stamp is the simulated
clock's."""

import datetime
import os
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

from scapy.all import rdpcap, UDP, IP
from scapy.layers.ntp import (NTPPrivate, NTPInfoPeerList, NTPInfoPeerSummary, NTPInfoPeer,
                              NTPInfoPeerStats, NTPInfoLoop, NTPInfoSys, NTPInfoSysStats)
from waiting import wait_for

AHEAD = 1000.0
NTP_UNIX = 2208988800
MODES = ["unspec", "sym_active", "sym_passive", "client", "server", "broadcast", "control",
         "private", "bclient"]
CLASSES = {0: NTPInfoPeerList, 1: NTPInfoPeerSummary, 2: NTPInfoPeer, 3: NTPInfoPeerStats,
           4: NTPInfoSys, 5: NTPInfoSysStats, 8: NTPInfoLoop}


# ---- the text forms, from the raw field octets ----

def _fixed(mag, shift, ndec, neg):
    digits = (mag * 10 ** ndec + (1 << (shift - 1))) >> shift
    text = str(digits // 10 ** ndec)
    if ndec:
        text += "." + str(digits % 10 ** ndec).zfill(ndec)
    return ("-" if neg else "") + text


def fptoa(raw, ndec):
    neg = raw >= 1 << 31
    return _fixed((1 << 32) - raw if neg else raw, 16, ndec, neg)


def ufptoa(raw, ndec):
    return _fixed(raw, 16, ndec, False)


def mfptoa(raw, ndec):
    neg = raw >= 1 << 63
    return _fixed((1 << 64) - raw if neg else raw, 32, ndec, neg)


def prettydate(raw):
    ui, uf = raw >> 32, raw & 0xffffffff
    secs, msec = ui, uf // 4294967
    if msec >= 1000:
        msec -= 1000
        secs += 1
    unix = secs - NTP_UNIX
    now = time.time() + AHEAD
    while unix < now - 2 ** 31:
        unix += 2 ** 32
    while unix >= now + 2 ** 31:
        unix -= 2 ** 32
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=unix)
    return "%08x.%08x  %s, %s %2d %4d %2d:%02d:%02d.%03d" % (
        ui, uf, d.strftime("%a"), d.strftime("%b"), d.day, d.year, d.hour, d.minute, d.second,
        msec)


def refid_string(refid, stratum):
    if stratum > 1:
        return ".".join(str(b) for b in refid)
    out = ""
    for b in refid:
        if b == 0:
            break
        out += chr(b) if 0x20 <= b < 0x7f else "."
    return out


class Record:
    """One item: scapy's fields, and each field's own octets."""

    def __init__(self, cls, raw):
        self.pkt = cls(raw)
        self.raw = {}
        off = 0
        for f in self.pkt.fields_desc:
            n = len(f.addfield(self.pkt, b"", self.pkt.getfieldval(f.name)))
            self.raw[f.name] = raw[off:off + n]
            off += n

    def __getattr__(self, name):
        return getattr(self.pkt, name)

    def u(self, name):
        return int.from_bytes(self.raw[name], "big")

    def s(self, name):
        return int.from_bytes(self.raw[name], "big", signed=True)

    def fixed(self, name, frac_bits, signed):
        """The raw value of a fixed-point field, checked against scapy's."""
        raw = self.u(name)
        value = self.s(name) if signed else raw
        decoded = float(getattr(self.pkt, name))
        assert abs(decoded - value / 2 ** frac_bits) < 1e-3, (name, decoded, value)
        return raw


def addr(rec, v4, v6):
    return str(getattr(rec, v6)) if rec.v6_flag else str(getattr(rec, v4))


def flag_text(flags):
    if flags == 0:
        return " none\n"
    out, sep = "", ""
    if flags & 0x02:
        out, sep = " system_peer", ","
    for bit, name in ((0x01, "config"), (0x08, "refclock"), (0x20, "auth"), (0x10, "prefer"),
                      (0x100, "iburst"), (0x04, "burst"), (0x40, "candidate"),
                      (0x80, "shortlist")):
        if flags & bit:
            out += f"{sep} {name}"
            sep = ","
    return out + "\n"


# ---- the displays built from the records ----

def show_listpeers(recs):
    return "".join("%-9s %s\n" % (MODES[r.hmode], addr(r, "addr", "addr6")) for r in recs)


def show_peers(recs, dm):
    out = ("     remote           local      st poll reach  delay   offset    disp\n"
           + "=" * 71 + "\n")
    for r in recs:
        flags = r.u("flags")
        if flags & 0x02:
            c = "*"
        elif dm:
            c = "+" if flags & 0x80 else "." if flags & 0x40 else " "
        else:
            c = {1: "+", 2: "-", 3: "=", 5: "^", 6: "~"}.get(r.hmode, " ")
        poll = max(min(r.hpoll, r.ppoll, 17), 3)
        out += "%c%-15.15s %-15.15s %2u %4d  %3o %7.7s %9.9s %7.7s\n" % (
            c, addr(r, "srcaddr", "srcaddr6"), addr(r, "dstaddr", "dstaddr6"), r.stratum,
            1 << poll, r.reach, fptoa(r.fixed("delay", 16, True), 5),
            mfptoa(r.fixed("offset", 32, True), 6), ufptoa(r.fixed("dispersion", 16, False), 5))
    return out


def show_peer(r):
    lr = r.u("leap")
    out = "remote %s, local %s\n" % (addr(r, "srcaddr", "srcaddr6"), addr(r, "dstaddr", "dstaddr6"))
    out += "hmode %s, pmode %s, stratum %d, precision %d\n" % (
        MODES[r.hmode], MODES[r.pmode], r.stratum, r.s("precision"))
    out += "leap %c%c, refid [%s], rootdistance %s, rootdispersion %s\n" % (
        "1" if lr & 2 else "0", "1" if lr & 1 else "0", refid_string(r.raw["refid"], r.stratum),
        fptoa(r.fixed("rootdelay", 16, True), 5), ufptoa(r.fixed("rootdispersion", 16, False), 5))
    out += "ppoll %d, hpoll %d, keyid %d, version %d, association %u\n" % (
        r.ppoll, r.hpoll, r.keyid, r.version, r.associd)
    out += "reach %03o, unreach %d, flash 0x%04x, " % (r.reach, r.unreach, r.u("flash2"))
    out += "boffset %s, ttl/mode %d\n" % (fptoa(r.fixed("estbdelay", 16, True), 5), r.ttl)
    out += "timer %ds, flags" % r.timer + flag_text(r.u("flags"))
    for label, f in (("reference time:      ", "reftime"), ("originate timestamp: ", "org"),
                     ("receive timestamp:   ", "rec"), ("transmit timestamp:  ", "xmt")):
        out += label + prettydate(r.u(f)) + "\n"
    fd, fo, order = r.raw["filtdelay"], r.raw["filtoffset"], r.raw["order"]
    rows = [("filter delay: ", [fptoa(int.from_bytes(fd[4 * i:4 * i + 4], "big"), 5) for i in range(8)], "%-8.8s"),
            ("filter offset:", [mfptoa(int.from_bytes(fo[8 * i:8 * i + 8], "big"), 6) for i in range(8)], "%-8.8s"),
            ("filter order: ", [order[i] for i in range(8)], "%-8d")]
    for label, vals, fmt in rows:
        out += label
        for i, v in enumerate(vals):
            out += " " + fmt % v
            if i == 3:
                out += "\n              "
        out += "\n"
    out += "offset %s, delay %s, error bound %s, filter error %s\n" % (
        mfptoa(r.fixed("offset", 32, True), 6), fptoa(r.fixed("delay", 16, True), 5),
        ufptoa(r.fixed("dispersion", 16, False), 5), ufptoa(r.fixed("selectdisp", 16, False), 5))
    return out


def show_pstats(recs):
    out = ""
    for i, r in enumerate(recs):
        out += "remote host:          %s\n" % addr(r, "srcaddr", "srcaddr6")
        out += "local interface:      %s\n" % addr(r, "dstaddr", "dstaddr6")
        for label, f, unit in (("time last received:   ", "timereceived", "s"),
                               ("time until next send: ", "timetosend", "s"),
                               ("reachability change:  ", "timereachable", "s"),
                               ("packets sent:         ", "sent", ""),
                               ("packets received:     ", "processed", ""),
                               ("bad authentication:   ", "badauth", ""),
                               ("bogus origin:         ", "bogusorg", ""),
                               ("duplicate:            ", "oldpkt", ""),
                               ("bad dispersion:       ", "seldisp", ""),
                               ("bad reference time:   ", "selbroken", ""),
                               ("candidate order:      ", "candidate", "")):
            out += "%s%d%s\n" % (label, getattr(r, f), unit)
        if i + 1 < len(recs):
            out += "\n"
        out += "flags:\t" + flag_text(r.u("flags"))
    return out


def show_loopinfo(r):
    return ("offset:               %s s\n" % mfptoa(r.fixed("last_offset", 32, True), 6)
            + "frequency:            %s ppm\n" % mfptoa(r.fixed("drift_comp", 32, True), 3)
            + "poll adjust:          %d\n" % r.compliance
            + "watchdog timer:       %d s\n" % r.watchdog_timer)


def show_sysinfo(r):
    lr = r.u("leap")
    out = "system peer:          %s\n" % addr(r, "peer", "peer6")
    out += "system peer mode:     %s\n" % MODES[r.peer_mode]
    out += "leap indicator:       %c%c\n" % ("1" if lr & 2 else "0", "1" if lr & 1 else "0")
    out += "stratum:              %d\n" % r.stratum
    out += "precision:            %d\n" % r.s("precision")
    out += "root distance:        %s s\n" % fptoa(r.fixed("rootdelay", 16, True), 5)
    out += "root dispersion:      %s s\n" % ufptoa(r.fixed("rootdispersion", 16, False), 5)
    out += "reference ID:         [%s]\n" % refid_string(r.raw["refid"], r.stratum)
    out += "reference time:       %s\n" % prettydate(r.u("reftime"))
    flags = r.u("flags")
    names = "".join(n for b, n in ((0x01, "bclient "), (0x02, "auth "), (0x40, "monitor "),
                                   (0x04, "ntp "), (0x08, "kernel "), (0x80, "stats "),
                                   (0x10, "calibrate "), (0x20, "pps ")) if flags & b)
    out += "system flags:         " + (names or "none") + "\n"
    out += "jitter:               %s s\n" % fptoa(r.fixed("frequency", 16, True), 6)
    out += "stability:            %s ppm\n" % ufptoa(r.fixed("stability", 16, False), 3)
    out += "broadcastdelay:       %s s\n" % fptoa(r.fixed("bdelay", 16, True), 6)
    out += "authdelay:            %s s\n" % mfptoa(r.fixed("authdelay", 32, True), 6)
    return out


def show_sysstats(r):
    out = ""
    for label, f in (("time since restart:     ", "timeup"), ("time since reset:       ", "timereset"),
                     ("packets received:       ", "received"), ("packets processed:      ", "processed"),
                     ("current version:        ", "newversionpkt"),
                     ("previous version:       ", "oldversionpkt"),
                     ("declined:               ", "unknownversion"),
                     ("access denied:          ", "denied"),
                     ("bad length or format:   ", "badlength"),
                     ("bad authentication:     ", "badauth"),
                     ("rate exceeded:          ", "limitrejected")):
        out += "%s%d\n" % (label, getattr(r, f))
    return out


class PrivctlDaemonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=3)
        cls.dir = tempfile.mkdtemp(prefix="privctl-daemon-")
        os.chmod(cls.dir, 0o755)
        cls.keys = os.path.join(cls.dir, "keys")
        with open(cls.keys, "w") as f:
            f.write("1 MD5 md5-request-secret\n2 SHA1 sha1-request-secret\n")
        os.chmod(cls.keys, 0o644)
        cls.clock = simclock.SimClock.create(offset=AHEAD)
        cls.runners, cls.daemons, cls.logs = [], [], []
        h1, h2 = cls.net.host("host1"), cls.net.host("host2")
        try:
            # host1 takes requests signed with the MD5 key, host2 with the SHA-1 key.
            for me, other, reqkey in ((h1, h2, 1), (h2, h1, 2)):
                conf = os.path.join(cls.dir, f"{me.name}.conf")
                with open(conf, "w") as f:
                    f.write(f"server {other.ipv4} iburst minpoll 4 maxpoll 4\n"
                            "enable mode7\n"
                            f"keys {cls.keys}\n"
                            "trustedkey 1 2\n"
                            f"requestkey {reqkey}\n")
                log = os.path.join(cls.dir, f"{me.name}.log")
                cls.logs.append(log)
                r = cls.net.runner(me.name, cls.clock)
                cls.runners.append(r)
                cls.daemons.append(r.start([tempus_runner.program("tempusd"), "-n", "-c", conf,
                                            "-l", log], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
            for log in cls.logs:
                if not wait_for(lambda: "Listening on routing socket" in cls.read(log), 30):
                    raise RuntimeError("tempusd did not start:\n" + cls.read(log))
            cls.client = cls.net.runner("host3", cls.clock)
            cls.runners.append(cls.client)
            # Give the daemons a few exchanges with each other.
            time.sleep(4)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for d in getattr(cls, "daemons", []):
            d.stop()
        for r in getattr(cls, "runners", []):
            r.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def capture(self, argv):
        """Runs argv on host3 under the runner while tshark records port 123."""
        pcap = os.path.join(self.dir, "cap%d.pcap" % time.monotonic_ns())
        ts = self.net.popen("host3", ["tshark", "-q", "-i", "eth0", "-f", "udp port 123", "-w", pcap],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0,
                                     timeout=20), "tshark did not start")
            time.sleep(0.5)
            res = self.client.run(argv, timeout=60)
            time.sleep(0.5)
        finally:
            testnet.end_process(ts, signal.SIGINT)
            ts.stderr.close()
        return res, pcap

    def exchanges(self, pcap, server):
        """[(request octets, [reply datagrams])] in capture order."""
        out = []
        for p in rdpcap(pcap):
            if UDP not in p or IP not in p:
                continue
            data = bytes(p[UDP].payload)
            if not data or data[0] & 7 != 7:
                continue
            if p[IP].dst == server and p[UDP].dport == 123:
                out.append((data, [], float(p.time)))
            elif p[IP].src == server and out:
                out[-1][1].append(data)
        return out

    def records(self, replies):
        """The items of one reply in sequence order, as scapy reads them."""
        parts = sorted(replies, key=lambda d: d[1] & 0x7f)
        recs = []
        for d in parts:
            pkt = NTPPrivate(d)
            n, size = pkt.nb_items, pkt.data_item_size
            for i in range(n):
                recs.append(Record(CLASSES[d[3]], d[8 + i * size:8 + (i + 1) * size]))
        return recs

    def test_displays_equal_the_captured_records(self):
        h1, h2 = self.net.host("host1"), self.net.host("host2")
        cmds = ["listpeers", "peers", "dmpeers", "sysinfo", "sysstats", "loopinfo",
                f"showpeer {h2.ipv4}", f"pstats {h2.ipv4}"]
        argv = [tempus_runner.program("privctl"), "-n"]
        for c in cmds:
            argv += ["-c", c]
        res, pcap = self.capture(argv + [h1.ipv4])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr, "")
        ex = self.exchanges(pcap, h1.ipv4)
        self.assertEqual([e[0][3] for e in ex], [0, 1, 1, 4, 5, 8, 2, 3])
        # Unauthenticated requests of the current implementation: 192 octets,
        # as tshark itself reads the capture.
        lengths = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "udp.length",
                                  "-Y", f"ip.dst == {h1.ipv4} && udp.dstport == 123"],
                                 capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(lengths, ["200"] * len(ex))
        for req, replies, _ in ex:
            self.assertEqual(len(req), 192)
            self.assertEqual(req[0], 0x17)
            self.assertEqual(req[2], 3)
            self.assertTrue(replies)
        # The request items of showpeer and pstats: the peer, the server's port.
        for req, _, _ in ex[6:]:
            self.assertEqual(struct.unpack("!HH", req[4:8]), (1, 32))
            self.assertEqual(req[8:14], bytes(int(x) for x in h2.ipv4.split(".")) + b"\x00\x7b")
        recs = [self.records(e[1]) for e in ex]
        expected = (show_listpeers(recs[0]) + show_peers(recs[1], False) + show_peers(recs[2], True)
                    + show_sysinfo(recs[3][0]) + show_sysstats(recs[4][0]) + show_loopinfo(recs[5][0])
                    + show_peer(recs[6][0]) + show_pstats(recs[7]))
        self.assertIn(h2.ipv4, show_listpeers(recs[0]))
        self.assertEqual(res.stdout, expected)

    def test_two_hosts_get_a_banner_before_each_command(self):
        h1, h2 = self.net.host("host1"), self.net.host("host2")
        res = self.client.run([tempus_runner.program("privctl"), "-n", "-c", "sysstats",
                               "-c", "loopinfo oneline", h1.ipv4, h2.ipv4], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        banners = [line for line in res.stdout.splitlines() if line.startswith("---")]
        self.assertEqual(banners, [f"--- {h1.ipv4} ---"] * 2 + [f"--- {h2.ipv4} ---"] * 2)
        lines = res.stdout.splitlines()
        self.assertTrue(lines[1].startswith("time since restart:"))
        self.assertTrue(lines[lines.index(banners[1], 1) + 1].startswith("offset "))
        # One host: no banner.
        res = self.client.run([tempus_runner.program("privctl"), "-n", "-c", "sysstats", h1.ipv4])
        self.assertNotIn("---", res.stdout)

    def test_authenticated_request_through_the_client(self):
        probe = tempus_runner.program("privctl_probe")
        for host, keyid, keytype, secret, length in (
                ("host1", "1", "MD5", "md5-request-secret", 192 + 4 + 16),
                ("host2", "2", "SHA1", "sha1-request-secret", 16 + 4 + 20)):
            with self.subTest(keytype=keytype):
                server = self.net.host(host).ipv4
                res, pcap = self.capture([probe, server, keyid, keytype, secret, "a23", "a23"])
                ex = self.exchanges(pcap, server)
                self.assertEqual(len(ex), 2, res.stdout + res.stderr)
                req, replies, when = ex[0]
                self.assertEqual(len(req), length)
                self.assertEqual(req[1], 0x80)
                self.assertEqual(req[0:4], bytes([0x17, 0x80, 3, 23]))
                digest = 16 if keytype == "MD5" else 20
                self.assertEqual(struct.unpack("!I", req[length - digest - 4:length - digest])[0],
                                 int(keyid))
                secs, frac = struct.unpack("!II", req[length - digest - 12:length - digest - 4])
                stamp = secs + frac / 2 ** 32 - NTP_UNIX
                # The simulated clock plus the 20 ms delay, not the host's.
                self.assertAlmostEqual(stamp, when + AHEAD + 0.020, delta=1.0)
                # Acknowledged, twice: no fallback, no item.
                self.assertEqual(res.stdout.splitlines(),
                                 ["request 23 result 0 impl 3 size 192 items 0"] * 2, res.stderr)
                self.assertEqual(len(replies), 1)
                self.assertEqual(replies[0][2:6], bytes([3, 23, 0, 0]))
                self.assertEqual(replies[0][0] & 0xc7, 0x87)
    def test_keyid_0_sends_unsigned_and_is_refused(self):
        h1 = self.net.host("host1")
        res, pcap = self.capture([tempus_runner.program("privctl_probe"), h1.ipv4, "0", "MD5", "-",
                                  "a23"])
        self.assertEqual(res.stdout, "request 23 result 7 impl 3 size 192 items 0\n")
        self.assertEqual(res.stderr, "***Permission denied\n")
        (req, replies, _), = self.exchanges(pcap, h1.ipv4)
        self.assertEqual(len(req), 192)
        self.assertEqual(req[1], 0)
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0][4] >> 4, 7)


if __name__ == "__main__":
    systest.main()
