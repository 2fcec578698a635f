"""Runs certsmith as its users do: in a directory of the test's own, with a
private HOME, TZ=UTC and no presets from the caller's environment."""

import os
import shutil
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ.get("TEMPUS_BINARY_DIR", "build")
CERTSMITH = os.path.join(BINARY_DIR, "util", "certsmith")
AUTHKEYS_PROBE = os.path.join(BINARY_DIR, "tests", "support", "authkeys_probe")
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
NTP_UNIX_OFFSET = 2208988800
TIMEOUT = 60


def progress_free(text):
    """stderr without the progress lines that end in a carriage return."""
    lines = []
    for line in text.split("\n"):
        # A line overwritten by progress keeps what follows its last CR.
        lines.append(line.rsplit("\r", 1)[-1])
    return "\n".join(lines)


class CertsmithCase(unittest.TestCase):
    """Each test runs in a fresh directory that is also its HOME."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="certsmith-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.home)
        os.mkdir(self.work)

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CERTSMITH")}
        env.update({"HOME": self.home, "TZ": "UTC", "LC_ALL": "C"})
        env.update(extra or {})
        return env

    def certsmith(self, *args, env=None, umask=None, stdin=subprocess.DEVNULL, **kw):
        def preexec():
            if umask is not None:
                os.umask(umask)
        res = subprocess.run([CERTSMITH, *args], cwd=self.work, env=self.env(env),
                             stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=TIMEOUT, check=False, preexec_fn=preexec, **kw)
        res.stderr_text = progress_free(res.stderr.decode("utf-8", "replace"))
        res.stdout_text = res.stdout.decode("utf-8", "replace")
        return res

    def ok(self, *args, **kw):
        res = self.certsmith(*args, **kw)
        self.assertEqual(res.returncode, 0, res.stderr_text)
        return res

    def openssl(self, *args, check=True):
        res = subprocess.run([OPENSSL, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                             text=True, check=False)
        if check:
            self.assertEqual(res.returncode, 0, res.stderr)
        return res

    def path(self, name):
        return os.path.join(self.work, name)

    def files(self):
        return sorted(os.listdir(self.work))

    def link(self, name):
        return os.readlink(self.path(name))
