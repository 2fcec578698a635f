"""privctl's recently-seen list and reference-clock displays against a fake
server (Python standard library, UDP port 123 on the loopback of a
namespace of the test) that sends crafted records: monlist in its three
record layouts and its fallback to the older request, clockstat, clkbug,
and the item fudge sends. The expected texts are built here from the
record values."""

import os
import struct
import subprocess
import time
import unittest

import systest
import tempus_runner
import testnet

FAKE = r"""
import socket, struct, sys
scenario, log = sys.argv[1], open(sys.argv[2], "w", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 123))
open(sys.argv[3], "w").close()
def pkt(req, seq, more, items, size, data=b"", err=0):
    return (bytes([0x80 | (0x40 if more else 0) | (2 << 3) | 7, seq, req[2], req[3]])
            + struct.pack("!HH", (err << 12) | items, size) + data)
def ip(a):
    return bytes(int(x) for x in a.split("."))
def mon1(n):
    # avg_int, last_int, restr, count, addr, daddr, flags, port, mode, version, v6_flag, unused, addr6, daddr6
    return struct.pack("!IIII4s4sIHBBII16s16s", 64 * n, n, 0x1c0 + n, 1000 + n, ip("192.0.2.%d" % n),
                       ip("10.0.0.1"), 0, 1000 + n, 3, 4, 0, 0, bytes(16), bytes(16))
def mon(n):
    return struct.pack("!IIII4sHBBII16s", 16 * n, 2 * n, 0xff, 70 + n, ip("198.51.100.%d" % n),
                       123, 4, 3, 0, 0, bytes(16))
def oldmon(n):
    # lasttime, firsttime, count, addr, port, mode, version, v6_flag, addr6
    return struct.pack("!III4sHBBI16s", n, 100 * n, 9 * n, ip("203.0.113.%d" % n), 123, 1, 2, 0,
                       bytes(16))
def clock(t):
    return struct.pack("!4sBBBBIIIIIQQiI", ip("127.127.%d.0" % t), t, 0x5, 2, 3, 10, 1, 2, 3, 600,
                       0x80000000, (1 << 64) - (1 << 32), -1, 0x47505300)
def clkbug():
    vals = [(i * 1000) & 0xffffffff for i in range(16)]
    vals[1] = (1 << 32) - 7
    times = [(5 << 32) | 0x40000000, (1 << 64) - (1 << 31), 7 << 32]
    return (struct.pack("!4sBBHI", ip("127.127.1.0"), 20, 3, 0x0002, 0x7)
            + struct.pack("!16I", *vals) + struct.pack("!32Q", *(times + [0] * 29)))
while True:
    req, peer = s.recvfrom(1024)
    nitems, size = struct.unpack("!HH", req[4:8])
    nitems &= 0xfff; size &= 0xfff
    log.write("%d %d %s\n" % (req[3], len(req), req[8:8 + nitems * size].hex()))
    send = lambda d: s.sendto(d, peer)
    code = req[3]
    if scenario == "mon1" and code == 42:
        send(pkt(req, 0, False, 3, 72, b"".join(mon1(n) for n in (1, 2, 3))))
    elif scenario == "mon" and code == 20:
        send(pkt(req, 0, True, 6, 48, b"".join(mon(n) for n in range(1, 7))))
        send(pkt(req, 1, False, 2, 48, b"".join(mon(n) for n in range(7, 9))))
    elif scenario == "mon-old" and code == 20:
        send(pkt(req, 0, False, 2, 40, oldmon(1) + oldmon(2)))
    elif scenario == "clock" and code == 36:
        send(pkt(req, 0, False, 2, 52, clock(1) + clock(250)))
    elif scenario == "clock" and code == 39:
        send(pkt(req, 0, False, 1, 332, clkbug()))
    elif scenario == "clock" and code == 37:
        send(pkt(req, 0, False, 0, 0))
    else:
        send(pkt(req, 0, False, 0, 0, err=2))
"""

HEAD1 = ("remote address          port local address      count m ver rstr avgint  lstint\n"
         + "=" * 79 + "\n")
HEAD = ("     address               port     count mode ver rstr avgint  lstint\n"
        + "=" * 79 + "\n")
HEAD_OLD = ("     address          port     count  mode version  lasttime firsttime\n"
            + "=" * 70 + "\n")


def clock_text(t, name):
    return ("clock address:        127.127.%d.0\n" % t
            + "clock type:           %s\n" % name
            + "last event:           2\ncurrent status:       3\nnumber of polls:      10\n"
              "no response to poll:  1\nbad format responses: 2\nbad data responses:   3\n"
              "running time:         600\nfudge time 1:         0.500000\n"
              "fudge time 2:         -1.000000\nstratum:              -1\n"
              "reference ID:         GPS\nfudge flags:          0x5\n")


class FakeDisplaysTest(unittest.TestCase):
    def setUp(self):
        self.runner = tempus_runner.Runner()
        self.dir = os.path.join("/tmp", testnet.unique_name("privctl-fake-displays"))
        os.makedirs(self.dir)
        self.fake = None

    def tearDown(self):
        if self.fake is not None:
            testnet.end_process(self.fake)
        self.runner.close()
        subprocess.run(["rm", "-rf", self.dir])

    def serve(self, scenario):
        if self.fake is not None:
            testnet.end_process(self.fake)
        tag = "%s-%d" % (scenario, time.monotonic_ns())
        self.log = os.path.join(self.dir, tag + ".log")
        ready = os.path.join(self.dir, tag + ".ready")
        self.fake = subprocess.Popen(["ip", "netns", "exec", self.runner.netns, "/usr/bin/python3",
                                      "-c", FAKE, scenario, self.log, ready],
                                     start_new_session=True)
        testnet.register_process(self.fake)
        end = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < end:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(ready), "the fake server did not start")

    def requests(self):
        with open(self.log) as f:
            return [(int(a), int(b), c) for a, b, c in (line.split(" ") for line in f.read().splitlines())]

    def privctl(self, *cmds):
        argv = [tempus_runner.program("privctl"), "-n", "-c", "timeout 700",
                "-c", "keyid 3", "-c", "passwd fake-secret"]
        for c in cmds:
            argv += ["-c", c]
        return self.runner.run(argv + ["127.0.0.1"], timeout=60)

    def test_monlist_layouts(self):
        rows1 = "".join("%-22.22s %5d %-15s %8d %1d %1d %6x %6d %7d\n" % (
            "192.0.2.%d" % n, 1000 + n, "10.0.0.1", 1000 + n, 3, 4, 0x1c0 + n, 64 * n, n)
            for n in (1, 2, 3))
        rows = "".join("%-25.25s %5d %9d %4d %2d %9x %9d %9d\n" % (
            "198.51.100.%d" % n, 123, 70 + n, 4, 3, 0xff, 16 * n, 2 * n) for n in range(1, 9))
        rows_old = "".join("%-20.20s %5d %9d %4d   %3d %9d %9d\n" % (
            "203.0.113.%d" % n, 123, 9 * n, 1, 2, n, 100 * n) for n in (1, 2))
        cases = [
            # scenario, command, stdout, stderr, request codes sent
            ("mon1", "monlist", HEAD1 + rows1, "", [42]),
            ("mon1", "monlist 1", HEAD1 + rows1, "", [42]),
            # Without an argument the refusal of 42 is quiet and 20 follows.
            ("mon", "monlist", HEAD + rows, "", [42, 20]),
            ("mon", "monlist 2", HEAD + rows, "", [20]),
            ("mon-old", "monlist", HEAD_OLD + rows_old, "", [42, 20]),
            # Neither: one message, for the second request only.
            ("none", "monlist", "", "***Server doesn't implement this request\n", [42, 20]),
            ("none", "monlist 1", "", "***Server doesn't implement this request\n", [42]),
        ]
        for scenario, cmd, out, err, codes in cases:
            with self.subTest(scenario=scenario, cmd=cmd):
                self.serve(scenario)
                res = self.privctl(cmd)
                self.assertEqual(res.stdout, out)
                self.assertEqual(res.stderr, err)
                self.assertEqual([r[0] for r in self.requests()], codes)
                # Unauthenticated, current implementation, no items.
                self.assertTrue(all(r[1] == 192 and r[2] == "" for r in self.requests()))

    def test_clock_displays_and_fudge(self):
        self.serve("clock")
        res = self.privctl("clockstat 127.127.1.0 127.127.250.0", "clkbug 127.127.1.0",
                           "fudge 127.127.1.0 time1 0.25", "fudge 127.127.1.0 flags ff",
                           "fudge 127.127.1.0 time9 1", "fudge 127.127.1.0 val1 x1")
        values = [0, -7] + [i * 1000 for i in range(2, 16)]
        vtext = "".join(("\n" if i % 4 == 0 else "") + "%12d" % v for i, v in enumerate(values))
        clkbug = ("clock address:        127.127.1.0\n"
                  "values: 20" + vtext + "\n"
                  "times: 3\n" + "%17s" % "5.250000" + " " * 22 + "%17s" % "-0.500000" + "\n"
                  + "%17s" % "7.000000" + "\n")
        self.assertEqual(res.stdout,
                         clock_text(1, "Undisciplined local clock (1)") + "\n"
                         + clock_text(250, "unknown type (250)") + clkbug + "done!\ndone!\n")
        self.assertEqual(res.stderr, "What fudge is time9?\nUnknown fudge parameter x1\n")
        reqs = self.requests()
        self.assertEqual([r[0] for r in reqs], [36, 39, 37, 37])
        self.assertEqual(reqs[0][2], "7f7f01007f7ffa00")
        self.assertEqual(reqs[1][2], "7f7f0100")
        # Signed: the MAC after the items area (192 + key id + MD5 digest).
        self.assertEqual(reqs[2][1], 212)
        self.assertEqual(reqs[2][2], "7f7f0100" "00000001" "0000000040000000" "00000000")
        self.assertEqual(reqs[3][2], "7f7f0100" "00000005" "0000000000000000" "0000000f")


if __name__ == "__main__":
    systest.main()
