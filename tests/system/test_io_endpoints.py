"""tempusd's local endpoints seen from outside, in namespaces of the test's own.

Started with no configuration file, the daemon logs its two wildcards and
one endpoint per address, and `ss -uln` in its namespace shows exactly
those sockets; -I and -L change the set; an address added to or deleted
from the namespace is followed within seconds by a new endpoint or the
"Deleting interface" line.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("PYTHONPATH", ""))

import simclock  # noqa: E402
import systest  # noqa: E402
import tempus_runner  # noqa: E402
import testnet  # noqa: E402
from waiting import wait_for

LISTEN = re.compile(r"(Listen normally|Listen and drop) on (\d+) (\S+) (\S+)$")


def listen_lines(text):
    out = []
    for line in text.splitlines():
        m = LISTEN.search(line)
        if m:
            out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
    return out


def ss_udp(netns):
    res = subprocess.run(["ip", "netns", "exec", netns, "ss", "-Huln"], capture_output=True,
                         text=True, timeout=20, check=True)
    socks = set()
    for line in res.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            socks.add(fields[3])
    return socks


def link_names(netns):
    """Interface index -> name inside the namespace."""
    res = subprocess.run(["ip", "-n", netns, "-o", "link", "show"], capture_output=True,
                         text=True, timeout=20, check=True)
    names = {}
    for line in res.stdout.splitlines():
        idx, name = line.split(":")[:2]
        names[idx.strip()] = name.strip().split("@")[0]
    return names


def ss_form(addrport, names):
    """The daemon's "addr:port" / "[addr%scope]:port" text as ss prints it."""
    if not addrport.startswith("["):
        return addrport
    addr, _, port = addrport[1:].rpartition("]:")
    if "%" in addr:
        base, _, scope = addr.partition("%")
        return f"[{base}]%{names.get(scope, scope)}:{port}"
    return f"[{addr}]:{port}"


def endpoint_sockets(lines, netns):
    names = link_names(netns)
    return {ss_form(l[3], names) for l in lines}


class Daemon:
    def __init__(self, net, host, args=()):
        self.net = net
        self.host = net.host(host)
        self.dir = tempfile.mkdtemp(prefix="io-endpt-")
        self.log = os.path.join(self.dir, "tempusd.log")
        self.clock = simclock.SimClock.create()
        self.runner = net.runner(host, self.clock)
        tempusd = tempus_runner.program("tempusd")
        argv = [tempusd, "-n", "-c", os.path.join(self.dir, "absent.conf"), "-l", self.log,
                *args]
        self.proc = self.runner.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        try:
            self.proc.stop()
        finally:
            self.runner.close()
            self.clock.close()


class EndpointsTest(unittest.TestCase):
    def setUp(self):
        self.net = testnet.TestNet(hosts=2)
        self.addCleanup(self.net.close)

    def start(self, *args):
        d = Daemon(self.net, "host1", args)
        self.addCleanup(d.stop)
        wait_for(lambda: "Listening on routing socket" in d.text(), timeout=15, step=0.2)
        return d

    def test_default_endpoints_match_the_sockets(self):
        d = self.start()
        lines = listen_lines(d.text())
        names = {(l[2], l[3]) for l in lines}
        self.assertIn(("Listen and drop", "v6wildcard"), {(l[0], l[2]) for l in lines})
        self.assertIn(("Listen and drop", "v4wildcard"), {(l[0], l[2]) for l in lines})
        self.assertIn(("lo", "127.0.0.1:123"), names)
        self.assertIn(("eth0", f"{self.net.host('host1').ipv4}:123"), names)
        self.assertIn(("eth0", f"[{self.net.host('host1').ipv6}]:123"), names)
        self.assertEqual(sorted(l[1] for l in lines), list(range(len(lines))),
                         "serial numbers run 0, 1, 2 ... in creation order")
        ns = self.net.host("host1").netns
        self.assertEqual(endpoint_sockets(lines, ns), ss_udp(ns))

    def test_interface_option_limits_the_endpoints(self):
        d = self.start("-I", "lo")
        lines = listen_lines(d.text())
        self.assertTrue(lines)
        for _, _, name, _ in lines:
            self.assertIn(name, ("lo", "v4wildcard", "v6wildcard"))
        ns = self.net.host("host1").netns
        self.assertEqual(endpoint_sockets(lines, ns), ss_udp(ns))

    def test_virtual_names_are_ignored_with_L(self):
        ns = self.net.host("host1").netns
        subprocess.run(["ip", "-n", ns, "addr", "add", "10.123.0.99/24", "dev", "eth0",
                        "label", "eth0:v"], check=True)
        d = self.start("-L")
        names = {l[2] for l in listen_lines(d.text())}
        self.assertNotIn("eth0:v", names)
        self.assertIn("eth0", names)

    def test_added_and_deleted_address_are_followed(self):
        d = self.start()
        ns = self.net.host("host1").netns
        subprocess.run(["ip", "-n", ns, "addr", "add", "10.123.0.77/24", "dev", "eth0"],
                       check=True)
        found = wait_for(lambda: [l for l in listen_lines(d.text())
                                  if l[3] == "10.123.0.77:123"], timeout=15, step=0.2)
        self.assertTrue(found, d.text())
        self.assertIn("10.123.0.77:123", ss_udp(ns))
        subprocess.run(["ip", "-n", ns, "addr", "del", "10.123.0.77/24", "dev", "eth0"],
                       check=True)
        gone = wait_for(lambda: re.search(r"Deleting interface #\d+ eth0, 10\.123\.0\.77#123, "
                                          r"interface stats: received=\d+, sent=\d+, "
                                          r"dropped=\d+, active_time=\d+ secs", d.text()),
                        timeout=15, step=0.2)
        self.assertTrue(gone, d.text())
        self.assertNotIn("10.123.0.77:123", ss_udp(ns))


if __name__ == "__main__":
    systest.main(verbosity=2)
