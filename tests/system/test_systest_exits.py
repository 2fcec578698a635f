"""The exit status of a test script, as CTest reads it: small scripts that
end through systest.main are run with Debian's interpreter, and every
script of this tier must end that way (unittest's own main exits 0 when
every case skipped, which CTest would count as a pass)."""

import glob
import os
import re
import subprocess
import tempfile
import textwrap
import unittest

import systest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "support")

CASES = {
    "every case passes": ("""
        class T(unittest.TestCase):
            def test_a(self): pass
            def test_b(self): pass
        """, 0, [], ["skipped"]),
    "every case skips": ("""
        class T(unittest.TestCase):
            def test_a(self): self.skipTest("no sox here")
            @unittest.skipUnless(False, "no root here")
            def test_b(self): pass
        """, 77, ["every case skipped:", "skipped test_a (__main__.T", "no sox here",
                  "skipped test_b (__main__.T", "no root here"], []),
    "the class skips in its set-up": ("""
        class T(unittest.TestCase):
            @classmethod
            def setUpClass(cls): raise unittest.SkipTest("gpsd could not be fetched")
            def test_a(self): pass
        """, 77, ["setUpClass (__main__.T)", "gpsd could not be fetched"], []),
    "some pass and some skip": ("""
        class T(unittest.TestCase):
            def test_a(self): pass
            def test_b(self): self.skipTest("no locale here")
        """, 0, ["1 case(s) skipped:", "skipped test_b (__main__.T", "no locale here"],
        ["test_a (__main__.T"]),
    "a failure beside a skip": ("""
        class T(unittest.TestCase):
            def test_a(self): self.fail("gone")
            def test_b(self): self.skipTest("no sox here")
        """, 1, ["FAILED"], []),
    "an error in the set-up": ("""
        class T(unittest.TestCase):
            @classmethod
            def setUpClass(cls): raise RuntimeError("the daemon did not start")
            def test_a(self): pass
        """, 1, ["the daemon did not start"], []),
    "an unexpected success": ("""
        class T(unittest.TestCase):
            @unittest.expectedFailure
            def test_a(self): pass
        """, 1, [], []),
    "no case at all": ("""
        class T(unittest.TestCase):
            pass
        """, 1, ["no test case ran"], []),
}


class SystestExitTest(unittest.TestCase):
    def run_script(self, body):
        with tempfile.TemporaryDirectory(prefix="systest-") as d:
            path = os.path.join(d, "test_case.py")
            with open(path, "w") as f:
                f.write("import unittest\nimport systest\n" + textwrap.dedent(body)
                        + "\nif __name__ == '__main__':\n    systest.main()\n")
            env = dict(os.environ, PYTHONPATH=SUPPORT, PYTHONDONTWRITEBYTECODE="1")
            return subprocess.run(["/usr/bin/python3", path], capture_output=True, text=True,
                                  env=env, timeout=60)

    def test_exit_status_and_the_skipped_cases_named(self):
        for name, (body, status, shown, not_shown) in CASES.items():
            with self.subTest(name):
                res = self.run_script(body)
                out = res.stdout + res.stderr
                self.assertEqual(res.returncode, status, out)
                for text in shown:
                    self.assertIn(text, out)
                for text in not_shown:
                    self.assertNotIn(text, out)

    def test_every_script_of_the_tier_ends_through_systest(self):
        scripts = sorted(glob.glob(os.path.join(HERE, "test_*.py")))
        self.assertGreater(len(scripts), 10)
        for path in scripts:
            with open(path) as f:
                text = f.read()
            with self.subTest(os.path.basename(path)):
                self.assertRegex(text, r"(?m)^\s+systest\.main\(")
                self.assertIsNone(re.search(r"(?m)^\s+unittest\.main\(", text),
                                  "ends through unittest's own main")


if __name__ == "__main__":
    systest.main()
