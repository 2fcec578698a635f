"""Asynchronous name resolution end to end, inside a namespace of the
test's own: a name from the namespace's hosts file resolves at once with
every address in order; a name whose DNS server (a small one of the
test's own) fails a few times is retried after 2, 4 and 8 seconds, logs
one retry notice and reaches its completion exactly once."""

import os
import re
import struct
import subprocess
import sys
import time
import unittest

import systest
import tempus_runner
import testnet

FAILS = 3

# A DNS server for one name: SERVFAIL for the first FAILS queries of it,
# then an A record. Every query is reported as "query <name> <type> <t>".
SERVER = r"""
import socket, struct, sys, time
fails, name, addr, limit = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
s.settimeout(0.5)
print("listening", flush=True)
seen = 0
end = time.monotonic() + limit
while time.monotonic() < end:
    try:
        data, peer = s.recvfrom(512)
    except socket.timeout:
        continue
    if len(data) < 12:
        continue
    qid, flags, qd = struct.unpack("!HHH", data[:6])
    labels, at = [], 12
    while at < len(data) and data[at]:
        labels.append(data[at + 1:at + 1 + data[at]].decode())
        at += 1 + data[at]
    qtype = struct.unpack("!H", data[at + 1:at + 3])[0]
    question = data[12:at + 5]
    qname = ".".join(labels)
    print(f"query {qname} {qtype} {time.monotonic():.3f}", flush=True)
    rd = flags & 0x0100
    answer = b""
    if qname.lower() != name:
        rcode, ancount = 3, 0
    elif qtype == 1 and seen < fails:
        seen += 1
        rcode, ancount = 2, 0
    elif qtype == 1:
        rcode, ancount = 0, 1
        answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(addr)
    else:
        rcode, ancount = 0, 0
    header = struct.pack("!HHHHHH", qid, 0x8000 | rd | 0x0080 | rcode, 1, ancount, 0, 0)
    s.sendto(header + question + answer, peer)
"""

HOSTS = "127.0.0.1\tlocalhost\n192.0.2.44\tfiled.test\n192.0.2.45\tfiled.test\n"
RESOLV = "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n"


class NameResolution(unittest.TestCase):
    def setUp(self):
        self.runner = tempus_runner.Runner()
        self.addCleanup(self.runner.close)
        ns = self.runner.netns
        testnet.write_hosts(ns, HOSTS)
        with open(os.path.join("/etc/netns", ns, "resolv.conf"), "w") as f:
            f.write(RESOLV)
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, "-c", SERVER, str(FAILS), "flaky.test",
             "198.51.100.7", "60"],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        testnet.register_process(self.server)
        self.addCleanup(testnet.end_process, self.server)
        self.assertEqual(self.server.stdout.readline().strip(), "listening")

    def server_queries(self):
        testnet.end_process(self.server)
        out = self.server.stdout.read()
        return [(m.group(1), int(m.group(2)), float(m.group(3)))
                for m in re.finditer(r"^query (\S+) (\d+) (\S+)$", out, re.M)]

    def test_hosts_file_name_at_once_and_flaky_name_on_the_retry_schedule(self):
        res = self.runner.run([tempus_runner.program("intres_probe"), "2", "filed.test",
                               "flaky.test"], timeout=90)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        lines = res.stdout.splitlines()
        callbacks = [l.split() for l in lines if l.startswith("callback ")]
        by_name = {}
        for c in callbacks:
            by_name.setdefault(c[1], []).append(c)
        self.assertEqual(len(by_name.get("filed.test", [])), 1, lines)
        self.assertEqual(len(by_name.get("flaky.test", [])), 1, lines)

        filed = by_name["filed.test"][0]
        self.assertEqual(filed[2], "0")
        self.assertLess(float(filed[3]), 1.5)
        self.assertEqual(filed[4:], ["192.0.2.44", "192.0.2.45"])

        flaky = by_name["flaky.test"][0]
        self.assertEqual(flaky[2], "0", lines)
        self.assertEqual(flaky[4:], ["198.51.100.7"])
        # 2 + 4 + 8 seconds of retries, each counted from a whole second
        # (the retry times are seconds), so each may come up to one second
        # early in real time.
        self.assertGreater(float(flaky[3]), 11.0)
        self.assertLess(float(flaky[3]), 20.0)

        notices = [l for l in lines if "retrying DNS" in l]
        self.assertEqual(len(notices), 1, lines)
        self.assertIn("retrying DNS flaky.test (A): ", notices[0])

        # The server saw one attempt per try (queries close together are
        # one attempt), spaced 2, 4 and 8 seconds apart.
        times = [t for name, qtype, t in self.server_queries() if name == "flaky.test" and qtype == 1]
        attempts = []
        for t in times:
            if not attempts or t - attempts[-1] > 1.0:
                attempts.append(t)
        self.assertEqual(len(attempts), FAILS + 1, times)
        gaps = [b - a for a, b in zip(attempts, attempts[1:])]
        for gap, expected in zip(gaps, (2, 4, 8)):
            self.assertAlmostEqual(gap, expected, delta=1.0, msg=f"gaps {gaps}")


if __name__ == "__main__":
    systest.main()
