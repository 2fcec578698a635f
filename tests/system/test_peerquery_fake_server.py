"""peerquery against a scripted mode 6 server: the fake server
(tests/support/fake_mode6.py, Python standard library) answers on UDP port
123 in a peer namespace as each case says and records every request it
gets; peerquery runs under the test runner in the other namespace. The
cases are the client's collecting rules: silence and the one resend,
fragments out of order, repeated and overlapping, too many fragments, no
last fragment, error replies, another association id, and authenticated
requests whose replies carry a forged, short or missing MAC."""

import json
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

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "support", "fake_mode6.py")
SECRET = "Tr0ub4dor"

SYS_COOKED = (
    'associd=0 status=0615 leap_none, sync_ntp, 1 event, clock_sync,\n'
    'version="tempus 4.2.8", leap=00, stratum=2, precision=-20, refid=GPS,\n'
    'reftime=e8a1b2c3.80000000  Tue, Sep  5 2023 13:59:31.500, reach=377,\n'
    'flash=21 pkt_dup, pkt_stratum, srcadr=10.123.0.7,\n')


class FakeServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="pq-fake-")
        os.chmod(cls.dir, 0o755)
        cls.clock = simclock.SimClock.create()
        cls.runner = cls.net.runner("host1", cls.clock)
        cls.server_addr = cls.net.host("host2").ipv4
        cls.peerquery = tempus_runner.program("peerquery")

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def serve(self, case):
        """Starts the fake server for one case; returns its request log path."""
        log = os.path.join(self.dir, f"{case}.log")
        if os.path.exists(log):
            os.unlink(log)
        srv = self.net.popen("host2", ["/usr/bin/python3", FAKE, case, log, SECRET],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(testnet.end_process, srv)
        self.assertEqual(srv.stdout.readline().strip(), "ready")
        return log

    def query(self, commands, stdin="", extra=()):
        argv = [self.peerquery, *extra]
        for c in commands:
            argv += ["-c", c]
        start = time.monotonic()
        res = self.runner.run(argv + [self.server_addr], input=stdin, timeout=60,
                              env_extra={"HOME": self.dir, "TZ": "UTC"}, cwd=self.dir)
        res.elapsed = time.monotonic() - start
        self.assertEqual(res.returncode, 0, res.stderr)
        return res

    @staticmethod
    def requests(log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f]

    def test_reassembly_of_disordered_fragments(self):
        """Reverse order, repeats (one with other octets) and overlaps all
        give the same reply as one datagram does."""
        for case in ("sysvars", "reverse", "duplicates", "overlaps"):
            with self.subTest(case=case):
                self.serve(case)
                res = self.query(["rv"])
                self.assertTrue(res.stdout.startswith(SYS_COOKED), res.stdout)
                self.assertIn("filtdelay=     0.25    1.50", res.stdout)
                self.assertNotIn("X", res.stdout)
                self.assertNotIn("Z", res.stdout)
                self.assertEqual(res.stderr, "")
                self.doCleanups()

    def test_silent_server_resend_with_same_sequence(self):
        log = self.serve("silent")
        res = self.query(["rv 0 stratum"])
        self.assertEqual(res.stderr, f"{self.server_addr}: timed out, nothing received\n"
                                     "***Request timed out\n")
        reqs = self.requests(log)
        self.assertEqual(len(reqs), 2)
        self.assertEqual(reqs[0]["hex"], reqs[1]["hex"])
        self.assertEqual(reqs[0]["data"], "stratum")
        gap = reqs[1]["time"] - reqs[0]["time"]
        self.assertGreater(gap, 4.8)
        self.assertLess(gap, 6.5)
        self.assertGreater(res.elapsed, 9.8)

    def test_no_last_fragment_resends_with_new_sequence(self):
        log = self.serve("nolast")
        res = self.query(["rv 0 stratum"])
        self.assertEqual(res.stderr, f"{self.server_addr}: timed out with incomplete data\n"
                                     "***Response from server was incomplete\n")
        reqs = self.requests(log)
        self.assertEqual([r["seq"] for r in reqs], [reqs[0]["seq"], reqs[0]["seq"] + 1])
        self.assertGreater(reqs[1]["time"] - reqs[0]["time"], 2.8)

    def test_thirty_third_fragment(self):
        self.serve("many")
        res = self.query(["rv"])
        self.assertEqual(res.stderr, "***Buffer size exceeded for returned data\n")
        self.assertLess(res.elapsed, 4)

    def test_error_replies(self):
        cases = {
            "error5": ("rv 0 nosuch", "***A request variable unknown to the server\n"),
            "error0": ("rv", "***Server returned an unspecified error\n"),
            "error4": ("rv 7", "***Association ID 7 unknown to server\n"),
        }
        for case, (cmd, text) in cases.items():
            with self.subTest(case=case):
                self.serve(case)
                res = self.query([cmd])
                self.assertEqual(res.stderr, text)
                self.assertEqual(res.stdout, "")
                self.doCleanups()

    def test_other_association_id_is_accepted(self):
        log = self.serve("otherassoc")
        res = self.query(["rv 5", "rv 5 stratum", "raw", "rv 5"])
        self.assertEqual(res.stdout.splitlines()[:2],
                         ["associd=5 status=0615 , sel_sys.peer, 1 event, restart,",
                          "stratum=3, offset=1.25"])
        self.assertIn("associd=5 status=0x0615,\nstratum=3, offset=1.25", res.stdout)
        self.assertTrue(all(r["associd"] == 5 for r in self.requests(log)))

    def test_association_index_arguments(self):
        """&N takes the N-th id of the sorted list, the last for a larger N;
        &0 is refused without asking the server."""
        log = self.serve("assoclist")
        res = self.query(["rv &2 stratum", "rv &99 stratum", "rv &0"])
        self.assertIn("***Association index `&0' invalid/undecodable", res.stderr)
        reqs = self.requests(log)
        self.assertEqual([(r["op"], r["associd"]) for r in reqs], [(1, 0), (2, 40002), (2, 40005)])

    def test_keyid_prompt_refuses_large_key(self):
        log = self.serve("mac_good")
        res = self.query(["writevar 0 foo=1"], stdin="70000\n")
        self.assertEqual(res.stderr, "Keyid: Invalid key identifier\n")
        self.assertEqual(self.requests(log), [])

    def test_authenticated_write(self):
        """The request's layout and MAC (checked with hashlib), and which
        replies are believed."""
        auth = ["keyid 1", f"passwd {SECRET}", "timeout 1000", "writevar 0 foo=1"]
        log = self.serve("mac_good")
        res = self.query(auth)
        self.assertEqual(res.stdout, "done! (no data returned)\n")
        self.assertEqual(res.stderr, "")
        req = self.requests(log)[0]
        self.assertEqual((req["op"], req["count"], req["data"]), (3, 5, "foo=1"))
        self.assertEqual((req["macoff"], req["keyid"], req["digestlen"], req["verified"]),
                         (24, 1, 16, True))
        self.assertEqual(len(bytes.fromhex(req["hex"])), 24 + 4 + 16)
        self.assertEqual(bytes.fromhex(req["hex"])[17:24], bytes(7))
        self.doCleanups()

        for case in ("mac_forged", "mac_missing"):
            with self.subTest(case=case):
                log = self.serve(case)
                res = self.query(auth)
                self.assertEqual(res.stdout, "")
                self.assertEqual(res.stderr, "***Reply without a valid MAC to an authenticated "
                                             "request; not believed\n")
                self.assertEqual(len(self.requests(log)), 1)
                self.doCleanups()

        self.serve("mac_error_keyid0")
        res = self.query(auth)
        self.assertEqual(res.stderr, "***Server disallowed request (authentication?)\n")


if __name__ == "__main__":
    systest.main(verbosity=2)
