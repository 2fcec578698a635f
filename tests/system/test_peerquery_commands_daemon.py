"""peerquery's association, billboard, variable-list and summary commands
against tempusd's mode 6 server. The daemon runs under the test runner
with a key file and a control key, associations to unreachable IPv4 and
IPv6 addresses, a symmetric peer and one server that is a second tempusd
in a peer namespace; peerquery runs under the runner on the same simulated
clock in a third namespace, and tshark captures the daemon's link. Each
display is compared with a golden computed here from scapy's reading of
the replies in the capture. The recently-seen list, the ordered lists and
run-time configuration must be served, never answered with a bad-opcode
error."""

import ipaddress
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet
import test_peerquery_daemon as base
from waiting import wait_for

from scapy.all import UDP
from scapy.layers.ntp import NTPControl

KEY = base.KEY
UNREACH4 = "10.200.0.1"
UNREACH6 = "fd00:dead::1"
PEER4 = "10.200.0.2"

CONDITIONS = ["reject", "falsetick", "excess", "outlyer", "candidate", "backup", "sys.peer",
              "pps.peer"]
EVENTS = ["", "mobilize", "demobilize", "unreachable", "reachable", "restart", "no_reply",
          "rate_exceeded", "access_denied", "leap_armed", "sys_peer", "clock_alarm", "", "", "",
          ""]
BADOP = "***Server reports a bad opcode in request"


def assoc_line(i, assid, st):
    statval = st >> 8
    conf = "yes" if statval & 0x80 else "no"
    if statval & 0x08:
        reach, auth = "none", ("yes" if statval & 0x40 else "none")
    else:
        reach = "yes" if statval & 0x10 else "no"
        auth = "none" if not statval & 0x40 else ("ok " if statval & 0x20 else "bad")
    line = "%3d %5u  %04x   %3.3s  %4s  %4.4s %9.9s %11s %2u" % (
        i, assid, st, conf, reach, auth, CONDITIONS[statval & 7], EVENTS[st & 0xF], (st >> 4) & 0xF)
    return line.rstrip() + "\n"


def c_uint(text):
    """An unsigned number as C writes it: 0x hexadecimal, 0 octal, else decimal."""
    if text.startswith(("0x", "0X")):
        return int(text, 16)
    if len(text) > 1 and text.startswith("0"):
        return int(text, 8)
    return int(text)


def pretty(secs):
    if secs <= 0:
        return "-"
    if secs <= 2048:
        return str(secs)
    m = (secs + 29) // 60
    if m <= 300:
        return f"{m}m"
    h = (m + 29) // 60
    if h <= 96:
        return f"{h}h"
    return f"{(h + 11) // 24}d"


def addr_of(text):
    """The address of a name=value address text, without its port."""
    text = text.strip()
    if text.startswith("["):
        return ipaddress.ip_address(text[1:text.index("]")])
    if text.count(":") == 1:
        text = text.split(":")[0]
    return ipaddress.ip_address(text)


def addr_type(a):
    if a.version == 4:
        n = int(a)
        if a.is_multicast:
            return "m"
        if n & 0xFF == 0xFF:
            return "b"
        if str(a) == "127.0.0.1":
            return "l"
        return "-" if n < 32 else "u"
    return "m" if a.packed[0] == 0xFF else "u"


def billboard_line(items, status, old):
    """The line of one association from its variables, but for the when column."""
    src = addr_of(items.get("srcadr") or items["peeradr"])
    dst = addr_of(items["dstadr"])
    hmode = int(items["hmode"])
    t = addr_type(dst)
    if hmode == 1:
        t = "s"
    elif hmode == 2:
        t = "S"
    elif hmode == 3:
        t = "p" if int(src) == 0 else ("a" if src.is_multicast else "u")
    elif hmode == 5:
        t = "M" if src.is_multicast else "B"
    elif hmode == 6:
        t = "b"
    hpoll = 3 if int(items["hpoll"]) < 0 else int(items["hpoll"])
    ppoll = 3 if int(items["ppoll"]) < 0 else int(items["ppoll"])
    poll = pretty(2 ** min(hpoll, ppoll, 17))
    if old:
        col = str(dst)
        col = col if len(col) <= 15 else "_" + col[-14:]
        last = items.get("dispersion", items.get("rootdisp"))
    else:
        refid = items["refid"]
        col = f".{refid}." if len(refid) <= 4 else refid
        last = items["jitter"]
    ms = lambda v: "%.3f" % float(v)  # noqa: E731
    tally = " x.-+#*o"[(status >> 8) & 7]
    head = "%c%-15.15s %-15s %2d %c " % (tally, str(src), col, int(items["stratum"]), t)
    tail = " %4.4s  %3o  %7.7s %8.7s %7.7s\n" % (poll, c_uint(items["reach"]), ms(items["delay"]),
                                                ms(items["offset"]), ms(last))
    return head, tail


class CommandsDaemonTest(unittest.TestCase):
    capture = base.DaemonTest.capture
    stop = base.DaemonTest.stop
    replies = staticmethod(base.DaemonTest.replies)

    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=3)
        cls.dir = tempfile.mkdtemp(prefix="pq-cmds-")
        os.chmod(cls.dir, 0o755)
        cls.home = os.path.join(cls.dir, "home")
        os.mkdir(cls.home)
        keys = os.path.join(cls.dir, "ntp.keys")
        with open(keys, "w") as f:
            f.write(f"1 MD5 {KEY}\n")
        os.chmod(keys, 0o600)
        cls.serving = cls.net.host("host3").ipv4
        conf = os.path.join(cls.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write(f"keys {keys}\ntrustedkey 1\ncontrolkey 1\nserver {UNREACH4}\n"
                    f"server {UNREACH6}\npeer {PEER4}\nserver {cls.serving} iburst minpoll 4\n")
        conf3 = os.path.join(cls.dir, "serving.conf")
        with open(conf3, "w") as f:
            f.write("server 127.127.1.0\nfudge 127.127.1.0 stratum 3\n")
        cls.log = os.path.join(cls.dir, "tempusd.log")
        cls.clock = simclock.SimClock.create()
        cls.daemon_runner = cls.net.runner("host1", cls.clock)
        cls.client_runner = cls.net.runner("host2", cls.clock)
        cls.serving_runner = cls.net.runner("host3", cls.clock)
        cls.addr = cls.net.host("host1").ipv4
        try:
            cls.serving_daemon = cls.serving_runner.start(
                [tempus_runner.program("tempusd"), "-n", "-c", conf3, "-l", cls.log + ".3"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.daemon = cls.daemon_runner.start_daemon(["-c", conf], cls.log)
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
        for name in ("client_runner", "daemon_runner", "serving_runner"):
            r = getattr(cls, name, None)
            if r is not None:
                r.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def peerquery(self, *commands, numeric=True, auth=False):
        argv = [tempus_runner.program("peerquery")] + (["-n"] if numeric else [])
        if auth:
            commands = ("keyid 1", f"passwd {KEY}") + commands
        for c in commands:
            argv += ["-c", c]
        res = self.client_runner.run(argv + [self.addr], timeout=60, cwd=self.home,
                                     env_extra={"HOME": self.home, "TZ": "UTC"})
        self.assertEqual(res.returncode, 0, res.stderr)
        return res

    def setUp(self):
        res = self.peerquery("rv 0 stratum")
        self.assertRegex(res.stdout, r"^stratum=\d+$", "the daemon answers mode 6 reads: "
                         + res.stderr)

    def assertServed(self, res, what):
        self.assertNotIn(BADOP, res.stderr, f"the daemon serves {what}")

    @staticmethod
    def exchanges(packets):
        """(request data, opcode, associd, reply data, reply status) per exchange."""
        reqs = {}
        for p in packets:
            raw = bytes(p[UDP].payload)
            c = NTPControl(raw)
            if p[UDP].dport == 123 and not c.response:
                reqs[(p[UDP].sport, c.sequence)] = (raw[12:12 + c.count], c.op_code,
                                                    int.from_bytes(raw[6:8], "big"))
        out, frags, status = [], {}, {}
        for p in packets:
            raw = bytes(p[UDP].payload)
            c = NTPControl(raw)
            if p[UDP].sport != 123 or not c.response or c.err:
                continue
            key = (p[UDP].dport, c.sequence)
            if key not in frags:
                frags[key] = {}
                out.append(key)
            frags[key][c.offset] = raw[12:12 + c.count]
            if not c.more:
                status[key] = raw[4] << 8 | raw[5]
        return [reqs[k] + (b"".join(frags[k][o] for o in sorted(frags[k])), status.get(k))
                for k in out if k in reqs]

    def test_associations_and_billboards(self):
        # The serving daemon has had time to answer a few polls.
        cap, pcap = self.capture()
        res = self.peerquery("associations", "lassociations", "peers", "opeers", "peers -6",
                             "lpeers -4")
        packets = self.stop(cap, pcap)
        self.assertEqual(res.stderr, "")
        ex = self.exchanges(packets)
        lists = [e for e in ex if e[1] == 1 and e[2] == 0]
        self.assertGreaterEqual(len(lists), 2)
        data = lists[0][3]
        pairs = sorted((int.from_bytes(data[i:i + 2], "big"), int.from_bytes(data[i + 2:i + 4], "big"))
                       for i in range(0, len(data), 4))
        self.assertEqual(len(pairs), 4)
        head = ("\nind assid status  conf reach auth condition  last_event cnt\n" + "=" * 59 + "\n")
        shown = "".join(assoc_line(i + 1, a, s) for i, (a, s) in enumerate(pairs)
                        if s & 0x9000)
        every = "".join(assoc_line(i + 1, a, s) for i, (a, s) in enumerate(pairs))
        out = res.stdout
        self.assertTrue(out.startswith(head + shown + head + every), out)

        # The billboards: one read per association, each line from its reply.
        reads = {}
        for req, op, associd, reply, status in ex:
            if op == 2 and associd != 0 and req == b"":
                reads.setdefault(associd, []).append((base.split_items(reply.decode()), status))
        titles = ["     remote           refid      st t when poll reach   delay   offset  jitter\n",
                  "     remote           local      st t when poll reach   delay   offset    disp\n"]
        rule = "=" * 78 + "\n"
        blocks = out[len(head + shown + head + every):].split(titles[0][:20])[1:]
        self.assertEqual(len(blocks), 4, out)
        for n, (old, family) in enumerate([(False, None), (True, None), (False, 6), (False, 4)]):
            block = blocks[n].split("\n", 2)[2]
            lines = block.splitlines(keepends=True)
            want = []
            for assid, _ in pairs:
                items, status = reads[assid][min(n, len(reads[assid]) - 1)]
                if family is not None and addr_of(items["srcadr"]).version != family:
                    continue
                want.append(billboard_line(items, status, old))
            self.assertEqual(len(lines), len(want), block)
            for line, (h, t) in zip(lines, want):
                self.assertTrue(line.startswith(h), (line, h))
                self.assertTrue(line.endswith(t), (line, t))
                when = line[len(h):len(h) + 4].strip()
                self.assertRegex(when, r"^(-|\d+)$")
        self.assertIn(UNREACH6, blocks[2])
        self.assertNotIn(UNREACH4, blocks[2])
        self.assertNotIn(UNREACH6, blocks[3])
        self.assertIn(titles[1] + rule, out)

    def test_variable_lists_and_reads(self):
        cap, pcap = self.capture()
        res = self.peerquery("rv", "addvars stratum,precision", "addvars rootdisp", "showvars",
                             "readlist", "rmvars precision", "rl 0", "clearvars", "showvars")
        packets = self.stop(cap, pcap)
        self.assertEqual(res.stderr, "")
        ex = [e for e in self.exchanges(packets) if e[1] == 2]
        self.assertEqual([e[0] for e in ex], [b"", b"stratum,precision,rootdisp", b"stratum,rootdisp"])
        full = base.split_items(ex[0][3].decode())
        listed = base.split_items(ex[1][3].decode())
        self.assertTrue(res.stdout.startswith(f"associd=0 status={ex[0][4]:04x} "))
        self.assertIn(f"stratum={full['stratum']}", res.stdout)
        tail = res.stdout[res.stdout.index("stratum\nprecision\nrootdisp\n"):]
        # The list reads are quiet: no associd and no status line.
        self.assertEqual(tail,
                         "stratum\nprecision\nrootdisp\n"
                         f"stratum={listed['stratum']}, precision={listed['precision']}, "
                         f"rootdisp={listed['rootdisp']}\n"
                         f"stratum={listed['stratum']}, rootdisp={base.split_items(ex[2][3].decode())['rootdisp']}\n"
                         "No variables on list\n")

    def test_summaries(self):
        res = self.peerquery("associations")
        assid = res.stdout.splitlines()[3].split()[1]
        commands = ["sysstats", "sysinfo", "kerninfo", "monstats", "iostats", "timerstats",
                    "authinfo", f"pstats {assid}"]
        cap, pcap = self.capture()
        outs = [self.peerquery(c) for c in commands]
        packets = self.stop(cap, pcap)
        ex = [e for e in self.exchanges(packets) if e[1] == 2]
        # Should an exchange be missing from the capture, say which one, and
        # what peerquery made of it.
        self.assertEqual(len(ex), len(commands),
                         "captured requests: %r; peerquery: %r; mode 6 datagrams captured: %d"
                         % ([e[0] for e in ex], [(c, r.returncode, r.stderr)
                                                 for c, r in zip(commands, outs)],
                            len(packets)))
        for cmd, res, (req, _, associd, reply, status) in zip(commands, outs, ex):
            with self.subTest(cmd=cmd):
                self.assertEqual(res.stderr, "")
                tags = req.decode().split(",")
                items = base.split_items(reply.decode())
                lines = res.stdout.splitlines()
                if cmd in ("sysinfo", "kerninfo") or cmd.startswith("pstats"):
                    self.assertTrue(lines[0].startswith(f"associd={associd} status={status:04x} "))
                    lines = lines[1:]
                # Every string row that arrived, in table order, ends with its value.
                special = {"peeradr", "peermode", "leap", "reftime", "srcadr", "srcport", "dstadr",
                           "dstport"}
                strings = [t for t in tags if t not in special]
                got = [ln for ln in lines if not ln.startswith(("system peer", "leap indicator",
                                                                "reference time", "remote host",
                                                                "local address"))]
                want = [items[t].strip('"') for t in strings if t in items]
                self.assertEqual(len(got), len(want), res.stdout)
                for ln, v in zip(got, want):
                    self.assertTrue(ln.endswith("  " + v), (ln, v))
                if cmd == "sysinfo":
                    leap = int(items["leap"])
                    self.assertIn(f"leap indicator:     {leap >> 1}{leap & 1}", lines)
                if cmd.startswith("pstats"):
                    src = addr_of(items["srcadr"])
                    self.assertEqual(lines[0], f"remote host:           {src}:{items['srcport']}")
        self.assertIn("uptime:               ", outs[0].stdout)
        res = self.peerquery("pstats 0")
        self.assertEqual(res.stderr, "***Invalid association ID 0 specified\n")

    # ---- the recently-seen list, the ordered lists, run-time configuration ----

    def test_mrulist(self):
        res = self.peerquery("mrulist")
        self.assertServed(res, "the recently-seen list")
        # Senders from many addresses fill the list.
        sender = ("from scapy.all import IP, UDP, Raw, send\n"
                  "pkts = [IP(src=f'10.123.0.{100 + i}', dst='%s')/UDP(sport=40000 + i, dport=123)"
                  "/Raw(b'\\x23' + bytes(47)) for i in range(30)]\n"
                  "send(pkts, verbose=False)\n") % self.addr
        self.net.exec("host2", ["/usr/bin/python3", "-c", sender])
        time.sleep(1)
        for params, check in [("sort=-count", None), ("sort=addr", None), ("kod", None)]:
            res = self.peerquery(f"mrulist {params}")
            self.assertEqual(res.stdout.splitlines()[0],
                             "lstint avgint rstr r m v  count rport remote address")
            self.assertIn("Retrieved ", res.stderr)
        res = self.peerquery("mrulist sort=addr")
        self.assertIn("10.123.0.101", res.stdout)

    def test_ordered_lists(self):
        res = self.peerquery("ifstats", "reslist", auth=True)
        self.assertServed(res, "the ordered lists")
        # An address that comes and goes leaves a gap in the endpoint numbers
        # after the daemon's rescan; the table shows the rows on both sides.
        extra = "10.123.0.200"
        self.net.exec("host1", ["ip", "addr", "add", f"{extra}/24", "dev", "eth0"])
        self.assertTrue(wait_for(lambda: extra in self.peerquery("ifstats", auth=True).stdout))
        self.net.exec("host1", ["ip", "addr", "del", f"{extra}/24", "dev", "eth0"])
        self.assertTrue(wait_for(
            lambda: extra not in self.peerquery("ifstats", auth=True).stdout))
        res = self.peerquery("ifstats", "reslist", auth=True)
        self.assertIn(f"{self.addr}:123", res.stdout)
        self.assertIn(" #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n",
                      res.stdout)
        self.assertIn("   hits    addr/prefix or addr mask\n", res.stdout)
        self.assertNotIn("aborting", res.stderr)

    def test_runtime_configuration(self):
        res = self.peerquery(":config bogus words", auth=True)
        self.assertServed(res, "run-time configuration")
        self.assertIn("syntax error", res.stdout)
        cfg = os.path.join(self.home, "more.conf")
        with open(cfg, "w") as f:
            f.write("tinker panic 0")
        res = self.peerquery(f"config-from-file {cfg}", "saveconfig saved.conf", auth=True)
        self.assertIn("Done sending file\n", res.stdout)
        # The replies' CR LF line ends are shown as line ends.
        res = self.peerquery(":config tinker panic 0", "saveconfig saved.conf", auth=True)
        self.assertEqual(res.stdout, "Config Succeeded\n"
                                     "saveconfig prohibited, no saveconfigdir configured\n")


if __name__ == "__main__":
    systest.main(verbosity=2)
