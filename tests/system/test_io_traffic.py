"""Datagrams from a neighbour namespace into the daemon's network I/O.

io_probe runs the daemon's endpoints, broadcast client and multicast
client under a minimal main loop in host1 of a test network; host2 sends.
Every datagram must come out exactly once as a receive buffer on the
socket it belongs to; group memberships show in the namespace's
/proc/net/igmp and igmp6 and go when the groups are left; a flood beyond
the receive-buffer pool is counted as dropped, with every datagram the
kernel handed over accounted for, and the loop still answers afterwards.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.environ.get("PYTHONPATH", ""))

import simclock  # noqa: E402
import systest  # noqa: E402
import tempus_runner  # noqa: E402
import testnet  # noqa: E402
from waiting import wait_for

SENDER = r"""
import socket, sys, time
family, dest, port, mcast_if, count, tag, chunk = sys.argv[1:8]
port, count, chunk = int(port), int(count), int(chunk)
fam = socket.AF_INET6 if family == "6" else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
if mcast_if != "-":
    if fam == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(mcast_if))
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF,
                     socket.if_nametoindex(mcast_if).to_bytes(4, sys.byteorder))
for i in range(count):
    s.sendto(f"{tag}-{i}".encode(), (dest, port))
    if chunk and (i + 1) % chunk == 0:
        time.sleep(0.005)
"""

RX = re.compile(r"^rx (\S+) (fd|bfd) (\S+) (\d+) (\S+)$")


class Probe:
    """io_probe in host1, its output read as it comes."""

    def __init__(self, net, args):
        self.clock = simclock.SimClock.create()
        self.runner = net.runner("host1", self.clock)
        self.started = self.runner.start([tempus_runner.program("io_probe"), *args],
                                         stderr=subprocess.STDOUT)
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for(lambda: "ready" in self.lines)

    def _read(self):
        for line in self.started.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, pred, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cv:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("probe output so far:\n" + "\n".join(self.lines))
                self.cv.wait(left)

    def text(self):
        with self.cv:
            return "\n".join(self.lines)

    def rx(self, tag=None):
        with self.cv:
            out = []
            for line in self.lines:
                m = RX.match(line)
                if m and (tag is None or m.group(5).startswith(tag + "-")):
                    out.append((m.group(1), m.group(2), m.group(3), m.group(5)))
            return out

    def stats(self):
        with self.cv:
            before = len([l for l in self.lines if l.startswith("stats ")])
        self.started.send_signal(signal.SIGUSR2)
        self.wait_for(lambda: len([l for l in self.lines if l.startswith("stats ")]) > before)
        with self.cv:
            line = [l for l in self.lines if l.startswith("stats ")][-1]
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def leave(self):
        self.started.send_signal(signal.SIGUSR1)
        self.wait_for(lambda: "left" in self.lines)

    def close(self):
        try:
            self.started.send_signal(signal.SIGTERM)
            try:
                self.started.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self.reader.join(timeout=5)
        finally:
            self.runner.close()
            self.clock.close()


def group_hex4(group):
    """/proc/net/igmp prints the group as the host-order number of its network bytes."""
    return "%08X" % struct.unpack("<I", socket.inet_aton(group))[0]


def group_hex6(group):
    return socket.inet_pton(socket.AF_INET6, group).hex()


class Traffic(unittest.TestCase):
    def setUp(self):
        self.net = testnet.TestNet(hosts=2)
        self.addCleanup(self.net.close)
        self.h1, self.h2 = self.net.host("host1"), self.net.host("host2")
        for h in (self.h1, self.h2):
            # Broadcast addresses as a normal network has them, and a
            # route for the groups.
            self.ip(h, "addr", "del", f"{h.ipv4}/24", "dev", "eth0")
            self.ip(h, "addr", "add", f"{h.ipv4}/24", "brd", "+", "dev", "eth0")
            self.ip(h, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def ip(self, host, *args):
        subprocess.run(["ip", "-n", host.netns, *args], check=True, capture_output=True,
                       timeout=20)

    def probe(self, *args):
        p = Probe(self.net, [str(a) for a in args])
        self.addCleanup(p.close)
        return p

    def send(self, dest, count=1, tag="d", family="4", mcast_if="-", chunk=0):
        argv = [sys.executable, "-c", SENDER, family, dest, "123", mcast_if, str(count), tag,
                str(chunk)]
        res = self.net.exec(self.h2, argv, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)

    def proc_file(self, name):
        return self.net.exec(self.h1, ["cat", f"/proc/net/{name}"]).stdout

    def udp_counters(self):
        lines = [l.split() for l in self.proc_file("snmp").splitlines() if l.startswith("Udp:")]
        return dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))

    def sockets(self):
        res = self.net.exec(self.h1, ["ss", "-Huln"])
        return {l.split()[3] for l in res.stdout.splitlines() if len(l.split()) >= 4}

    def test_broadcasts_arrive_once_on_the_broadcast_socket_until_the_client_stops(self):
        p = self.probe("-b")
        bcast = "10.123.0.255"
        self.assertRegex(p.text(), rf"Listen for broadcasts to {bcast} on interface #\d+ eth0")
        self.assertIn(f"{bcast}:123", self.sockets())
        self.send(bcast, count=5, tag="b")
        self.send(self.h1.ipv4, count=1, tag="u")
        p.wait_for(lambda: len(p.rx("b")) >= 5 and p.rx("u"))
        time.sleep(0.5)
        sender = f"{self.h2.ipv4}:"
        self.assertEqual(sorted(r[3] for r in p.rx("b")), [f"b-{i}" for i in range(5)])
        for local, kind, src, _ in p.rx("b"):
            # Taken in by eth0's endpoint through its broadcast socket.
            self.assertEqual((local, kind), (self.h1.ipv4, "bfd"))
            self.assertTrue(src.startswith(sender), src)
        self.assertEqual([(r[0], r[1]) for r in p.rx("u")], [(self.h1.ipv4, "fd")])
        stats = p.stats()
        self.assertEqual(stats["received"], 6)
        # The dropping wildcard hears each broadcast too, and only discards it.
        self.assertEqual(stats["ignored"], 5)

        p.leave()
        self.assertRegex(p.text(),
                         rf"stop listening for broadcasts to {bcast} on interface #\d+ eth0")
        self.assertNotIn(f"{bcast}:123", self.sockets())
        self.send(bcast, count=3, tag="late")
        self.assertTrue(wait_for(lambda: p.stats()["ignored"] == 8, 10.0, 0.05))
        self.assertEqual(p.rx("late"), [])
        self.assertEqual(p.stats()["received"], 6)

    def test_address_without_broadcast_address_gets_no_broadcast_socket(self):
        self.ip(self.h1, "addr", "del", f"{self.h1.ipv4}/24", "dev", "eth0")
        self.ip(self.h1, "addr", "add", f"{self.h1.ipv4}/24", "dev", "eth0")
        p = self.probe("-b")
        self.assertIn("Unable to listen for broadcasts, no broadcast interfaces available",
                      p.text())
        self.assertNotIn("Listen for broadcasts", p.text())
        self.assertEqual(len([s for s in self.sockets() if s == "0.0.0.0:123"]), 1,
                         "only the wildcard holds 0.0.0.0:123")

    def test_multicast_groups_arrive_once_and_memberships_follow_join_and_leave(self):
        g4, g6 = "239.1.2.3", "ff15::101"
        p = self.probe("-m", g4, "-m", g6)
        self.assertIn(f"Joined {g4} socket to multicast group {g4}", p.text())
        self.assertIn(f"Joined {g6} socket to multicast group {g6}", p.text())
        igmp, igmp6 = self.proc_file("igmp"), self.proc_file("igmp6")
        self.assertIn(group_hex4(g4), igmp)
        self.assertIn(group_hex6(g6), igmp6)

        self.send(g4, count=4, tag="m4", mcast_if=self.h2.ipv4)
        self.send(g6, count=4, tag="m6", family="6", mcast_if="eth0")
        p.wait_for(lambda: len(p.rx("m4")) >= 4 and len(p.rx("m6")) >= 4)
        time.sleep(0.5)
        self.assertEqual(sorted(r[3] for r in p.rx("m4")), [f"m4-{i}" for i in range(4)])
        self.assertEqual(sorted(r[3] for r in p.rx("m6")), [f"m6-{i}" for i in range(4)])
        self.assertEqual({(r[0], r[1]) for r in p.rx("m4")}, {(g4, "fd")})
        self.assertEqual({(r[0], r[1]) for r in p.rx("m6")}, {(g6, "fd")})
        stats = p.stats()
        self.assertEqual(stats["received"], 8)
        # Only the group's own socket hears the group: the wildcards do
        # not, although the host is a member.
        self.assertEqual(stats["ignored"], 0)

        p.leave()
        self.assertTrue(wait_for(lambda: group_hex4(g4) not in self.proc_file("igmp"), 10.0, 0.05),
                        self.proc_file("igmp"))
        self.assertTrue(wait_for(lambda: group_hex6(g6) not in self.proc_file("igmp6"), 10.0, 0.05),
                        self.proc_file("igmp6"))
        self.assertNotRegex(p.text(), r"IP_DROP_MEMBERSHIP failed|IPV6_LEAVE_GROUP failure")
        before = self.udp_counters()
        self.send(g4, count=3, tag="gone", mcast_if=self.h2.ipv4)
        time.sleep(0.5)
        self.assertEqual(p.rx("gone"), [])
        self.assertEqual(self.udp_counters()["InDatagrams"], before["InDatagrams"],
                         "nothing is taken in for a group that was left")

    def test_datagrams_become_counted_receive_buffers(self):
        p = self.probe()
        self.send(self.h1.ipv4, count=20, tag="s", chunk=1)
        self.send(self.h1.ipv6, count=5, tag="s6", family="6", chunk=1)
        p.wait_for(lambda: len(p.rx("s")) >= 20 and len(p.rx("s6")) >= 5)
        self.assertEqual([r[3] for r in p.rx("s")], [f"s-{i}" for i in range(20)],
                         "one socket keeps the order of arrival")
        self.assertEqual({r[0] for r in p.rx("s6")}, {self.h1.ipv6})
        stats = p.stats()
        self.assertEqual(stats["received"], 25)
        self.assertEqual(stats["dropped"], 0)
        self.assertGreaterEqual(stats["calls"], 1)
        self.assertGreaterEqual(stats["pkts"], 1)

    def test_flood_beyond_the_pool_is_counted_as_dropped_without_a_hang(self):
        before = self.udp_counters()
        p = self.probe("-n", 10, "-H", 2000)
        start = time.monotonic()
        self.send(self.h1.ipv4, count=3000, tag="f", chunk=100)
        p.wait_for(lambda: len(p.rx("f")) >= 10, timeout=20)
        self.send(self.h1.ipv4, count=1, tag="after")
        p.wait_for(lambda: p.rx("after"), timeout=10)
        self.assertLess(time.monotonic() - start, 15)
        stats = p.stats()
        after = self.udp_counters()
        taken_in = after["InDatagrams"] - before["InDatagrams"]
        self.assertGreater(stats["dropped"], 0, stats)
        # Every datagram the kernel handed over is either a receive buffer
        # or a counted drop.
        self.assertEqual(stats["received"] + stats["dropped"] + stats["ignored"], taken_in)
        self.assertEqual(stats["received"], len(p.rx()))
        self.assertEqual(taken_in + after["RcvbufErrors"] - before["RcvbufErrors"], 3001)


if __name__ == "__main__":
    systest.main(verbosity=2)
