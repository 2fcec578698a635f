"""Traps, run-time configuration, saving it, the recently-seen list and the
ordered lists of the mode 6 server, end to end.

The daemon runs under the test runner with a key file, a control key and a
save directory of the test's own; one peer namespace holds the clients,
another a source restricted with notrap, nomodify and nomrulist. Requests
are built here (MACs with hashlib) and sent by small scripts inside the
namespaces; a capture of the trap holder's traffic is decoded by tshark.
"""

import hashlib
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import simclock
import systest
import testnet
from waiting import wait_for

KEY = b"listsecret1"

# Sends the requests given on stdin (hex, one socket, fixed source port)
# and prints every datagram that came back within the wait after each.
SENDER = r"""
import json, socket, sys, time
args = json.load(sys.stdin)
fam = socket.AF_INET6 if ":" in args["to"] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind((args.get("bind", ""), args.get("port", 0)))
out = []
for req in args["reqs"]:
    if isinstance(req, dict):      # a request that needs the nonce of the last reply
        nonce = ""
        for d in out[-1]:
            b = bytes.fromhex(d)
            for item in b[12:12 + int.from_bytes(b[10:12], "big")].decode().split(","):
                k, _, v = item.strip().partition("=")
                if k == "nonce":
                    nonce = v.strip()
        data = req["data"].replace("NONCE", nonce).encode()
        m = bytes([0x16, req["op"]]) + req["seq"].to_bytes(2, "big") + bytes(6) + \
            len(data).to_bytes(2, "big") + data
        m += bytes(-len(m) % 4)
    else:
        m = bytes.fromhex(req)
    s.sendto(m, (args["to"], 123))
    got = []
    deadline = time.monotonic() + args.get("wait", 0.4)
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            got.append(s.recvfrom(4096)[0].hex())
        except OSError:
            pass
    out.append(got)
print(json.dumps(out))
"""

# Registers a trap from port 7777 and collects what arrives for a while.
TRAP_HOLDER = r"""
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", 7777))
s.sendto(bytes.fromhex(sys.argv[2]), (sys.argv[1], 123))
got = []
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        got.append(s.recvfrom(4096)[0].hex())
    except OSError:
        pass
print(json.dumps(got))
"""


def request(op, data=b"", seq=1, assoc=0, mac=False):
    if isinstance(data, str):
        data = data.encode()
    m = struct.pack("!BBHHHHH", (2 << 3) | 6, op, seq, 0, assoc, 0, len(data)) + data
    if not mac:
        return m + bytes(-len(m) % 4)
    m += bytes(-len(m) % 8)
    return m + struct.pack("!I", 1) + hashlib.md5(KEY + m).digest()


def text_of(frags):
    out = b""
    for f in frags:
        out += f[12:12 + struct.unpack("!H", f[10:12])[0]]
    return out.decode(errors="replace")


def items_of(text):
    items, cur, quoted = {}, "", False
    for ch in text + ",":
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            k, _, v = cur.strip().partition("=")
            if k:
                items[k] = v
            cur = ""
        elif ch not in "\r\n":
            cur += ch
    return items


def error_of(frags):
    if len(frags) != 1 or not frags[0][1] & 0x40:
        return None
    return frags[0][4]


class ControlListsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=3)
        cls.dir = tempfile.mkdtemp(prefix="control-lists-")
        os.chmod(cls.dir, 0o755)
        cls.savedir = os.path.join(cls.dir, "saved")
        os.mkdir(cls.savedir)
        keys = os.path.join(cls.dir, "ntp.keys")
        with open(keys, "w") as f:
            f.write("1 MD5 %s\n" % KEY.decode())
        os.chmod(keys, 0o600)
        cls.conf = os.path.join(cls.dir, "ntp.conf")
        cls.log = os.path.join(cls.dir, "tempusd.log")
        restricted = cls.net.host("host3").ipv4
        with open(cls.conf, "w") as f:
            f.write(f"keys {keys}\ntrustedkey 1\ncontrolkey 1\nsaveconfigdir {cls.savedir}\n"
                    f"restrict default\nrestrict {restricted} notrap nomodify nomrulist\n"
                    "enable monitor\n"
                    "logconfig =syncall +allevents\n")
        cls.clock = simclock.SimClock.create()
        cls.runner = cls.net.runner("host1", cls.clock)
        cls.daemon = None
        try:
            cls.daemon = cls.runner.start_daemon(["-c", cls.conf], cls.log)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.daemon is not None:
            cls.daemon.stop()
        cls.runner.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def log_text(cls):
        try:
            with open(cls.log) as f:
                return f.read()
        except OSError:
            return ""

    def send(self, reqs, host="host2", wait=0.4, port=0, to=None, bind=""):
        payload = {"to": to or self.net.host("host1").ipv4, "wait": wait, "port": port,
                   "bind": bind,
                   "reqs": [r if isinstance(r, dict) else r.hex() for r in reqs]}
        res = self.net.exec(host, ["/usr/bin/python3", "-c", SENDER], input=json.dumps(payload),
                            timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr)
        return [[bytes.fromhex(h) for h in got] for got in json.loads(res.stdout)]

    # ---- traps ----

    def test_trap_holder_gets_event_messages(self):
        daemon = self.net.host("host1").ipv4
        pcap = os.path.join(self.dir, "trap.pcap")
        cap = self.net.popen("host2", ["tshark", "-q", "-i", "eth0", "-f", "udp port 7777",
                                       "-w", pcap],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        holder = self.net.popen("host2", ["/usr/bin/python3", "-c", TRAP_HOLDER, daemon,
                                          request(6, seq=11).hex(), "4"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        # A notrap source registers nothing and draws no event traffic.
        restricted = self.send([request(6, seq=12)], host="host3")
        self.assertEqual(error_of(restricted[0]), 1)
        # An authenticated configure adds a server: the mobilize event.
        reply = self.send([request(8, "server 10.123.0.250 minpoll 10\n", seq=13, mac=True)])
        self.assertIn("Config Succeeded", text_of(reply[0]))
        out, _ = holder.communicate(timeout=30)
        time.sleep(0.5)
        testnet.end_process(cap, sig=2)
        got = [bytes.fromhex(h) for h in json.loads(out)]
        self.assertTrue(got, self.log_text())
        self.assertEqual(got[0][1] & 0xdf, 0x80 | 6, "the registration's reply")
        self.assertEqual(struct.unpack("!H", got[0][2:4])[0], 11)
        events = [g for g in got[1:] if g[1] & 0x1f == 7]
        self.assertTrue(events, [g.hex() for g in got])
        first = events[0]
        self.assertEqual(first[1] & 0xc0, 0x80, "a response, not an error")
        self.assertEqual(struct.unpack("!H", first[2:4])[0], 1, "the trap's own sequence from 1")
        assoc = struct.unpack("!H", first[6:8])[0]
        self.assertNotEqual(assoc, 0, "an association event")
        items = items_of(text_of([first]))
        self.assertEqual(items.get("srcadr"), "10.123.0.250", items)
        for e in events:
            self.assertLessEqual(len(e), 516)
        # tshark sees the same messages, with opcode 7.
        res = subprocess.run(["tshark", "-r", pcap, "-d", "udp.port==7777,ntp", "-T", "fields",
                              "-e", "ntp.ctrl.flags2.opcode", "-e", "ntp.ctrl.sequence",
                              "-e", "ntp.ctrl.associd", "-Y", "udp.dstport==7777"],
                             capture_output=True, text=True, timeout=60)
        rows = [line.split("\t") for line in res.stdout.splitlines() if line.strip()]
        sevens = [r for r in rows if r and r[0] and int(r[0], 0) == 7]
        self.assertEqual(len(sevens), len(events), res.stdout + res.stderr)
        self.assertEqual(int(sevens[0][1], 0), 1)
        self.assertEqual(int(sevens[0][2], 0), assoc)

    # ---- run-time configuration ----

    def test_configure_applies_and_refuses(self):
        r = self.send([
            request(8, "tos maxclock 9", seq=21, mac=True),
            request(8, "tos maxclock 8\nthis is bogus\n", seq=22, mac=True),
            request(8, "includefile /etc/passwd\n", seq=23, mac=True),
            request(8, "tos maxclock 7", seq=24),
            request(2, "nosuch", seq=25),
        ])
        self.assertEqual(text_of(r[0]).strip(), "Config Succeeded")
        self.assertIn("syntax error", text_of(r[1]))
        self.assertNotIn("Config Succeeded", text_of(r[1]))
        self.assertNotIn("Config Succeeded", text_of(r[2]), "a file statement is refused")
        self.assertEqual(error_of(r[3]), 1, "no MAC: permission denied")
        self.assertTrue(wait_for(lambda: "1 error in" in self.log_text(), 5), self.log_text())
        restricted = self.send([request(8, "tos maxclock 5", seq=26, mac=True)], host="host3")
        self.assertEqual(text_of(restricted[0]).strip(),
                         "runtime configuration prohibited by restrict ... nomodify")

    def test_crypto_at_run_time_is_refused(self):
        # This daemon has no Autokey files: set-up would end it.
        r = self.send([
            request(8, "crypto host nobody\ntos maxclock 9\n", seq=27, mac=True),
            request(2, "nosuch", seq=28),
        ])
        reply = text_of(r[0])
        self.assertIn("crypto remote config ignored", reply)
        self.assertNotIn("Config Succeeded", reply)
        self.assertEqual(len(r[1]), 1, "the daemon still answers")
        self.assertIsNone(self.daemon.poll(), self.log_text())
        self.assertNotIn("crypto_setup", self.log_text())

    def test_save_config(self):
        # Whatever stands under a name is replaced, never written through:
        # a symbolic link and a hard link to files outside.
        targets = {}
        for planted in ("planted.conf", "hard.conf"):
            targets[planted] = os.path.join(self.dir, "outside-" + planted)
            with open(targets[planted], "w") as f:
                f.write("keep\n")
        os.symlink(targets["planted.conf"], os.path.join(self.savedir, "planted.conf"))
        os.link(targets["hard.conf"], os.path.join(self.savedir, "hard.conf"))
        r = self.send([
            request(9, "saved-%Y%m%d.conf", seq=31, mac=True),
            request(2, "savedconfig", seq=32),
            request(9, "../escape.conf", seq=33, mac=True),
            request(9, "planted.conf", seq=34, mac=True),
            request(9, "hard.conf", seq=35, mac=True),
        ])
        name = time.strftime("saved-%Y%m%d.conf", time.gmtime())
        self.assertEqual(text_of(r[0]).strip(), "Configuration saved to " + name)
        path = os.path.join(self.savedir, name)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            saved = f.read()
        self.assertIn("controlkey 1", saved)
        self.assertEqual(items_of(text_of(r[1])).get("savedconfig"), name)
        self.assertEqual(text_of(r[2]).strip(), "saveconfig does not allow directory in filename")
        self.assertEqual(text_of(r[3]).strip(), "Configuration saved to planted.conf")
        self.assertEqual(text_of(r[4]).strip(), "Configuration saved to hard.conf")
        for planted, target in targets.items():
            with open(target) as f:
                self.assertEqual(f.read(), "keep\n", planted + " was not written through")
            st = os.lstat(os.path.join(self.savedir, planted))
            self.assertTrue(stat.S_ISREG(st.st_mode), planted)
            self.assertEqual(st.st_nlink, 1, planted)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, planted)
            with open(os.path.join(self.savedir, planted)) as f:
                self.assertEqual(f.read(), saved, planted)

    # ---- the recently-seen list ----

    def test_recently_seen_list_pages_to_the_end(self):
        # Senders from many addresses of the peer's link, both families.
        extra4 = [f"10.123.0.{i}" for i in range(100, 112)]
        extra6 = [f"fd00:7e57::{i:x}" for i in range(0x100, 0x108)]
        for a in extra4:
            self.net.exec("host2", ["ip", "addr", "add", a + "/24", "dev", "eth0"])
        for a in extra6:
            self.net.exec("host2", ["ip", "-6", "addr", "add", a + "/64", "dev", "eth0", "nodad"])
        client = bytes([0x23]) + bytes(47)
        sent = {}
        for i, a in enumerate(extra4 + extra6):
            times = 1 + i % 3
            to = self.net.host("host1").ipv4 if ":" not in a else self.net.host("host1").ipv6
            self.send([client] * times, wait=0.05, bind=a, port=4000 + i, to=to)
            key = (f"[{a}]:{4000 + i}" if ":" in a else f"{a}:{4000 + i}")
            sent[key] = times
        seen, resume, frags_max = {}, "", 0
        for _ in range(20):
            r = self.send([request(12, seq=41),
                           {"op": 10, "data": "nonce=NONCE, limit=6" + resume, "seq": 42}],
                          port=5555)
            page = r[1]
            frags_max = max(frags_max, len(page))
            items = items_of(text_of(page))
            last = None
            for i in range(6):
                if f"addr.{i}" in items:
                    seen[items[f"addr.{i}"]] = int(items[f"ct.{i}"])
                    last = i
            if "now" in items:
                break
            self.assertIsNotNone(last, items)
            resume = f", addr.0={items[f'addr.{last}']}, last.0={items[f'last.{last}']}"
        self.assertLessEqual(frags_max, 128)
        for k, v in sent.items():
            self.assertEqual(seen.get(k), v, (k, seen))

    def test_nonce_rules_and_limits(self):
        # Requests that need a nonce and get silence without a good one.
        r = self.send([
            request(10, "limit=5", seq=51),
            request(12, seq=52),
            {"op": 10, "data": "nonce=NONCE, limit=257", "seq": 53},
            request(12, seq=54),
            {"op": 10, "data": "nonce=NONCE, frags=129", "seq": 55},
            request(12, seq=56),
            {"op": 10, "data": "nonce=0NONCE, limit=5", "seq": 57},
        ], port=5556)
        self.assertEqual(r[0], [], "no nonce: silence")
        self.assertEqual(error_of(r[2]), 6)
        self.assertEqual(error_of(r[4]), 6)
        self.assertEqual(r[6], [], "an altered nonce: silence")
        nonce = items_of(text_of(r[1]))["nonce"]
        other = self.send([request(10, f"nonce={nonce}, limit=5", seq=58)], port=5557)
        self.assertEqual(other[0], [], "another port: silence")
        # The daemon's clock moves 16 s on: the nonce has expired.
        fresh = self.send([request(12, seq=59)], port=5558)
        nonce = items_of(text_of(fresh[0]))["nonce"]
        self.clock.set_offset(self.clock.true_offset() + 16.5)
        late = self.send([request(10, f"nonce={nonce}, limit=5", seq=60)], port=5558)
        self.assertEqual(late[0], [], "16 s old: silence")
        restricted = self.send([request(12, seq=61),
                                {"op": 10, "data": "nonce=NONCE, limit=5", "seq": 62}],
                               host="host3")
        self.assertEqual(error_of(restricted[1]), 1, "nomrulist")

    # ---- ordered lists ----

    def test_ordered_lists(self):
        r = self.send([
            request(11, "ifstats", seq=71),
            request(11, "ifstats", seq=72, mac=True),
            request(11, "addr_restrictions", seq=73, mac=True),
        ])
        self.assertEqual(error_of(r[0]), 1, "needs the control key")
        ifs = items_of(text_of(r[1]))
        self.assertIn("addr.0", ifs)
        numbers = sorted(int(k.split(".")[1]) for k in ifs if k.startswith("addr."))
        res = items_of(text_of(r[2]))
        idx = [k.split(".")[1] for k, v in res.items()
               if k.startswith("addr.") and v == self.net.host("host3").ipv4]
        self.assertEqual(len(idx), 1, res)
        self.assertIn("notrap", res.get(f"flags.{idx[0]}", ""))
        # An address removed in the daemon's namespace leaves a gap.
        self.net.exec("host1", ["ip", "addr", "add", "10.123.0.77/24", "dev", "eth0"])
        time.sleep(0.2)

        def numbers_now(mac_seq):
            got = self.send([request(11, "ifstats", seq=mac_seq, mac=True)])
            items = items_of(text_of(got[0]))
            return {int(k.split(".")[1]): v for k, v in items.items() if k.startswith("addr.")}
        self.assertTrue(wait_for(lambda: "10.123.0.77:123" in numbers_now(74).values(), 20))
        with_new = numbers_now(75)
        gone = [n for n, a in with_new.items() if a == "10.123.0.77:123"][0]
        self.net.exec("host1", ["ip", "addr", "del", "10.123.0.77/24", "dev", "eth0"])
        self.assertTrue(wait_for(lambda: gone not in numbers_now(76), 20))
        after = numbers_now(77)
        # The others keep their numbers: a gap where the address was.
        self.assertTrue(set(after) <= set(with_new) - {gone}, (after, with_new))
        self.assertTrue(set(numbers) <= set(after), (numbers, after))


if __name__ == "__main__":
    systest.main()
