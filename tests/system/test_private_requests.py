"""The private-request (mode 7) server end to end.

tempusd runs under the test runner in a namespace of its own with
`enable mode7`, a key file, a request key and a control key, three
associations (an unreachable IPv6 and IPv4 address, and a serving daemon in
a second namespace) and more restrictions than 128 datagrams hold. From a
third namespace a helper sends requests built with scapy's NTPPrivate and
mode 6 requests to read the same state. Every query code is sent with
implementations 2 and 3; each record must equal the bytes of scapy's class
(NTPInfoSys, NTPInfoPeer, ...) built from what mode 6 reports of the same
state (counters that move between the two reads are bracketed by a mode 6
read before and after). Change requests carry an MD5 MAC computed here with
hashlib and a time stamp from the simulated clock; their effects are read
back through mode 6 and mode 7. Without a valid MAC (also under `disable
auth`), outside the time window, from a nomodify source or without a
request key every change is refused and nothing changes. A tshark capture
of the whole exchange shows each reply datagram's items filling its UDP
payload exactly, at most 508 octets, sequence numbers from 0 with the more
bit on all but the last and at most 128 datagrams. Each request's
reply-to-request octet ratio is printed.
"""

import hashlib
import ipaddress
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

from scapy.layers.ntp import (NTPInfoAuth, NTPInfoControl, NTPInfoIfStatsIPv4,
                              NTPInfoIfStatsIPv6, NTPInfoIOStats, NTPInfoKernel, NTPInfoLoop,
                              NTPInfoMemStats, NTPInfoPeer, NTPInfoPeerList, NTPInfoPeerStats,
                              NTPInfoPeerSummary, NTPInfoSys, NTPInfoSysStats,
                              NTPInfoTimerStats, NTPPrivate)
from waiting import wait_for

REQ_KEY, REQ_SECRET = 7, b"request-secret"
CTL_KEY, CTL_SECRET = 8, b"control-secret"
SPARE_KEY, SPARE_SECRET = 9, b"spare-secret"
NTP_UNIX = 2208988800
RESTRICTIONS = 1100  # current records: 8 a datagram, 1024 in 128 datagrams

# Runs in the client's namespace: one JSON request a line in, one JSON
# list of reply datagrams a line out. A reply ends with its datagram that
# has no more bit, or after the wait. Signing happens here, at send time,
# with a time stamp from the simulated clock (its offset to the real one
# is given).
HELPER = r"""
import hashlib, json, socket, struct, sys, time
socks = {}
def sock(fam):
    if fam not in socks:
        s = socket.socket(fam, socket.SOCK_DGRAM)
        s.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", 0))
        socks[fam] = s
    return socks[fam]
def sign(body, g):
    ts = time.time() + g["delta"] + 2208988800 + g["ts_off"]
    tsb = struct.pack("!II", int(ts) & 0xffffffff, int((ts % 1) * 2**32))
    if g["form"] == "full":
        msg = body.ljust(184, b"\0")[:184] + tsb
    else:
        n = (len(body) + 8 + 3) & ~3
        msg = body.ljust(n - 8, b"\0") + tsb
    msg += struct.pack("!I", g["keyid"])
    d = bytearray(hashlib.md5(bytes.fromhex(g["key"]) + msg[:len(msg) - 4]).digest())
    if g.get("bad"):
        d[0] ^= 1
    return msg + bytes(d)
for line in sys.stdin:
    c = json.loads(line)
    fam = socket.AF_INET6 if ":" in c["to"] else socket.AF_INET
    s = sock(fam)
    s.settimeout(0.01)
    while True:
        try:
            s.recvfrom(4096)
        except OSError:
            break
    req = bytes.fromhex(c["req"])
    if c.get("sign"):
        req = sign(req, c["sign"])
    s.sendto(req, (c["to"], 123))
    got = []
    deadline = time.monotonic() + c["wait"]
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, _ = s.recvfrom(4096)
        except OSError:
            continue
        got.append(data.hex())
        mode = data[0] & 7
        if (mode == 7 and not data[0] & 0x40) or (mode == 6 and not data[1] & 0x20):
            break
    print(json.dumps({"sent": req.hex(), "got": got}), flush=True)
"""


def m7(code, impl=3, items=b"", nitems=0, size=0, version=2, auth=False):
    """A mode 7 request as scapy's NTPPrivate builds it."""
    hdr = bytes(NTPPrivate(response=0, more=0, version=version, mode=7, auth=int(auth), seq=0,
                           implementation=impl, request_code=code, err=0, nb_items=nitems,
                           mbz=0, data_item_size=size))[:8]
    return hdr + items


def hdr7(d):
    return {"resp": d[0] >> 7, "more": (d[0] >> 6) & 1, "version": (d[0] >> 3) & 7,
            "auth": d[1] >> 7, "seq": d[1] & 0x7f, "impl": d[2], "code": d[3],
            "err": d[4] >> 4, "nitems": ((d[4] & 0xf) << 8) | d[5],
            "size": ((d[6] & 0xf) << 8) | d[7]}


def items(reply):
    """The item octets of every datagram of a mode 7 reply, one list."""
    out = []
    for d in reply:
        h = hdr7(d)
        for i in range(h["nitems"]):
            out.append(d[8 + i * h["size"]:8 + (i + 1) * h["size"]])
    return out


def ip4(text):
    return int(ipaddress.IPv4Address(text))


def fixed(value, frac_bits=16, bits=32):
    """A number as the wire's two's complement fixed point."""
    return int(round(value * (1 << frac_bits))) & ((1 << bits) - 1)


def signed(v, bits=32):
    return v - (1 << bits) if v >> (bits - 1) else v


class PrivateRequestTest(unittest.TestCase):
    ratios = []

    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=3)
        cls.dir = tempfile.mkdtemp(prefix="private-requests-")
        os.chmod(cls.dir, 0o755)
        cls.keys = os.path.join(cls.dir, "ntp.keys")
        with open(cls.keys, "w") as f:
            f.write(f"{REQ_KEY} MD5 {REQ_SECRET.decode()}\n{CTL_KEY} MD5 {CTL_SECRET.decode()}\n"
                    f"{SPARE_KEY} MD5 {SPARE_SECRET.decode()}\n")
        os.chmod(cls.keys, 0o600)
        cls.clock = simclock.SimClock.create()
        cls.daemons, cls.runners = [], []
        h1, h2, h3 = (cls.net.host(n) for n in ("host1", "host2", "host3"))
        cls.addr, cls.addr6 = h1.ipv4, h1.ipv6
        cls.server_addr = h2.ipv4
        cls.client4, cls.client6 = h3.ipv4, h3.ipv6
        cls.pcap = os.path.join(cls.dir, "mode7.pcap")
        try:
            cls.start("host2", "server", "# answers clients, nothing configured\n")
            lines = [f"keys {cls.keys}", f"trustedkey {REQ_KEY} {CTL_KEY} {SPARE_KEY}",
                     f"requestkey {REQ_KEY}", f"controlkey {CTL_KEY}", "enable mode7",
                     "logconfig =syncall +sysevents",
                     # peer_list is newest first: the IPv6 association comes last.
                     "server 2001:db8::77 minpoll 6 maxpoll 10",
                     "server 192.0.2.77 minpoll 6 maxpoll 10",
                     f"server {cls.server_addr} minpoll 4 maxpoll 4 iburst",
                     f"restrict {cls.client6} nomodify"]
            lines += [f"restrict 10.200.{i // 250}.{i % 250 + 1} mask 255.255.255.255 nopeer"
                      for i in range(RESTRICTIONS)]
            cls.logs = {"tempusd": cls.start("host1", "tempusd", "\n".join(lines) + "\n")}
            cls.capture = cls.net.popen("host3", ["tshark", "-q", "-i", "eth0", "-f",
                                                  "udp port 123", "-F", "pcap", "-w", cls.pcap],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for(lambda: os.path.exists(cls.pcap) and os.path.getsize(cls.pcap) > 0):
                raise RuntimeError("tshark did not start capturing")
            cls.helper = cls.net.popen("host3", ["/usr/bin/python3", "-c", HELPER],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            cls.delta = cls.clock.sim_time() - time.time()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, host, name, conf_text):
        conf = os.path.join(cls.dir, name + ".conf")
        log = os.path.join(cls.dir, name + ".log")
        with open(conf, "w") as f:
            f.write(conf_text)
        runner = cls.net.runner(host, cls.clock)
        cls.runners.append(runner)
        cls.daemons.append(runner.start([tempus_runner.program("tempusd"), "-n", "-c", conf,
                                         "-l", log], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))

        def text():
            try:
                with open(log) as f:
                    return f.read()
            except OSError:
                return ""
        if not wait_for(lambda: "Listening on routing socket" in text()):
            raise RuntimeError(f"{name} did not open its sockets:\n" + text())
        return text

    @classmethod
    def tearDownClass(cls):
        for p in (getattr(cls, "helper", None), getattr(cls, "capture", None)):
            if p is not None:
                testnet.end_process(p)
        for d in getattr(cls, "daemons", []):
            d.stop()
        for r in getattr(cls, "runners", []):
            r.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    # ---- exchanges ----

    def exchange(self, req, to=None, sign=None, wait=2.0, name=None):
        msg = {"to": to or self.addr, "req": req.hex(), "wait": wait}
        if sign is not None:
            msg["sign"] = dict(sign, delta=self.delta)
        self.helper.stdin.write(json.dumps(msg) + "\n")
        self.helper.stdin.flush()
        line = self.helper.stdout.readline()
        self.assertTrue(line, "the helper ended")
        out = json.loads(line)
        sent = bytes.fromhex(out["sent"])
        got = [bytes.fromhex(g) for g in out["got"]]
        if name and sent[0] & 7 == 7:
            ratio = sum(len(g) for g in got) / len(sent)
            self.ratios.append((name, len(sent), sum(len(g) for g in got), ratio))
            print(f"  {name}: {len(sent)} octets out, {sum(len(g) for g in got)} back, "
                  f"ratio {ratio:.2f}")
        return got

    def ask(self, code, impl=3, items_=b"", nitems=0, size=0, name=None):
        return self.exchange(m7(code, impl, items_, nitems, size),
                             name=name or f"request {code} impl {impl}")

    def change(self, code, items_=b"", nitems=0, size=0, impl=3, form="full", ts_off=0.0,
               keyid=REQ_KEY, secret=REQ_SECRET, bad=False, to=None, name=None):
        sign = {"keyid": keyid, "key": secret.hex(), "ts_off": ts_off, "form": form, "bad": bad}
        got = self.exchange(m7(code, impl, items_, nitems, size, auth=True), to=to, sign=sign,
                            name=name or f"change {code}")
        return got

    def error_of(self, got):
        self.assertEqual(len(got), 1, got)
        self.assertEqual(len(got[0]), 8, "refusals and acknowledgements are 8 octets")
        return hdr7(got[0])["err"]

    # mode 6: readstat and readvar
    def m6(self, op, assoc=0, data=b""):
        seq = getattr(self, "_seq6", 0x100) + 1
        self._seq6 = seq
        req = struct.pack("!BBHHHHH", (2 << 3) | 6, op, seq, 0, assoc, 0, len(data)) + data
        req += bytes(-len(req) % 4)
        frags = self.exchange(req)
        self.assertTrue(frags, f"no mode 6 reply to op {op}")
        body = {}
        for f in frags:
            self.assertFalse(f[1] & 0x40, f"mode 6 error reply to op {op} assoc {assoc}")
            off, count = struct.unpack("!HH", f[8:12])
            body[off] = f[12:12 + count]
        return b"".join(body[k] for k in sorted(body))

    def m6vars(self, assoc=0, names=""):
        text = self.m6(2, assoc, names.encode()).decode()
        out = {}
        for part in text.replace("\r\n", "").split(","):
            part = part.strip()
            if "=" in part:
                k, v = part.split("=", 1)
                out[k.strip()] = v.strip().strip('"')
        return out

    def m6assocs(self):
        body = self.m6(1)
        return [struct.unpack("!HH", body[i:i + 4]) for i in range(0, len(body), 4)]

    def check_record(self, cls, raw, **fields):
        """raw must equal the bytes of scapy's class built from fields (wire
        integers are set as they are)."""
        p = cls()
        for k, v in fields.items():
            p.fields[k] = v
        want = bytes(p)[:len(raw)]
        self.assertEqual(raw.hex(), want.hex(), f"{cls.__name__} differs from {fields}")

    @staticmethod
    def between(m7value, before, after):
        """The mode 7 value when mode 6 brackets it, else mode 6's (which then fails)."""
        return m7value if int(before) <= m7value <= int(after) else int(before)

    @staticmethod
    def near(m7wire, value, frac_bits=16, tol=2e-5):
        """The mode 7 fixed-point wire value when it agrees with what mode 6
        printed (value, in the record's unit, within tol), else mode 6's
        value converted (which then fails the comparison)."""
        bits = 32 if frac_bits == 16 else 64
        got = signed(m7wire, bits) / (1 << frac_bits)
        return m7wire if abs(got - value) <= tol else fixed(value, frac_bits, bits)

    # ---- queries ----

    PEER_VARS = ("srcadr,srcport,dstadr,leap,hmode,pmode,stratum,ppoll,hpoll,precision,"
                 "reftime,reach,delay,offset,dispersion,sent,badauth,bogusorg,oldpkt,seldisp,"
                 "selbroken")
    SYS_VARS = ("leap,stratum,precision,rootdelay,rootdisp,refid,reftime,tc,offset,frequency,"
                "sys_jitter,clk_wander,peermode,bcastdelay,authdelay")
    SS_VARS = ["ss_uptime", "ss_reset", "ss_restricted", "ss_oldver", "ss_thisver",
               "ss_declined", "ss_badformat", "ss_processed", "ss_badauth", "ss_received",
               "ss_limited"]
    IO_VARS = ["iostats_reset", "total_rbuf", "free_rbuf", "used_rbuf", "rbuf_lowater",
               "io_dropped", "io_ignored", "io_received", "io_sent", "io_sendfailed",
               "io_wakeups", "io_goodwakeups"]
    AUTH_VARS = ["authreset", "authkeys", "authfreek", "authklookups", "authknotfound",
                 "authencrypts", "authdecrypts", "authkexpired", "authkuncached"]
    TIMER_VARS = ["timerstats_reset", "timer_overruns", "timer_xmts"]

    def sysvars(self):
        v = self.m6vars(0, self.SYS_VARS)
        for group in (self.SS_VARS, self.IO_VARS, self.AUTH_VARS, self.TIMER_VARS):
            v.update(self.m6vars(0, ",".join(group)))
        return v

    def peer_flags(self, status):
        sel = (status >> 8) & 7
        return 0x01 | (0x40 if sel == 4 else 0) | (0x80 if sel > 5 else 0)

    def test_1_association_records_match_mode6(self):
        assocs = dict(self.m6assocs())
        self.assertEqual(len(assocs), 3, assocs)
        peers = {}
        for aid, status in assocs.items():
            v = self.m6vars(aid, self.PEER_VARS)
            peers[v["srcadr"]] = (aid, status, v)
        self.assertEqual(set(peers), {"2001:db8::77", "192.0.2.77", self.server_addr})
        for impl in (3, 2):
            with self.subTest(impl=impl):
                recs = items(self.ask(0, impl))
                # A legacy listing ends at the IPv6 association, the oldest.
                self.assertEqual(len(recs), 3 if impl == 3 else 2)
                for raw in recs:
                    r = NTPInfoPeerList(raw + bytes(32 - len(raw)))
                    key = r.addr6 if r.v6_flag else r.addr
                    aid, status, v = peers[key]
                    f = dict(port=int(v["srcport"]), hmode=int(v["hmode"]),
                             flags=self.peer_flags(status))
                    f.update(dict(v6_flag=1, addr6=key) if ":" in key else dict(addr=key))
                    self.check_record(NTPInfoPeerList, raw, **f)

                recs = items(self.ask(1, impl))
                self.assertEqual(len(recs), 3 if impl == 3 else 2)
                for raw in recs:
                    r = NTPInfoPeerSummary(raw + bytes(72 - len(raw)))
                    key = r.srcaddr6 if r.v6_flag else r.srcaddr
                    aid, status, v = peers[key]
                    after = self.m6vars(aid, self.PEER_VARS)
                    reaches = {int(v["reach"], 16), int(after["reach"], 16)}
                    disp = (float(v["dispersion"]) / 1e3) ** 0.5
                    f = dict(srcport=int(v["srcport"]), stratum=int(v["stratum"]),
                             hpoll=int(v["hpoll"]) & 0xff, ppoll=int(v["ppoll"]) & 0xff,
                             reach=r.reach if r.reach in reaches else int(v["reach"], 16),
                             flags=self.peer_flags(status), hmode=int(v["hmode"]),
                             delay=self.near(r.fields["delay"], float(v["delay"]) / 1e3),
                             offset=self.near(r.fields["offset"], float(v["offset"]) / 1e3,
                                              frac_bits=32, tol=2e-6),
                             dispersion=self.near(r.fields["dispersion"], disp, tol=1e-3))
                    if ":" in key:
                        local = v.get("dstadr", "")
                        f.update(v6_flag=1, srcaddr6=key, dstaddr6=local if ":" in local else "::")
                    else:
                        f.update(srcaddr=key, dstaddr=v.get("dstadr", "0.0.0.0"))
                    self.check_record(NTPInfoPeerSummary, raw, **f)

                # Details and counters of every association the client can name.
                for key, (aid, status, v) in peers.items():
                    if impl == 2 and ":" in key:
                        continue
                    six = ":" in key
                    item = bytes(NTPInfoPeerList(addr="0.0.0.0" if six else key, port=123,
                                                 v6_flag=int(six), addr6=key if six else "::"))
                    before = self.m6vars(aid, self.PEER_VARS)
                    got = self.ask(2, impl, item, 1, 32)
                    stats = self.ask(3, impl, item, 1, 32)
                    after = self.m6vars(aid, self.PEER_VARS)
                    self.assertEqual(len(got), 1)
                    raw = items(got)[0]
                    self.assertEqual(len(raw), 280 if impl == 3 else 240)
                    r = NTPInfoPeer(raw + bytes(280 - len(raw)))
                    self.assertEqual(r.associd, aid)
                    self.assertEqual(r.srcport, int(before["srcport"]))
                    self.assertEqual(r.hmode, int(before["hmode"]))
                    self.assertEqual(r.pmode, int(before["pmode"]))
                    self.assertEqual(r.stratum, int(before["stratum"]))
                    self.assertEqual(r.leap, int(before["leap"]))
                    self.assertEqual(r.precision, int(before["precision"]))
                    self.assertEqual(r.hpoll, int(before["hpoll"]))
                    self.assertEqual(r.ppoll, int(before["ppoll"]))
                    self.assertIn(r.reach, {int(before["reach"], 16), int(after["reach"], 16)})
                    self.assertIn("0x%08x.%08x" % (r.fields["reftime"] >> 32,
                                                   r.fields["reftime"] & 0xffffffff),
                                  {before["reftime"], after["reftime"]})
                    self.assertAlmostEqual(signed(r.fields["delay"]) / 65536,
                                           float(before["delay"]) / 1e3, delta=2e-5)
                    self.assertEqual(r.srcaddr6 if six else r.srcaddr, key)
                    raw3 = items(stats)[0]
                    self.assertEqual(len(raw3), 120 if impl == 3 else 80)
                    st = NTPInfoPeerStats(raw3 + bytes(120 - len(raw3)))
                    self.assertEqual(st.candidate, (status >> 8) & 7)
                    self.assertIn(st.sent, range(int(before["sent"]), int(after["sent"]) + 1))
                    for name in ("badauth", "bogusorg", "oldpkt", "seldisp", "selbroken"):
                        self.assertEqual(getattr(st, name), int(before[name]), name)

        # An address without an association, and a legacy 8-octet item.
        missing = bytes(NTPInfoPeerList(addr="192.0.2.78", port=123))
        self.assertEqual(self.error_of(self.ask(2, 3, missing, 1, 32)), 4)
        self.assertEqual(self.error_of(self.ask(2, 2, missing[:8], 1, 8)), 3)

    def test_2_system_records_match_mode6(self):
        for impl in (3, 2):
            with self.subTest(impl=impl):
                before = self.sysvars()
                sysv = items(self.ask(4, impl))[0]
                stats = items(self.ask(5, impl))[0]
                io = items(self.ask(6, impl))[0]
                mem = items(self.ask(7, impl))[0]
                loop = items(self.ask(8, impl))[0]
                timer = items(self.ask(9, impl))[0]
                auth = items(self.ask(28, impl))[0]
                ctl = items(self.ask(34, impl))[0]
                after = self.sysvars()

                self.assertEqual(len(sysv), 80 if impl == 3 else 56)
                s = NTPInfoSys(sysv + bytes(80 - len(sysv)))
                refid = before["refid"]
                refid_raw = (ip4(refid) if refid.count(".") == 3
                             else int.from_bytes(refid.encode().ljust(4, b"\0")[:4], "big"))
                self.check_record(
                    NTPInfoSys, sysv, peer="0.0.0.0", peer_mode=int(before["peermode"]),
                    leap=int(before["leap"]), stratum=int(before["stratum"]),
                    precision=int(before["precision"]) & 0xff,
                    rootdelay=self.near(s.fields["rootdelay"], float(before["rootdelay"]) / 1e3),
                    rootdispersion=self.near(s.fields["rootdispersion"],
                                             float(before["rootdisp"]) / 1e3),
                    refid=refid_raw,
                    reftime=int(before["reftime"].replace("0x", "").replace(".", ""), 16),
                    poll=int(before["tc"]), flags=s.fields["flags"],
                    bdelay=self.near(s.fields["bdelay"], float(before["bcastdelay"]) / 1e3),
                    frequency=self.near(s.fields["frequency"], float(before["sys_jitter"]) / 1e3),
                    authdelay=self.near(s.fields["authdelay"], float(before["authdelay"]) / 1e3,
                                        frac_bits=32, tol=2e-6),
                    stability=self.near(s.fields["stability"], float(before["clk_wander"]),
                                        tol=2e-3))
                self.assertEqual(int(s.flags) & 0x06, 0x06, "authentication and NTP discipline on")

                def bracketed(cls, raw, fmt, names, wide=()):
                    vals = struct.unpack(fmt, raw)
                    f = {}
                    for i, (fd, k) in enumerate(zip(cls.fields_desc, names)):
                        lo, hi = sorted((int(before[k]), int(after[k])))
                        if k in wide:
                            lo, hi = 0, int(after["total_rbuf"])
                        f[fd.name] = self.between(vals[i], lo, hi)
                    self.check_record(cls, raw, **f)
                    return vals

                bracketed(NTPInfoSysStats, stats, "!11I", self.SS_VARS)
                bracketed(NTPInfoIOStats, io, "!IHHHHIIIIIII", self.IO_VARS,
                          wide=("free_rbuf", "used_rbuf"))
                a = bracketed(NTPInfoAuth, auth, "!9I", self.AUTH_VARS)
                self.assertEqual(a[1], 3, "three keys in the file")

                m = NTPInfoMemStats(mem)
                self.assertEqual(sum(mem[20:148]), 3, "three associations in the hash")
                self.check_record(NTPInfoMemStats, mem, **dict(m.fields))

                lp = NTPInfoLoop(loop)
                self.check_record(
                    NTPInfoLoop, loop,
                    last_offset=self.near(lp.fields["last_offset"], float(before["offset"]) / 1e3,
                                          frac_bits=32, tol=2e-6),
                    drift_comp=self.near(lp.fields["drift_comp"], float(before["frequency"]),
                                         frac_bits=32, tol=2e-3),
                    compliance=lp.compliance, watchdog_timer=lp.watchdog_timer)

                t = struct.unpack("!4I", timer)
                self.assertEqual(t[0], t[1], "timereset and alarms are equal")
                self.check_record(NTPInfoTimerStats, timer,
                                  timereset=self.between(t[0], before["timerstats_reset"],
                                                         after["timerstats_reset"]),
                                  alarms=t[0], overflows=int(before["timer_overruns"]),
                                  xmtcalls=int(before["timer_xmts"]))

                c = struct.unpack("!15I", ctl)
                self.assertGreater(c[1], 0, "mode 6 requests were counted")
                self.check_record(NTPInfoControl, ctl, **{
                    f.name: c[i] for i, f in enumerate(NTPInfoControl.fields_desc)})

    def test_3_other_queries(self):
        for impl in (3, 2):
            with self.subTest(impl=impl):
                self.assertEqual(self.error_of(self.ask(20, impl)), 4)
                self.assertEqual(self.error_of(self.ask(42, impl)), 4)
                self.assertEqual(self.error_of(self.ask(29, impl)), 4, "no trap set")
                clock = struct.pack("!I", ip4("127.127.1.0"))
                self.assertEqual(self.error_of(self.ask(36, impl, clock, 1, 4)), 4)
                self.assertEqual(self.error_of(self.ask(39, impl, clock, 1, 4)), 4)
                self.assertEqual(self.error_of(self.ask(36, impl, clock * 2, 1, 8)), 3)
                got = self.ask(38, impl)
                v = self.m6vars(0, "koffset,kfreq,kstflags,ktimeconst")
                if len(got[0]) == 8:
                    self.assertEqual(hdr7(got[0])["err"], 4, "no kernel discipline")
                else:
                    k = NTPInfoKernel(items(got)[0])
                    self.assertAlmostEqual(signed(k.offset) / 1e3, float(v["koffset"]), delta=1e-3)
                    self.assertEqual(k.constant, int(v["ktimeconst"]))
                self.assertEqual(self.error_of(self.ask(14, impl)), 2)
                self.assertEqual(self.error_of(self.ask(0, 0)), 2)
                self.assertEqual(self.error_of(self.ask(0, 1)), 1)

    def test_4_restriction_listing(self):
        # The current form is cut after 128 datagrams; the legacy form holds it all.
        cur = self.ask(16, 3, name="restrictions impl 3")
        self.assertEqual(len(cur), 128)
        recs = items(cur)
        self.assertEqual(len(recs), 1024)
        first = struct.unpack("!IIIHH", recs[0][:16])
        self.assertEqual(first[:2], (0, 0), "the default entry first")
        leg = self.ask(16, 2, name="restrictions impl 2")
        recs2 = items(leg)
        addrs = [struct.unpack("!II", r[:8]) for r in recs2]
        configured = {(ip4(f"10.200.{i // 250}.{i % 250 + 1}"), 0xffffffff)
                      for i in range(RESTRICTIONS)}
        self.assertTrue(configured <= set(addrs), "every configured restriction is listed")
        self.assertLess(len(leg), 128)
        self.assertFalse(hdr7(leg[-1])["more"])

    def test_5_endpoints(self):
        log = self.log()
        for impl in (3, 2):
            got = self.change(44, impl=impl, name=f"endpoints impl {impl}")
            recs = items(got)
            names = set()
            for raw in recs:
                if len(raw) == 136 and struct.unpack("!I", raw[48:52])[0] == 1:
                    r = NTPInfoIfStatsIPv6(raw)
                    names.add(str(r.unaddr))
                else:
                    names.add(str(ipaddress.IPv4Address(raw[:4])))
                    if len(raw) == 136:
                        r = NTPInfoIfStatsIPv4(raw)
                        self.assertEqual(r.action, 1)
            # Every address the daemon said it listens on is listed.
            for addr in (self.addr, "0.0.0.0") + ((self.addr6, "::") if impl == 3 else ()):
                self.assertIn(addr, names)
                self.assertIn(addr, log)
            if impl == 2:
                self.assertTrue(all(len(r) == 48 for r in recs))
        # Request 45: nothing changed, then an address added and removed.
        self.assertEqual(self.error_of(self.change(45, name="reload, nothing changed")), 4)
        self.net.exec("host1", ["ip", "addr", "add", "10.123.0.201/24", "dev", "eth0"])
        got = self.change(45, name="reload, one address more")
        created = [NTPInfoIfStatsIPv4(r) for r in items(got)]
        self.assertIn(("10.123.0.201", 2), [(str(ipaddress.IPv4Address(bytes(r)[:4])), r.action)
                                             for r in created])
        self.net.exec("host1", ["ip", "addr", "del", "10.123.0.201/24", "dev", "eth0"])
        got = self.change(45, name="reload, one address less")
        self.assertIn(("10.123.0.201", 3), [(str(ipaddress.IPv4Address(r[:4])), NTPInfoIfStatsIPv4(r).action)
                                             for r in items(got)])

    # ---- changes ----

    def test_6_changes_take_effect(self):
        # A new association, read back through mode 6.
        conf = (struct.pack("!IBBBBBBHI", ip4("192.0.2.90"), 3, 4, 6, 10, 0x02, 0, 0, 0) +
                bytes(128) + bytes(24))
        self.assertEqual(self.error_of(self.change(10, conf, 1, 168)), 0)
        srcs = {self.m6vars(a).get("srcadr"): a for a, _ in self.m6assocs()}
        self.assertIn("192.0.2.90", srcs)
        v = self.m6vars(srcs["192.0.2.90"])
        self.assertEqual((v["hmode"], v["hpoll"]), ("3", "6"))
        # Its removal.
        unpeer = struct.pack("!I", ip4("192.0.2.90")) + bytes(20)
        self.assertEqual(self.error_of(self.change(11, unpeer, 1, 24, form="short")), 0)
        self.assertNotIn("192.0.2.90", {self.m6vars(a).get("srcadr") for a, _ in self.m6assocs()})
        # A restriction added and removed.
        res = (struct.pack("!IIHH", ip4("203.0.113.0"), ip4("255.255.255.0"), 0x0040, 0) +
               bytes(36))
        self.assertEqual(self.error_of(self.change(17, res, 1, 48)), 0)
        listed = [struct.unpack("!IIIHH", r[:16]) for r in items(self.ask(16, 2))]
        self.assertIn((ip4("203.0.113.0"), ip4("255.255.255.0")), [x[:2] for x in listed])
        self.assertEqual(self.error_of(self.change(19, res[:12], 1, 12, impl=2)), 0)
        listed = [struct.unpack("!II", r[:8]) for r in items(self.ask(16, 2))]
        self.assertNotIn((ip4("203.0.113.0"), ip4("255.255.255.0")), listed)
        # Monitoring off and on, seen in mode 6's mru_enabled.
        self.assertEqual(self.error_of(self.change(12, struct.pack("!I", 0x10), 1, 4)), 0)
        self.assertNotEqual(int(self.m6vars(0, "mru_enabled")["mru_enabled"], 16), 0)
        self.assertEqual(self.error_of(self.change(13, struct.pack("!I", 0x10), 1, 4)), 0)
        self.assertEqual(int(self.m6vars(0, "mru_enabled")["mru_enabled"], 16), 0)
        # Counters cleared: ss_reset starts again.
        self.assertEqual(self.error_of(self.change(21, struct.pack("!I", 0x04), 1, 4)), 0)
        self.assertLessEqual(int(self.m6vars(0, "ss_reset")["ss_reset"]), 2)
        # Keys: untrust and trust the spare key, a new control key.
        self.assertEqual(self.error_of(self.change(33, struct.pack("!I", SPARE_KEY), 1, 4)), 0)
        self.assertEqual(self.error_of(self.change(33, struct.pack("!I", CTL_KEY), 1, 4)), 0)
        # Request 32: the old key stops serving at once.
        self.assertEqual(self.error_of(self.change(32, struct.pack("!I", SPARE_KEY), 1, 4)), 0)
        self.assertEqual(self.error_of(self.change(21, struct.pack("!I", 0), 1, 4)), 7)
        self.assertEqual(self.error_of(self.change(32, struct.pack("!I", REQ_KEY), 1, 4,
                                                   keyid=SPARE_KEY, secret=SPARE_SECRET)), 0)
        # Items the handlers refuse.
        bad_conf = struct.pack("!IBBBBBBHI", ip4("127.0.0.2"), 3, 4, 6, 10, 0, 0, 0, 0) + bytes(152)
        self.assertEqual(self.error_of(self.change(10, bad_conf, 1, 168)), 3)
        bad_poll = struct.pack("!IBBBBBBHI", ip4("192.0.2.91"), 3, 4, 6, 40, 0, 0, 0, 0) + bytes(152)
        self.assertEqual(self.error_of(self.change(10, bad_poll, 1, 168)), 3)
        self.assertEqual(self.error_of(self.change(12, struct.pack("!I", 0x100), 1, 4)), 3)
        self.assertEqual(self.error_of(self.change(21, struct.pack("!I", 0x80), 1, 4)), 3)

    def test_7_refused_changes_change_nothing(self):
        target = struct.pack("!I", ip4("192.0.2.77")) + bytes(20)

        def assocs():
            return sorted(self.m6vars(a).get("srcadr") for a, _ in self.m6assocs())
        before = assocs()
        denied = int(self.m6vars(0, "ss_restricted")["ss_restricted"])
        cases = [
            ("no MAC", lambda: self.exchange(m7(11, 3, target, 1, 24).ljust(192, b"\0"),
                                             name="unsigned change")),
            ("wrong MAC", lambda: self.change(11, target, 1, 24, bad=True)),
            ("other key", lambda: self.change(11, target, 1, 24, keyid=CTL_KEY, secret=CTL_SECRET)),
            ("11 s late", lambda: self.change(11, target, 1, 24, ts_off=-11)),
            ("11 s early", lambda: self.change(11, target, 1, 24, ts_off=11)),
        ]
        for name, send in cases:
            with self.subTest(name):
                self.assertEqual(self.error_of(send()), 7)
        self.assertEqual(assocs(), before)
        # A nomodify source, signed correctly: refused and counted.
        self.assertEqual(self.error_of(self.change(11, target, 1, 24, to=self.addr6,
                                                   name="nomodify source")), 7)
        self.assertEqual(int(self.m6vars(0, "ss_restricted")["ss_restricted"]), denied + 1)
        self.assertEqual(assocs(), before)
        # Under disable auth nothing changes either without a valid MAC.
        self.assertEqual(self.error_of(self.change(13, struct.pack("!I", 0x40), 1, 4)), 0)
        self.assertEqual(int(NTPInfoSys(items(self.ask(4))[0]).flags) & 0x02, 0)
        self.assertEqual(self.error_of(self.exchange(m7(11, 3, target, 1, 24).ljust(192, b"\0"),
                                                     name="unsigned, auth off")), 7)
        # Too short to hold a MAC at all: a format error, as with authentication on.
        self.assertEqual(self.error_of(self.exchange(m7(11, 3, target, 1, 24),
                                                     name="unsigned short, auth off")), 3)
        self.assertEqual(self.error_of(self.change(11, target, 1, 24, bad=True)), 7)
        self.assertEqual(assocs(), before)
        self.assertEqual(self.error_of(self.change(12, struct.pack("!I", 0x40), 1, 4)), 0)
        # Without a request key (a zero item of request 32) every change is refused.
        self.assertEqual(self.error_of(self.change(32, b"", 0, 4)), 0)
        for code, item, size in ((11, target, 24), (21, struct.pack("!I", 0x7f), 4), (45, b"", 0),
                                 (32, struct.pack("!I", REQ_KEY), 4)):
            with self.subTest(code=code):
                self.assertEqual(self.error_of(self.change(code, item, 1 if item else 0, size)), 7)
        self.assertEqual(assocs(), before)

    def test_8_drop_tests_get_no_answer(self):
        base = m7(4)
        for name, req in (("response bit", bytes([base[0] | 0x80]) + base[1:]),
                          ("more bit", bytes([base[0] | 0x40]) + base[1:]),
                          ("version 0", bytes([0x07]) + base[1:]),
                          ("version 5", bytes([(5 << 3) | 7]) + base[1:]),
                          ("sequence 3", base[:1] + bytes([3]) + base[2:]),
                          ("seven octets", base[:7])):
            with self.subTest(name):
                self.assertEqual(self.exchange(req, wait=0.3, name=name), [])
        self.assertEqual(self.log().count("process_private: drop test"), 1,
                         "one line a minute")

    # ---- the capture ----

    def test_9_capture(self):
        time.sleep(0.5)
        testnet.end_process(self.capture)
        self.__class__.capture = None
        res = subprocess.run(["tshark", "-r", self.pcap, "-Y", "ntp.priv.reqcode", "-T", "fields",
                              "-E", "separator=,", "-e", "udp.srcport", "-e", "udp.length",
                              "-e", "ntp.priv.flags.more", "-e", "ntp.priv.seq",
                              "-e", "ntp.priv.numitems", "-e", "ntp.priv.itemsize",
                              "-e", "udp.payload"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr)
        replies, current = [], None
        for line in res.stdout.splitlines():
            sport, ulen, more, seq, n, size, payload_hex = line.split(",")[:7]
            if sport != "123":
                current = None
                continue
            payload = bytes.fromhex(payload_hex.replace(":", ""))
            self.assertEqual(int(ulen) - 8, len(payload), line)
            # tshark leaves the item fields out for some replies: the
            # header's octets in its payload say the same.
            h = hdr7(payload)
            if n:
                self.assertEqual((int(n), int(size)), (h["nitems"], h["size"]), line)
            self.assertEqual(h["nitems"] * h["size"] + 8, int(ulen) - 8, line)
            self.assertLessEqual(int(ulen) - 8, 508, line)
            more = more in ("1", "True")
            self.assertEqual(more, bool(h["more"]))
            self.assertEqual(int(seq), h["seq"])
            if current is None:
                current = []
                replies.append(current)
            current.append((int(seq), more))
            if not more:
                current = None
        self.assertTrue(replies)
        longest = max(len(r) for r in replies)
        self.assertEqual(longest, 128, "the restriction listing is cut at 128 datagrams")
        for r in replies:
            self.assertEqual([s for s, _ in r], list(range(len(r))))
            self.assertEqual([m for _, m in r], [True] * (len(r) - 1) + [False])
        print(f"  capture: {len(replies)} replies, the longest {longest} datagrams")

    def log(self):
        return self.logs["tempusd"]()


if __name__ == "__main__":
    systest.main()
