"""clockprobe's command line, from outside: every run goes through the test
runner (own namespace, simulated clock). Option errors are the option
library's: its message on standard error and status 1."""

import os
import shutil
import tempfile
import unittest

import rcfile_cases
import systest
import tempus_runner


class ClockprobeCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = tempus_runner.Runner()
        cls.prog = tempus_runner.program("clockprobe")
        cls.home = tempfile.mkdtemp(prefix="clockprobe-home-")
        os.chmod(cls.home, 0o755)
        cls.kod = os.path.join(cls.home, "kod")
        open(cls.kod, "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()
        shutil.rmtree(cls.home, True)

    def run_cp(self, *args, env=None, home=None, cwd=None):
        extra = {"HOME": home or self.home}
        extra.update(env or {})
        return self.runner.run([self.prog, *args], env_extra=extra, timeout=30,
                               cwd=cwd or home or self.home)

    def test_usage_errors(self):
        cases = [
            (["-o", "8", "192.0.2.1"], "ntpversion option value 8 is out of range", True),
            (["-M", "-1", "192.0.2.1"], "steplimit option value -1 is out of range", True),
            (["-t", "soon", "192.0.2.1"], "soon", True),
            (["-4", "-6", "192.0.2.1"], "the 'ipv4' and 'ipv6' options conflict", True),
            (["--no-such-option"], "no-such-option", True),
            # The file check names the missing directory (without the usage text).
            (["-K", "/nonexistent-dir/kod", "192.0.2.1"], "'/nonexistent-dir'", False),
            (["-k", "/nonexistent-dir/keys", "192.0.2.1"], "'/nonexistent-dir'", False),
        ]
        for args, text, usage in cases:
            with self.subTest(args=args):
                res = self.run_cp(*args)
                self.assertEqual(res.returncode, 1, res)
                self.assertIn(text, res.stderr)
                if usage:
                    self.assertIn("Usage:  clockprobe [ -<flag> [<val>] | --<name>[{=| }<val>] ]...",
                                  res.stderr + res.stdout)

    def test_help_version_and_no_host(self):
        res = self.run_cp("--help")
        self.assertEqual(res.returncode, 0)
        self.assertTrue(res.stdout.startswith(
            "clockprobe - standard Simple Network Time Protocol client program - Ver. "), res.stdout)
        self.assertIn("\t\t[ hostname-or-IP ...]\n", res.stdout)
        for text in ("Enable authentication with the key auth-keynumber",
                     "Adjustments less than steplimit msec will be slewed",
                     "Wait for pending replies (if not setting the time)"):
            self.assertIn(text, res.stdout)
        res = self.run_cp("--version")
        self.assertEqual(res.returncode, 0)
        self.assertRegex(res.stdout, r"^clockprobe 4\.2\.8@\S+-o \w{3} \w{3} \d\d \d\d:\d\d:\d\d "
                                     r"UTC \d{4} \(\d+\)\n$")
        res = self.run_cp("-K", self.kod)
        self.assertEqual(res.returncode, 64)
        self.assertIn("clockprobe: Must supply at least one of -b hostname, -c hostname, "
                      "or hostname.\n", res.stdout)

    def test_presets_from_rc_file_and_environment(self):
        home = tempfile.mkdtemp(prefix="clockprobe-rc-", dir=self.home)
        os.chmod(home, 0o755)
        # A preset is used: an out-of-range version from the rc file is refused.
        with open(os.path.join(home, ".ntprc"), "w") as f:
            f.write("[CLOCKPROBE]\nntpversion 9\n")
        res = self.run_cp("-K", self.kod, "192.0.2.1", home=home)
        self.assertEqual(res.returncode, 1, res)
        self.assertIn("ntpversion option value 9 is out of range", res.stderr)
        # A good preset sets the debug level, shown by the start-up trace.
        with open(os.path.join(home, ".ntprc"), "w") as f:
            f.write("[CLOCKPROBE]\nset-debug-level 2\n")
        res = self.run_cp("-K", self.kod, home=home)
        self.assertEqual(res.returncode, 64, res)
        self.assertIn("init_lib() done, ", res.stdout)
        # The environment's preset, the same way.
        res = self.run_cp("-K", self.kod, env={"CLOCKPROBE_SET_DEBUG_LEVEL": "2"})
        self.assertIn("init_lib() done, ", res.stdout)
        res = self.run_cp("-K", self.kod)
        self.assertNotIn("init_lib() done, ", res.stdout)

    def test_working_directory_rc_only_when_it_is_trusted(self):
        """The file in the working directory is read only when it is a
        regular file of the user's that nobody else may write."""
        work = tempfile.mkdtemp(prefix="clockprobe-work-", dir=self.home)
        outside = tempfile.mkdtemp(prefix="clockprobe-outside-", dir=self.home)
        os.chmod(work, 0o755)
        for what, mode, owner, link, read in rcfile_cases.CASES:
            with self.subTest(what):
                rcfile_cases.place(work, "[CLOCKPROBE]\nset-debug-level 2\n", mode, owner, link,
                                   outside)
                res = self.run_cp("-K", self.kod, cwd=work)
                self.assertEqual(res.returncode, 64, res)
                self.assertEqual("init_lib() done, " in res.stdout, read, res.stdout)

    def test_log_file(self):
        # Lines go to the file with the program's name and process number,
        # and are still echoed to the terminal.
        log = os.path.join(self.home, "probe.log")
        res = self.run_cp("-l", "probe.log", "-K", self.kod)
        self.assertEqual(res.returncode, 64, res)
        with open(log) as f:
            text = f.read()
        self.assertRegex(text, r"^clockprobe\[\d+\]: clockprobe 4\.2\.8@\S+-o .*\n$")
        self.assertIn("clockprobe 4.2.8@", res.stdout)
        # Appended, not replaced.
        self.run_cp("-l", log, "-K", self.kod)
        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    def test_default_kod_file_missing(self):
        # Debian has no /var/db: a start-up warning, and the run goes on.
        res = self.run_cp("-t", "1", "-b", "127.0.0.1")
        self.assertEqual(res.returncode, 0, res)
        self.assertIn("kod_init_kod_db(): Cannot open KoD db file /var/db/ntp-kod", res.stdout)


if __name__ == "__main__":
    systest.main()
