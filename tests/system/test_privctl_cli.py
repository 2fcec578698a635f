"""privctl's command line and presets: the rc file ".ntprc" is read from
$HOME, and from the working directory only when it is a file of the user's
that nobody else may write (and not twice when the two are one); the
option library's --save-opts never writes a password given to passwd;
-l, -p and -s queue their commands after the -c texts; usage and version."""

import os
import shutil
import tempfile
import unittest

import systest
import tempus_runner


class PrivctlCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = tempus_runner.Runner()
        cls.privctl = tempus_runner.program("privctl")

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="privctl-home-")
        self.work = tempfile.mkdtemp(prefix="privctl-work-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_privctl(self, *args, cwd=None):
        return self.runner.run(["/usr/bin/env", f"HOME={self.home}", self.privctl, *args],
                               cwd=cwd or self.work, timeout=30)

    def rc(self, directory, text, mode=0o600, owner=None):
        path = os.path.join(directory, ".ntprc")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def test_rc_files(self):
        self.rc(self.home, "[PRIVCTL]\ncommand = keyid\n")
        res = self.run_privctl("127.0.0.1")
        self.assertEqual(res.stdout, "no keyid defined\n", res.stderr)
        cases = [
            # working-directory file: mode, owner, read?
            (0o600, None, True),
            (0o644, None, True),
            (0o664, None, False),   # the group may write it
            (0o602, None, False),   # anybody may write it
            (0o600, 65534, False),  # somebody else's
        ]
        for mode, owner, read in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                self.rc(self.work, "[PRIVCTL]\ncommand = hostnames\n", mode, owner)
                res = self.run_privctl("127.0.0.1")
                want = "no keyid defined\n" + ("hostnames being shown\n" if read else "")
                self.assertEqual(res.stdout, want, res.stderr)
        # The home directory as working directory: read once.
        res = self.run_privctl("127.0.0.1", cwd=self.home)
        self.assertEqual(res.stdout, "no keyid defined\n", res.stderr)
        # A link in the working directory is not followed, even to a good file.
        cwd_rc = os.path.join(self.work, ".ntprc")
        os.unlink(cwd_rc)
        other = tempfile.mkdtemp(prefix="privctl-other-")
        self.addCleanup(shutil.rmtree, other, True)
        os.symlink(self.rc(other, "[PRIVCTL]\ncommand = hostnames\n"), cwd_rc)
        res = self.run_privctl("127.0.0.1")
        self.assertEqual(res.stdout, "no keyid defined\n", res.stderr)

    def test_save_opts_keeps_passwords_out(self):
        saved = os.path.join(self.work, "saved")
        # Also an abbreviation other commands share, and a line too long
        # to run.
        for cmds in (["passwd first-secret"], ["passwd first-secret", "keyid 4", "pa second-secret"],
                     ["keyid 4", "passwd x"], ["keyid 4", "p first-secret"],
                     ["passwd " + "secret" * 100]):
            with self.subTest(cmds=cmds):
                args = []
                for c in cmds:
                    args += ["-c", c]
                res = self.run_privctl(*args, f"--save-opts={saved}", "127.0.0.1")
                self.assertEqual(res.returncode, 0, res.stderr)
                with open(saved) as f:
                    text = f.read()
                self.assertNotIn("secret", text)
                self.assertNotIn("passwd", text)
                self.assertNotIn("pa ", text)
                for c in cmds:
                    if c.startswith("keyid"):
                        self.assertIn(c, text)
                os.unlink(saved)

    def test_queued_commands_and_usage(self):
        res = self.run_privctl("-c", "keyid 3", "-c", "keyid", "-n", "-c", "hostnames", "127.0.0.1")
        self.assertEqual(res.stdout, "keyid is 3\nhostnames not being shown\n")
        res = self.run_privctl("-d", "-d", "-c", "debug", "127.0.0.1")
        self.assertEqual(res.stdout, "debug level is 2\n")
        res = self.run_privctl("-i", "-c", "keyid", "127.0.0.1")
        self.assertNotEqual(res.returncode, 0)
        res = self.run_privctl("--help")
        self.assertEqual(res.returncode, 0)
        self.assertTrue(res.stdout.startswith(
            "privctl - vendor-specific TEMPUSD control program - Ver. "))
        self.assertIn("Usage:  privctl [ -<flag> [<val>] | --<name>[{=| }<val>] ]... [ host ...]\n",
                      res.stdout)
        res = self.run_privctl("--version")
        self.assertTrue(res.stdout.startswith("privctl "), res.stdout)
        # A host that cannot be resolved is skipped; the run still ends with 0.
        res = self.run_privctl("-c", "keyid", "no-such-host.invalid", "127.0.0.1")
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, "--- 127.0.0.1 ---\nno keyid defined\n")
        self.assertTrue(res.stderr.strip(), "the resolver's message")


if __name__ == "__main__":
    systest.main()
