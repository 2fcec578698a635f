"""The configuration language end to end: configuration files of every
statement family, read by the real tempusd and written back with
`--saveconfigquit out -c in` by a user without privileges, compared with
their golden texts; the syntax errors it reports, and the failures of the
save itself."""

import errno
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import systest  # noqa: E402
import tempus_runner  # noqa: E402

SOURCE_DIR = os.environ.get("TEMPUS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(SOURCE_DIR, "tests", "data", "config")
USER = "nobody"


class SaveConfigQuit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tempusd = tempus_runner.program("tempusd")
        cls.runner = tempus_runner.Runner(user=USER)

    @classmethod
    def tearDownClass(cls):
        cls.runner.close()

    def setUp(self):
        # A directory the unprivileged user may read and write, holding a
        # copy of the fixtures (include files are named relative to it).
        self.dir = tempfile.mkdtemp(prefix="tempus-cfg-")
        os.chmod(self.dir, 0o777)
        self.data = os.path.join(self.dir, "data")
        shutil.copytree(DATA, self.data)
        for root, dirs, files in os.walk(self.data):
            os.chmod(root, 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def save(self, conf, out, cwd=None):
        return self.runner.run([self.tempusd, "--saveconfigquit", out, "-c", conf],
                               timeout=30, cwd=cwd or self.data)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def test_golden_files(self):
        confs = sorted(f for f in os.listdir(self.data) if f.endswith(".conf"))
        self.assertTrue(confs)
        for conf in confs:
            with self.subTest(conf=conf):
                out = os.path.join(self.dir, conf + ".out")
                res = self.save(conf, out)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertIn(f"configuration saved to {out}\n", res.stderr)
                with open(out) as f:
                    written = f.read()
                with open(os.path.join(self.data, conf[:-5] + ".golden")) as f:
                    self.assertEqual(written, f.read())
                # The written-back text reads back to itself.
                again = out + ".again"
                res = self.save(out, again)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                with open(again) as f:
                    self.assertEqual(f.read(), written)

    def test_the_key_password_is_never_written(self):
        conf = self.write("pw.conf", "crypto pw hunter2 host h\nserver x\n")
        out = os.path.join(self.dir, "pw.out")
        res = self.save(conf, out)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        with open(out) as f:
            written = f.read()
        self.assertEqual(written, "crypto host h\nserver x\n")
        self.assertNotIn("hunter2", res.stdout + res.stderr)

    def test_syntax_errors_are_logged_and_the_rest_is_kept(self):
        conf = self.write("bad.conf", "server a.example iburst\nbogus\nserver b.example\n"
                                      "includefile none.conf\n")
        out = os.path.join(self.dir, "bad.out")
        res = self.save(conf, out, cwd=self.dir)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        logged = res.stdout + res.stderr
        self.assertIn("line 2 column 1 syntax error, unexpected T_String, expecting $end", logged)
        self.assertIn(f"syntax error in {conf} line 2, column 1", logged)
        self.assertIn("getconfig: Couldn't open <none.conf>\n", res.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), "server a.example iburst\nserver b.example\n")

    def test_save_file_that_cannot_be_created(self):
        conf = os.path.join(self.data, "access.conf")
        missing = os.path.join(self.dir, "no", "such", "dir", "out")
        res = self.save(conf, missing)
        self.assertEqual(res.returncode, errno.ENOENT, res.stderr)
        self.assertIn(f"can not create save file {missing}, error {errno.ENOENT} ", res.stderr)
        # Never written through a link planted in the file's place.
        target = os.path.join(self.dir, "target")
        self.write("target", "untouched\n")
        link = os.path.join(self.dir, "link")
        os.symlink(target, link)
        res = self.save(conf, link)
        self.assertEqual(res.returncode, errno.ELOOP, res.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "untouched\n")

    def test_a_full_disk_is_no_success(self):
        res = self.save(os.path.join(self.data, "system.conf"), "/dev/full")
        self.assertNotEqual(res.returncode, 0, res.stderr)
        self.assertIn("--saveconfigquit /dev/full error 1\n", res.stderr)
        self.assertNotIn("configuration saved", res.stderr)

    def test_missing_configuration_file(self):
        conf = os.path.join(self.dir, "absent.conf")
        out = os.path.join(self.dir, "absent.out")
        res = self.save(conf, out)
        self.assertEqual(res.returncode, errno.ENOENT, res.stdout + res.stderr)
        self.assertIn(f"getconfig: Couldn't open <{conf}>", res.stdout + res.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    systest.main(verbosity=2)
