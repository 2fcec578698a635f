"""tempusd's command line end to end: --help, --more-help, --version and
misuse, run as the real program without the right to set the clock."""

import os
import re
import subprocess
import sys
import unittest

import systest

BINARY_DIR = os.environ.get("TEMPUS_BINARY_DIR", "build")
TEMPUSD = os.path.join(BINARY_DIR, "tempusd", "tempusd")
# The daemon may never hold the right to set the host's clock here.
NO_CLOCK = ["/usr/bin/setpriv", "--bounding-set=-sys_time"]
TIMEOUT = 20

# program, release@change-set-o, build date (weekday month day time zone
# year) and the build number in parentheses.
VERSION_LINE = re.compile(
    r"^tempusd (?P<release>\d+\.\d+\.\d+)@[0-9A-Za-z.]+-o "
    r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d [A-Z]+ \d{4} \(\d+\)\n$")


def run(*args, env_extra=None, stdout=subprocess.PIPE):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TEMPUSD")}
    env.update(env_extra or {})
    return subprocess.run(NO_CLOCK + [TEMPUSD, *args], stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=subprocess.PIPE, env=env,
                          timeout=TIMEOUT, text=True, check=False)


class VersionTest(unittest.TestCase):
    def test_one_line_of_the_version_form_and_success(self):
        for args in (["--version"], ["--version=c"], ["--version", "extra-operand"]):
            with self.subTest(args=args):
                res = run(*args)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertRegex(res.stdout, VERSION_LINE)
                self.assertEqual(res.stdout.count("\n"), 1)
                self.assertEqual(res.stderr, "")

    def test_release_matches_usage_title(self):
        version = VERSION_LINE.match(run("--version").stdout)
        self.assertIsNotNone(version)
        title = run("--help").stdout.splitlines()[0]
        self.assertEqual(title, "tempusd - NTP daemon program - Ver. " + version["release"])

    def test_unwritable_output_is_a_failure(self):
        with open("/dev/full", "w") as full:
            res = run("--version", stdout=full)
        self.assertNotEqual(res.returncode, 0)


class HelpTest(unittest.TestCase):
    def check_usage(self, text):
        lines = text.splitlines()
        self.assertRegex(lines[0], r"^tempusd - NTP daemon program - Ver\. \d+\.\d+\.\d+$")
        self.assertTrue(lines[1].startswith("Usage:  tempusd [ -<flag>"), lines[1])
        self.assertIn("[ <server1> ... <serverN> ]", text)
        for option, text_shown in (("version", "output version information and exit"),
                                   ("help", "display extended usage information and exit"),
                                   ("more-help", "extended usage information passed thru pager")):
            self.assertRegex(text, r"\b%s\s+%s\n" % (re.escape(option), re.escape(text_shown)))
        # No rc file: the only preset source is the environment.
        self.assertIn("TEMPUSD_", text)
        self.assertNotIn("load-opts", text)
        self.assertNotIn("save-opts", text)

    def test_help_and_its_letter(self):
        for arg in ("--help", "-?"):
            with self.subTest(arg=arg):
                res = run(arg)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.check_usage(res.stdout)

    def test_more_help_goes_through_the_pager(self):
        for arg in ("--more-help", "-!"):
            with self.subTest(arg=arg):
                res = run(arg, env_extra={"PAGER": "cat"})
                self.assertEqual(res.returncode, 0, res.stderr)
                self.check_usage(res.stdout)


class MisuseTest(unittest.TestCase):
    def test_unknown_options_are_usage_errors(self):
        # -M stands for an option this platform does not have.
        for arg in ("--no-such-option", "-Z", "-M"):
            with self.subTest(arg=arg):
                res = run(arg)
                self.assertNotEqual(res.returncode, 0)
                self.assertEqual(res.stdout, "")
                self.assertIn("illegal option", res.stderr)
                self.assertIn("Usage:  tempusd", res.stderr)

    def test_help_letters_take_no_argument(self):
        res = run("--help=x")
        self.assertNotEqual(res.returncode, 0)
        self.assertEqual(res.stdout, "")


if __name__ == "__main__":
    if not os.access(TEMPUSD, os.X_OK):
        sys.exit("no tempusd binary at " + TEMPUSD)
    systest.main(verbosity=2)
