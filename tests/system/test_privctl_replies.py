"""privctl's mode 7 client against a scripted fake server (Python standard
library, UDP port 123 on the loopback of a namespace of the test): replies
out of order and with duplicates, short items and their padding, items of
size 0, silence, a reply that stops, the fallbacks for older servers, and
error 3 after a successful signed exchange (no fallback then)."""

import os
import signal
import socket
import subprocess
import time
import unittest

import systest
import tempus_runner
import testnet

# The fake server: answers each request by the scenario named in argv[1]
# and logs "impl length request" of every request it receives.
FAKE = r"""
import socket, struct, sys
scenario, log = sys.argv[1], open(sys.argv[2], "w", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 123))
open(sys.argv[3], "w").close()
def pkt(req, seq, more, items, size, data=b"", err=0, version=2):
    return (bytes([0x80 | (0x40 if more else 0) | (version << 3) | 7, seq, req[2], req[3]])
            + struct.pack("!HH", (err << 12) | items, size) + data)
def peer_list(n):
    return bytes([10, 0, 0, n]) + struct.pack("!HBB", 123, 3, 0) + bytes(24)
def summary_legacy(n):
    # the 32 octets in front of v6_flag: dstadr, srcadr, port, stratum 2,
    # polls 6, reach 0o377, flags, hmode 3, delay, offset, dispersion
    return (bytes([127, 0, 0, 1, 10, 0, 0, n]) + struct.pack("!HBbbBBB", 123, 2, 6, 6, 0o377, 0, 3)
            + struct.pack("!iQI", 0x00008000, 0, 0x00010000))
count = 0
while True:
    req, peer = s.recvfrom(1024)
    count += 1
    log.write("%d %d %d\n" % (req[2], len(req), req[3]))
    send = lambda d: s.sendto(d, peer)
    if scenario == "reorder":
        parts = [pkt(req, i, i < 2, 1, 32, peer_list(i + 1)) for i in range(3)]
        for d in (parts[2], parts[0], parts[0], parts[1]):
            send(d)
    elif scenario == "bogus-last":
        # sequence 5 arrives first without being the last; 1 is the last
        send(pkt(req, 5, True, 1, 32, peer_list(9)))
        send(pkt(req, 1, False, 1, 32, peer_list(2)))
        send(pkt(req, 0, True, 1, 32, peer_list(1)))
    elif scenario == "short":
        send(pkt(req, 0, True, 2, 32, summary_legacy(1) + summary_legacy(2)))
        send(pkt(req, 1, False, 1, 32, summary_legacy(3)))
    elif scenario == "size0":
        send(pkt(req, 0, False, 3, 0))
    elif scenario == "silent":
        pass
    elif scenario == "incomplete":
        send(pkt(req, 0, True, 1, 32, peer_list(1)))
    elif scenario == "oldserver":
        if len(req) > 48:
            send(pkt(req, 0, False, 0, 0, err=3))
        else:
            send(pkt(req, 0, False, 1, 8, peer_list(7)[:8]))
    elif scenario == "refuse-after-success":
        send(pkt(req, 0, False, 0, 0, err=0 if count == 1 else 3))
    elif scenario == "oldserver-signed":
        send(pkt(req, 0, False, 0, 0, err=3 if len(req) > 48 + 20 else 0))
"""


class FakeServerTest(unittest.TestCase):
    def setUp(self):
        self.runner = tempus_runner.Runner()
        self.dir = os.path.join("/tmp", testnet.unique_name("privctl-fake"))
        os.makedirs(self.dir)
        self.fake = None

    def tearDown(self):
        if self.fake is not None:
            testnet.end_process(self.fake)
        self.runner.close()
        subprocess.run(["rm", "-rf", self.dir])

    def serve(self, scenario):
        self.log = os.path.join(self.dir, scenario + ".log")
        ready = os.path.join(self.dir, scenario + ".ready")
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
            return [tuple(int(x) for x in line.split()) for line in f]

    def privctl(self, *cmds):
        argv = [tempus_runner.program("privctl"), "-n", "-c", "timeout 700"]
        for c in cmds:
            argv += ["-c", c]
        return self.runner.run(argv + ["127.0.0.1"], timeout=60)

    def test_reply_assembly(self):
        cases = [
            # reordered 2, 0, 1 with a duplicate of 0: items in sequence order
            ("reorder", "listpeers", "client    10.0.0.1\nclient    10.0.0.2\nclient    10.0.0.3\n", ""),
            # a higher number before the last packet does not complete the reply
            ("bogus-last", "listpeers", "client    10.0.0.1\nclient    10.0.0.2\n", ""),
            ("size0", "listpeers", "",
             "127.0.0.1: timed out, nothing received\n***Request timed out\n"),
            ("silent", "listpeers", "",
             "127.0.0.1: timed out, nothing received\n***Request timed out\n"),
            ("incomplete", "listpeers", "",
             "127.0.0.1: timed out with incomplete data\n***Response from server was incomplete\n"),
        ]
        for scenario, cmd, out, err in cases:
            with self.subTest(scenario=scenario):
                self.serve(scenario)
                res = self.privctl(cmd)
                self.assertEqual(res.stdout, out)
                self.assertEqual(res.stderr, err)
                self.assertEqual(len(self.requests()), 1, "no resend")
                testnet.end_process(self.fake)
                self.fake = None

    def test_short_items_are_padded(self):
        self.serve("short")
        res = self.privctl("peers")
        self.assertEqual(res.stderr, "")
        rows = res.stdout.splitlines()[2:]
        self.assertEqual(len(rows), 3)
        for i, row in enumerate(rows, 1):
            self.assertEqual(row, "=10.0.0.%d        127.0.0.1        2   64  377 0.50000  0.000000 1.00000" % i)

    def test_both_fallbacks_then_back_to_the_start(self):
        self.serve("oldserver")
        res = self.privctl("listpeers", "listpeers")
        self.assertEqual(res.stdout, "client    10.0.0.7\n" * 2)
        once = ("***Warning changing to older implementation\n"
                "***Warning changing the request packet size from 160 to 48\n")
        # Unsigned exchanges prove nothing about the size: each command
        # starts again from implementation 3 and 192 octets.
        self.assertEqual(res.stderr, once * 2)
        self.assertEqual(self.requests(), [(3, 192, 0), (2, 160, 0), (2, 48, 0)] * 2)

    def test_signed_fallback_is_kept(self):
        self.serve("oldserver-signed")
        probe = tempus_runner.program("privctl_probe")
        res = self.runner.run([probe, "127.0.0.1", "1", "MD5", "secret", "a23", "a23"], timeout=30)
        self.assertEqual(res.stdout.splitlines(), ["request 23 result 0 impl 2 size 48 items 0"] * 2,
                         res.stderr)
        self.assertEqual(self.requests(), [(3, 212, 23), (2, 180, 23), (2, 68, 23), (2, 68, 23)])

    def test_error_3_after_success_is_a_refusal(self):
        self.serve("refuse-after-success")
        probe = tempus_runner.program("privctl_probe")
        res = self.runner.run([probe, "127.0.0.1", "1", "MD5", "secret", "a23", "a23"], timeout=30)
        self.assertEqual(res.stdout.splitlines(),
                         ["request 23 result 0 impl 3 size 192 items 0",
                          "request 23 result 3 impl 3 size 192 items 0"])
        self.assertEqual(res.stderr,
                         "***Server reports a format error in the received packet (shouldn't happen)\n")
        self.assertEqual(self.requests(), [(3, 212, 23), (3, 212, 23)])


if __name__ == "__main__":
    systest.main()
