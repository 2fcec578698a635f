"""The support library's view of the network, end to end: the interface
iterator and the capability probes inside a namespace of the test's own
(loopback, a dummy interface with IPv4, IPv6 and link-local addresses, a
point-to-point tunnel and an interface that is down), checked against what
`ip -j addr` shows; and verified host names against a hosts file of the
test's own."""

import ipaddress
import json
import os
import subprocess
import sys
import unittest

import systest
import testnet

BINARY_DIR = os.environ.get("TEMPUS_BINARY_DIR", "build")
PROBE = os.path.join(BINARY_DIR, "tests", "support", "iflist_probe")
NO_CLOCK = ["/usr/bin/setpriv", "--bounding-set=-sys_time"]
TIMEOUT = 30

IFLAGS = {"UP": 1, "POINTOPOINT": 2, "LOOPBACK": 4, "BROADCAST": 8, "MULTICAST": 16}

HOSTS = """127.0.0.1\tlocalhost
192.0.2.10\tgood.example
2001:db8:1::10\tgood6.example
fe80::10\tll.example
192.0.2.12\t192.0.2.99
"""


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=TIMEOUT, check=check)


def probe(ns, *args):
    res = subprocess.run(["ip", "netns", "exec", ns, *NO_CLOCK, PROBE, *args],
                         capture_output=True, text=True, timeout=TIMEOUT)
    if res.returncode != 0:
        raise AssertionError(f"iflist_probe {' '.join(args)}: status {res.returncode}: {res.stderr}")
    return res.stdout


def mask_text(family, prefixlen):
    net = ipaddress.ip_network(f"{'::' if family == 'inet6' else '0.0.0.0'}/{prefixlen}")
    return str(net.netmask)


def add_dummy(ns, name):
    """A software interface without a link: a dummy, or where the kernel
    has no dummy driver, a bridge without ports (which behaves alike)."""
    if ip("-n", ns, "link", "add", name, "type", "dummy", check=False).returncode != 0:
        ip("-n", ns, "link", "add", name, "type", "bridge")


def expected_entries(ns):
    """The iterator's entries as `ip -j addr` describes the namespace:
    IPv6 entries first, then IPv4, each family in the kernel's order."""
    links = json.loads(ip("-n", ns, "-j", "addr", "show").stdout)
    v6, v4 = [], []
    for link in links:
        flags = sum(IFLAGS.get(f, 0) for f in link.get("flags", []))
        for ai in link.get("addr_info", []):
            fam, local = ai["family"], ai["local"]
            if ipaddress.ip_address(local).packed == bytes(len(ipaddress.ip_address(local).packed)):
                continue
            p2p = flags & IFLAGS["POINTOPOINT"]
            if fam == "inet6":
                addr = local
                if ipaddress.ip_address(local).is_link_local:
                    addr += f"%{link['ifindex']}"
                dst = "-"
                if p2p and "address" in ai:
                    dst = ai["address"]
                v6.append((link["ifname"], fam, addr, mask_text(fam, ai["prefixlen"]), "-", dst,
                           flags, link["ifindex"]))
            elif fam == "inet":
                bcast = ai.get("broadcast", "-") if flags & IFLAGS["BROADCAST"] and not p2p else "-"
                dst = ai.get("address", "-") if p2p else "-"
                v4.append((ai.get("label", link["ifname"]), fam, local, mask_text(fam, ai["prefixlen"]),
                           bcast, dst, flags, 0))
    return v6 + v4


def probe_entries(ns):
    out = []
    for line in probe(ns, "interfaces").splitlines():
        name, fam, addr, mask, bcast, dst, flags, ifindex = line.split("\t")
        out.append((name, fam, addr, mask, bcast, dst, int(flags), int(ifindex)))
    return out


class InterfaceNamespace(unittest.TestCase):
    """One namespace for the whole class, always removed."""

    @classmethod
    def setUpClass(cls):
        cls.ns = testnet.create_netns("if")
        try:
            cls._configure(cls.ns)
        except BaseException:
            testnet.delete_netns(cls.ns)
            raise

    @classmethod
    def _configure(cls, ns):
        def nsip(*args):
            ip("-n", ns, *args)

        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"],
                       capture_output=True, timeout=TIMEOUT, check=False)
        add_dummy(ns, "dum0")
        nsip("link", "set", "dum0", "up")
        # Primary and secondary on one subnet (the secondary's mask must be
        # its own), one with a label, one without a broadcast address.
        nsip("addr", "add", "192.0.2.10/24", "brd", "+", "dev", "dum0")
        nsip("addr", "add", "192.0.2.11/24", "brd", "+", "dev", "dum0")
        nsip("addr", "add", "198.51.100.5/28", "brd", "+", "dev", "dum0", "label", "dum0:a")
        nsip("addr", "add", "203.0.113.7/25", "dev", "dum0")
        nsip("addr", "add", "2001:db8:1::10/64", "dev", "dum0", "nodad")
        nsip("addr", "add", "fe80::10/64", "dev", "dum0", "nodad")
        # An interface that is down still lists its address, without "up".
        add_dummy(ns, "dum1")
        nsip("addr", "add", "10.9.9.9/8", "dev", "dum1")
        # A point-to-point link: the peer is the destination address.
        cls.have_tun = ip("-n", ns, "tuntap", "add", "dev", "tun0", "mode", "tun", check=False).returncode == 0
        if cls.have_tun:
            nsip("addr", "add", "10.77.0.1", "peer", "10.77.0.2", "dev", "tun0")
            nsip("link", "set", "tun0", "up")
        testnet.write_hosts(ns, HOSTS)
        # Only the hosts file answers: no name server is reachable here,
        # and asking the namespace's loopback fails at once.
        with open(os.path.join("/etc/netns", ns, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    @classmethod
    def tearDownClass(cls):
        testnet.delete_netns(cls.ns)

    def test_iterator_matches_kernel_view(self):
        got = probe_entries(self.ns)
        want = expected_entries(self.ns)
        self.assertEqual(got, want)
        # The fixture's interesting entries are all there.
        addrs = {e[2]: e for e in got}
        self.assertEqual(addrs["192.0.2.11"][3], "255.255.255.0")
        self.assertEqual(addrs["192.0.2.11"][4], "192.0.2.255")
        self.assertEqual(addrs["198.51.100.5"][0], "dum0:a")
        self.assertEqual(addrs["198.51.100.5"][3], "255.255.255.240")
        self.assertEqual(addrs["203.0.113.7"][4], "-", "no broadcast address configured")
        self.assertEqual(addrs["10.9.9.9"][6] & IFLAGS["UP"], 0)
        dum0 = int(ip("-n", self.ns, "-j", "link", "show", "dum0").stdout and
                   json.loads(ip("-n", self.ns, "-j", "link", "show", "dum0").stdout)[0]["ifindex"])
        self.assertIn(f"fe80::10%{dum0}", addrs)
        self.assertEqual(addrs[f"fe80::10%{dum0}"][7], dum0)
        self.assertEqual(addrs["2001:db8:1::10"][3], "ffff:ffff:ffff:ffff::")
        self.assertEqual(addrs["127.0.0.1"][6] & (IFLAGS["UP"] | IFLAGS["LOOPBACK"]), 5)
        if self.have_tun:
            self.assertEqual(addrs["10.77.0.1"][5], "10.77.0.2")
            self.assertTrue(addrs["10.77.0.1"][6] & IFLAGS["POINTOPOINT"])
        families = [e[1] for e in got]
        self.assertEqual(families, sorted(families, key=lambda f: f != "inet6"), "IPv6 first")

    def test_address_removal_is_seen(self):
        ip("-n", self.ns, "addr", "add", "192.0.2.50/24", "dev", "dum0")
        self.assertIn("192.0.2.50", [e[2] for e in probe_entries(self.ns)])
        ip("-n", self.ns, "addr", "del", "192.0.2.50/24", "dev", "dum0")
        self.assertNotIn("192.0.2.50", [e[2] for e in probe_entries(self.ns)])

    def test_probes(self):
        self.assertEqual(probe(self.ns, "probes").split(), ["ipv4", "0", "ipv6", "0", "ipv6only", "0"])

    def test_verified_host_names(self):
        dum0 = json.loads(ip("-n", self.ns, "-j", "link", "show", "dum0").stdout)[0]["ifindex"]
        cases = {
            "192.0.2.10": "good.example",
            "2001:db8:1::10": "good6.example",
            # No reverse name at all: the numeric text.
            "192.0.2.20": "192.0.2.20",
            # A reverse name that leads to another address is not trusted.
            "192.0.2.12": "192.0.2.12 (192.0.2.99)",
            # The forward answer has no scope, so a scoped address does
            # not match it.
            f"[fe80::10%dum0]": f"fe80::10%{dum0} (ll.example)",
        }
        out = probe(self.ns, "host", *cases.keys())
        got = dict(line.split("\t", 1) for line in out.splitlines())
        self.assertEqual(got, cases)


if __name__ == "__main__":
    if os.geteuid() != 0:
        # CTest reports this exit status as a skip, not as a pass.
        print("needs root for network namespaces; skipped")
        sys.exit(77)
    systest.main(verbosity=2)
