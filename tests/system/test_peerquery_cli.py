"""peerquery's command line under the test runner: options the option
library refuses together, the host list with its family words, the rc file
.ntprc from $HOME and (only when it belongs to the user and nobody else may
write it) from the working directory, and --save-opts, which never writes
a passwd command that carries a password."""

import os
import pwd
import shutil
import tempfile
import unittest

import simclock
import systest
import tempus_runner
import testnet


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = testnet.TestNet(hosts=3)
        cls.clock = simclock.SimClock.create()
        cls.runner = cls.net.runner("host1", cls.clock)
        cls.peerquery = tempus_runner.program("peerquery")

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        cls.clock.close()
        cls.net.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pq-cli-")
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.home)
        os.mkdir(self.work)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_pq(self, *args):
        return self.runner.run([self.peerquery, *args], timeout=30, cwd=self.work,
                               env_extra={"HOME": self.home, "TZ": "UTC"})

    def test_conflicting_options_are_refused(self):
        for args in (["-4", "-6"], ["-c", "version", "-i"], ["-p", "-i"]):
            with self.subTest(args=args):
                res = self.run_pq(*args, "127.0.0.1")
                self.assertNotEqual(res.returncode, 0)
                self.assertIn("peerquery", res.stderr)
                self.assertEqual(res.stdout, "")

    def test_family_words_apply_to_the_hosts_after_them(self):
        res = self.run_pq("-D", "2", "-d", "-c", "host", "-6", "host2", "-4", "host3")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("Opening host host2 (AF_INET6)", res.stdout)
        self.assertIn("Opening host host3 (AF_INET)", res.stdout)
        self.assertIn("current host is host2\n", res.stdout)
        self.assertIn("current host is host3\n", res.stdout)

    def write_rc(self, where, text, mode=0o644, owner=None):
        path = os.path.join(where, ".ntprc")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        if owner is not None:
            pw = pwd.getpwnam(owner)
            os.chown(path, pw.pw_uid, pw.pw_gid)
        return path

    def test_rc_files(self):
        self.write_rc(self.home, "command = keytype\n")
        cwd_rc = self.write_rc(self.work, "command = keyid\n")
        cases = [
            ("own, not writable by others", 0o644, None, True),
            ("writable by the group", 0o664, None, False),
            ("writable by anybody", 0o666, None, False),
            ("another user's", 0o644, "nobody", False),
        ]
        for what, mode, owner, read in cases:
            with self.subTest(what):
                self.write_rc(self.work, "command = keyid\n", mode, owner)
                res = self.run_pq("127.0.0.1")
                self.assertEqual(res.returncode, 0, res.stderr)
                want = "keytype is MD5 with 16 octet digests\n"
                if read:
                    want += "no keyid defined\n"
                self.assertEqual(res.stdout, want)
        # A link in the working directory is not followed.
        os.unlink(cwd_rc)
        other = self.write_rc(self.dir, "command = keyid\n")
        os.symlink(other, cwd_rc)
        self.assertEqual(self.run_pq("127.0.0.1").stdout, "keytype is MD5 with 16 octet digests\n")

    def test_save_opts_keeps_passwords_out(self):
        saved = os.path.join(self.dir, "saved")
        res = self.run_pq("-c", "keyid 3", "-c", "passwd VerySecret", "-c", "pa  Other",
                          "-c", "passwd", "-c", "version", f"--save-opts={saved}", "127.0.0.1")
        self.assertEqual(res.returncode, 0, res.stderr)
        with open(saved) as f:
            text = f.read()
        self.assertNotIn("Secret", text)
        self.assertNotIn("Other", text)
        commands = [line.split("=", 1)[1].strip() for line in text.splitlines()
                    if line.startswith("command")]
        self.assertEqual(commands, ["keyid 3", "passwd", "version"])
        # Only a password: nothing of the command option is written.
        res = self.run_pq("-c", "passwd VerySecret", f"--save-opts={saved}", "127.0.0.1")
        self.assertEqual(res.returncode, 0, res.stderr)
        with open(saved) as f:
            text = f.read()
        self.assertNotIn("Secret", text)
        self.assertNotIn("command", text)
        # A password first does not keep the later commands out.
        res = self.run_pq("-c", "passwd VerySecret", "-c", "version", f"--save-opts={saved}",
                          "127.0.0.1")
        with open(saved) as f:
            text = f.read()
        self.assertNotIn("Secret", text)
        self.assertIn("command =           version", text)


if __name__ == "__main__":
    systest.main(verbosity=2)
