"""peerquery's recently-seen list, ordered lists and configuration commands
against the scripted mode 6 server (tests/support/fake_mode6.py, Python
standard library) in a peer namespace, peerquery under the test runner.
The list cases: paging with resume pairs and nonce renewal, the sort
orders and filters, error 5 with restarts and the give-up, error 6 and the
switch to row limits, time-outs halving the size, an address reported
twice, an earlier first time, a garbled reply with control characters, a
completed list without addr.older, a short last row; on a pseudo-terminal,
Ctrl-C during a retrieval shows the partial list and a later Ctrl-C
returns to the prompt. Then the interface and restriction tables (index
gaps, a lower index, escaped names) and :config, config-from-file and
saveconfig against replies with line ends, tabs and control characters."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import simclock
import systest
import tempus_runner
import testnet

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "support", "fake_mode6.py")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fake_mode6  # noqa: E402  (the list model, for the expected lines)
from test_peerquery_terminal import PROMPT, TerminalSession  # noqa: E402

SECRET = "Tr0ub4dor"
TITLE = ("lstint avgint rstr r m v  count rport remote address\n" + "=" * 78 + "\n")


def expected_line(e, now):
    addr, _, port = e["addr"].rpartition(":")
    addr = addr.strip("[]")
    lstint = int(now - e["last"] + 0.5)
    avgint = int((e["last"] - e["first"]) / e["ct"] + 0.5)
    r = "K" if e["rs"] & 0x400 else ("L" if e["rs"] & 0x20 else ".")
    return "%6d %6d %4x %c %d %d %6d %5d %s\n" % (lstint, avgint, e["rs"], r, e["mv"] & 7,
                                                (e["mv"] >> 3) & 7, e["ct"], int(port), addr)


def addr_key(e):
    addr = e["addr"].rpartition(":")[0].strip("[]")
    import ipaddress
    a = ipaddress.ip_address(addr)
    return (a.version, a.packed)


class ListsFakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=2)
        cls.dir = tempfile.mkdtemp(prefix="pq-lists-")
        os.chmod(cls.dir, 0o755)
        cls.clock = simclock.SimClock.create()
        cls.runner = cls.net.runner("host1", cls.clock)
        cls.server_addr = cls.net.host("host2").ipv4
        cls.peerquery = tempus_runner.program("peerquery")
        cls.entries = [fake_mode6.mru_entry(i) for i in range(fake_mode6.MRU_N)]

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        cls.clock.close()
        cls.net.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def serve(self, case):
        log = os.path.join(self.dir, f"{case}.log")
        if os.path.exists(log):
            os.unlink(log)
        srv = self.net.popen("host2", ["/usr/bin/python3", FAKE, case, log, SECRET],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(srv.stdout.close)
        self.addCleanup(testnet.end_process, srv)
        self.assertEqual(srv.stdout.readline().strip(), "ready")
        return log

    def query(self, commands, extra=("-n",)):
        argv = [self.peerquery, *extra]
        for c in commands:
            argv += ["-c", c]
        res = self.runner.run(argv + [self.server_addr], timeout=90,
                              env_extra={"HOME": self.dir, "TZ": "UTC"}, cwd=self.dir)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res

    @staticmethod
    def requests(log, op=None):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            reqs = [json.loads(line) for line in f]
        return [r for r in reqs if op is None or r["op"] == op]

    @staticmethod
    def sizes(reqs):
        out = []
        for r in reqs:
            m = re.search(r"(frags|limit)=(\d+)", r["data"])
            out.append((m.group(1), int(m.group(2))))
        return out

    def newest_first(self, entries):
        return [expected_line(e, fake_mode6.MRU_NOW) for e in reversed(entries)]

    # ---- paging, parameters and sorting ----

    def test_paging_resume_pairs_and_nonces(self):
        log = self.serve("mru")
        res = self.query(["mrulist"])
        self.assertEqual(res.stdout, TITLE + "".join(self.newest_first(self.entries)))
        self.assertIn("Ctrl-C will stop MRU retrieval and display partial results.\n", res.stderr)
        self.assertIn("Retrieved 20 unique MRU entries and 0 updates.\n", res.stderr)
        reqs = self.requests(log, 10)
        self.assertEqual(len(reqs), 4)  # pages of 6
        self.assertEqual(self.sizes(reqs), [("frags", 32)] * 4)
        self.assertNotIn("addr.0", reqs[0]["data"])
        # Each later request names the client's newest entries, newest first.
        newest = self.entries[5]
        self.assertIn(f"addr.0={newest['addr']}, last.0=0x{newest['last']:08x}.00000000, "
                      f"addr.1={self.entries[4]['addr']}", reqs[1]["data"])
        # A nonce serves four requests; then a new one is asked for.
        nonces = [re.match(r"nonce=(\w+),", r["data"]).group(1) for r in reqs]
        self.assertEqual(nonces, ["f00d0001"] * 4)
        self.assertEqual(len(self.requests(log, 12)), 2)

    def test_sort_orders_and_filters(self):
        log = self.serve("mru")
        by_count = sorted(self.entries, key=lambda e: -e["ct"])
        res = self.query(["mrulist sort=-count kod mincount=2 bogus=1"])
        lines = res.stdout.splitlines(keepends=True)
        self.assertEqual(lines[:2], TITLE.splitlines(keepends=True))
        counts = [int(line.split()[6]) for line in lines[2:]]
        self.assertEqual(counts, sorted((e["ct"] for e in self.entries), reverse=True))
        self.assertEqual(sorted(lines[2:]),
                         sorted(expected_line(e, fake_mode6.MRU_NOW) for e in by_count))
        self.assertIn("ignoring unrecognized mrulist parameter: bogus=1\n", res.stderr)
        for r in self.requests(log, 10):
            self.assertIn(", resany=0x400, mincount=2", r["data"])
            self.assertNotIn("bogus", r["data"])

        res = self.query(["mrulist sort=addr"])
        want = [expected_line(e, fake_mode6.MRU_NOW) for e in sorted(self.entries, key=addr_key)]
        self.assertEqual(res.stdout, TITLE + "".join(want))
        res = self.query(["mrulist sort=-lstint"])
        self.assertEqual(res.stdout, TITLE + "".join(
            expected_line(e, fake_mode6.MRU_NOW) for e in self.entries))
        res = self.query(["mrulist sort=nonsense limited"])
        self.assertEqual(len(self.requests(log, 12)), 2 * 3 + 2)
        self.assertEqual(res.stdout, TITLE + "".join(self.newest_first(self.entries)))
        self.assertIn("resany=0x20", self.requests(log, 10)[-1]["data"])

    def test_an_address_reported_twice_is_shown_once(self):
        self.serve("mru_dupes")
        res = self.query(["mrulist"])
        self.assertIn("Retrieved 20 unique MRU entries and 1 updates.\n", res.stderr)
        lines = res.stdout.splitlines()[2:]
        self.assertEqual(len(lines), 20)
        first = self.entries[0]["addr"].rpartition(":")[0]
        shown = [line for line in lines if line.endswith(" " + first)]
        self.assertEqual(len(shown), 1)

    # ---- error paths ----

    def test_error5_restarts_then_completes(self):
        log = self.serve("mru_restarts")
        res = self.query(["mrulist"], extra=("-n", "-d"))
        self.assertIn(TITLE + "".join(self.newest_first(self.entries)), res.stdout)
        self.assertIn("no overlap between 6 prior entries and server MRU list\n", res.stderr)
        self.assertIn("--->   Restarting from the beginning, retry #1\n", res.stderr)
        self.assertIn("--->   Restarting from the beginning, retry #2\n", res.stderr)
        self.assertIn("tossing prior entry 10.1.0.1:1000 to resync\n", res.stderr)
        # After a restart the request starts again without resume pairs.
        reqs = self.requests(log, 10)
        self.assertNotIn("addr.0", reqs[2]["data"])

    def test_error5_gives_up_after_eight_restarts(self):
        log = self.serve("mru_giveup")
        res = self.query(["mrulist", "rv 0 stratum"])
        self.assertIn("Giving up after 8 restarts from the beginning.\n"
                      "With high-traffic NTP servers, this can occur if the\n"
                      "MRU list is limited to less than about 16 seconds' of\n"
                      "entries.  See the 'mru' ntp.conf directive to adjust.\n", res.stderr)
        self.assertNotIn("lstint", res.stdout)
        # Nine first pages, each followed by a refused resume.
        self.assertEqual(len(self.requests(log, 10)), 18)
        # The program goes on with the next command.
        self.assertEqual(self.requests(log)[-1]["op"], 2)

    def test_error6_switches_to_row_limits(self):
        log = self.serve("mru_rowlimit")
        res = self.query(["mrulist"])
        self.assertEqual(res.stdout, TITLE + "".join(self.newest_first(self.entries)))
        sizes = self.sizes(self.requests(log, 10))
        self.assertEqual(sizes[0], ("frags", 32))
        # 256, 255, ... 96 refused at limit 96; then the limit follows.
        self.assertEqual(sizes[1:162], [("limit", 96)] * 161)
        self.assertEqual(sizes[162:164], [("limit", 95), ("limit", 94)])
        self.assertEqual(set(sizes[164:]), {("limit", 94)})
        self.assertIn("Row limit reduced to 94 following CERR_BADVALUE.\n", res.stderr)

    def test_error6_for_every_size_ends(self):
        log = self.serve("mru_always6")
        res = self.query(["mrulist"])
        self.assertIn("***Server indicates a request variable was bad\n", res.stderr)
        self.assertEqual(res.stdout, "")
        self.assertEqual(self.sizes(self.requests(log, 10))[-1], ("limit", 1))

    def test_timeouts_halve_the_size(self):
        log = self.serve("mru_timeouts")
        res = self.query(["timeout 100", "mrulist"])
        self.assertEqual(res.stdout, TITLE + "".join(self.newest_first(self.entries)))
        sizes = [n for _, n in self.sizes(self.requests(log, 10))]
        # Each size is sent twice (the resend), halved down to 2, then grows.
        self.assertEqual(sizes[:10], [32, 32, 16, 16, 8, 8, 4, 4, 2, 3])
        self.assertIn("Frag limit reduced to 2 following incomplete response.\n", res.stderr)

    def test_inconsistent_replies_end_the_retrieval_not_the_program(self):
        cases = {
            "mru_backwards": "add_mru duplicate 10.1.0.2:1001 new first ts eeda9fd8.00000000 "
                             "precedes prior eedaa00a.00000000\n",
            "mru_hostile": "last.older 0x^[[2J^Gzz garbled\n",
            "mru_noolder": "without addr.older after 6 prior entries\n",
            "mru_shortrow": "last.newest 0xeedaa064.00000000 before complete row, got = 0x2f\n",
        }
        for case, message in cases.items():
            with self.subTest(case=case):
                log = self.serve(case)
                res = self.query(["mrulist", "rv 0 stratum"])
                self.assertIn(message, res.stderr)
                self.assertNotIn("lstint", res.stdout)
                self.assertNotIn("\x1b", res.stderr)
                self.assertEqual(self.requests(log)[-1]["op"], 2)

    # ---- Ctrl-C on a terminal ----

    def test_ctrl_c_shows_the_partial_list_and_the_shell_takes_ctrl_c_again(self):
        log = self.serve("mru_stall")
        argv = [self.peerquery, "-n", self.server_addr]
        t = TerminalSession(self.runner, argv, {"HOME": self.dir, "TZ": "UTC"})
        self.addCleanup(t.close)
        t.expect(PROMPT)
        t.send(b"mrulist\n")
        t.expect(b"Ctrl-C will stop MRU retrieval and display partial results.\r\n")
        deadline = time.monotonic() + 5
        while len(self.requests(log, 10)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        start = time.monotonic()
        t.send(b"\x03")
        out = t.expect(PROMPT, timeout=4.5).replace(b"\r\n", b"\n").decode()
        self.assertLess(time.monotonic() - start, 4.5)
        self.assertIn("mrulist retrieval interrupted by operator.\n"
                      "Displaying partial client list.\n", out)
        self.assertIn("Retrieved 6 unique MRU entries and 0 updates.\n", out)
        # Without the server's now= the newest entry's last time stands in.
        now = self.entries[5]["last"]
        self.assertIn(TITLE + "".join(expected_line(e, now) for e in reversed(self.entries[:6])),
                      out)
        # Ctrl-C at the prompt: the shell's handling again, not the default.
        t.send(b"\x03")
        self.assertEqual(t.expect(PROMPT), b"^C\r\n")
        # And a command's wait is still abandoned by Ctrl-C.
        t.send(b"rv 0 stratum\n")
        time.sleep(0.3)
        t.send(b"\x03")
        t.expect(PROMPT, timeout=4.5)
        t.send(b"quit\n")
        self.assertEqual(t.proc.wait(timeout=10), 0)

    def test_config_caret_under_the_prompt(self):
        self.serve("config")
        argv = [self.peerquery, "-n", self.server_addr]
        t = TerminalSession(self.runner, argv, {"HOME": self.dir, "TZ": "UTC"})
        self.addCleanup(t.close)
        t.expect(PROMPT)
        t.send(b"keyid 1\n")
        t.expect(PROMPT)
        t.send(f"passwd {SECRET}\n".encode())
        t.expect(PROMPT)
        t.send(b":config tos bogus\n")
        out = t.expect(PROMPT).replace(b"\r\n", b"\n").decode()
        # The caret stands under the b of "bogus" as typed after the prompt.
        typed = "peerquery> :config tos bogus"
        caret = "_" * (len("peerquery> :config ") + 4) + "^"
        self.assertEqual(out, ":config tos bogus\n" + caret + "\ncolumn 5 syntax error\n")
        self.assertEqual(typed.index("bogus"), len(caret) - 1)
        t.send(b"quit\n")
        self.assertEqual(t.proc.wait(timeout=10), 0)

    def test_billboard_with_two_hosts(self):
        self.serve("assoclist")
        v6 = self.net.host("host2").ipv6
        argv = [self.peerquery, "-n", "-c", "peers", "-c", "opeers", self.server_addr, v6]
        res = self.runner.run(argv, timeout=60, env_extra={"HOME": self.dir, "TZ": "UTC"},
                              cwd=self.dir)
        self.assertEqual(res.returncode, 0, res.stderr)
        width = max(len(self.server_addr), len(v6))
        block = ("%-*.*s " % (width, width, "server (local)")
                 + "     remote           refid      st t when poll reach   delay   offset  jitter\n"
                 + "=" * (width + 1) + "=" * 78 + "\n")
        self.assertTrue(res.stdout.startswith(block), res.stdout)
        lines = res.stdout.splitlines(keepends=True)
        self.assertEqual(lines[2], "%-*s " % (width, self.server_addr) + lines[2][width + 1:])
        self.assertIn("%-*.*s " % (width, width, "server") + "     remote           local", res.stdout)
        # The second host's lines carry its own name in the server column.
        self.assertIn("%-*s " % (width, v6) + "*10.123.0.9", res.stdout)

    # ---- ordered lists ----

    def test_interface_and_restriction_tables(self):
        log = self.serve("ordlists")
        res = self.query(["keyid 1", f"passwd {SECRET}", "ifstats", "reslist"])
        self.assertEqual(res.stdout,
                         "    interface name                                        send\n"
                         " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n"
                         + "=" * 78 + "\n"
                         + "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n"
                         % (0, "wildcard", ".", 1, 0, 0, 0, 0, 0, 0, 100) +
                         "    0.0.0.0:123\n"
                         + "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n"
                         % (3, "eth^[[31m0", ".", 0x19, 0, 0, 17, 9, 1, 2, 90) +
                         "    10.123.0.2:123\n"
                         "    10.123.0.255:123\n"
                         "Warning: incomplete row with 3 (of 12) fields"
                         "   hits    addr/prefix or addr mask\n"
                         "           restrictions\n"
                         + "=" * 78 + "\n"
                         "        40 0.0.0.0/0\n"
                         "           ntpport\n"
                         "         7 10.123.0.0/24\n"
                         "           nopeer noquery^G\n"
                         "         0 10.0.5.0 255.0.255.0\n"
                         "           \n")
        reqs = self.requests(log, 11)
        self.assertEqual([r["data"] for r in reqs], ["", "addr_restrictions"])
        self.assertTrue(all(r.get("verified") for r in reqs))

    def test_a_lower_index_ends_the_display_not_the_program(self):
        self.serve("ordlists_lower")
        res = self.query(["keyid 1", f"passwd {SECRET}", "ifstats", "reslist", "showvars"])
        self.assertIn("received if index 1, have 2 of 12 fields for index 2, aborting.\n",
                      res.stderr)
        self.assertIn("received reslist index 0, have 2 of 4 fields for index 1, aborting.\n",
                      res.stderr)
        self.assertTrue(res.stdout.endswith("No variables on list\n"))

    # ---- run-time configuration ----

    def test_config_commands(self):
        log = self.serve("config")
        cfg = os.path.join(self.dir, "extra.conf")
        with open(cfg, "w") as f:
            f.write("server 10.9.0.1\nbogus line\nrestrict default")  # no final newline
        res = self.query(["keyid 1", f"passwd {SECRET}", ":config server 10.0.0.1 bogus",
                          ":config server 10.0.0.2", f"config-from-file {cfg}",
                          "saveconfig saved.conf"])
        self.assertEqual(res.stdout,
                         "server 10.0.0.1 bogus\n" + "_" * 16 + "^\n"
                         "column 17 syntax error\n"
                         "Config Succeeded\tok^[[2J\n"
                         "Sending configuration file, one line at a time.\n"
                         "Line No: 1 Config Succeeded\tok^[[2J: server 10.9.0.1\n"
                         "Line No: 2 column 1 syntax error: bogus line\n"
                         "Line No: 3 Config Succeeded\tok^[[2J: restrict default\n"
                         "Done sending file\n"
                         "Configuration saved to saved.conf\n")
        reqs = self.requests(log)
        self.assertEqual([r["op"] for r in reqs], [8, 8, 8, 8, 8, 9])
        self.assertEqual(reqs[4]["data"], "restrict default\n")
        self.assertTrue(all(r.get("verified") for r in reqs))

    def test_config_file_that_cannot_be_read(self):
        self.serve("config")
        res = self.query(["keyid 1", f"passwd {SECRET}", "config-from-file /nonexistent/x",
                          "config-from-file /dev/zero"])
        self.assertEqual(res.stdout, "ERROR!! Couldn't open file: /nonexistent/x\n"
                                     "ERROR!! Couldn't open file: /dev/zero\n")


if __name__ == "__main__":
    systest.main(verbosity=2)
