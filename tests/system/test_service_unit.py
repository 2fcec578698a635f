"""The systemd unit shipped in examples/: what the README says of it, and
systemd's own reading of it (`systemd-analyze verify`, with the command
pointed at the built daemon; nothing is started)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import systest
import tempus_runner

SOURCE = os.environ.get("TEMPUS_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNIT = os.path.join(SOURCE, "examples", "tempusd.service")
COMMAND = "tempusd -n -g -u tempus:tempus -c /etc/ntp.conf"


def read(path):
    with open(path) as f:
        return f.read()


def unit_items(text):
    """{(section, key): [values]}; a key may come more than once."""
    items, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        m = re.fullmatch(r"\[(\w+)\]", line)
        if m:
            section = m.group(1)
            continue
        key, sep, value = line.partition("=")
        if not sep or section is None:
            raise ValueError(f"not a unit line: {line!r}")
        items.setdefault((section, key.strip()), []).append(value.strip())
    return items


class ServiceUnitTest(unittest.TestCase):
    def test_the_unit_is_what_the_readme_describes(self):
        items = unit_items(read(UNIT))

        def words(section, key):
            return " ".join(items.get((section, key), [])).split()

        self.assertEqual(items.get(("Service", "ExecStart")), [COMMAND])
        self.assertEqual(items.get(("Service", "Type")), ["simple"])
        self.assertEqual(items.get(("Service", "Restart")), ["on-failure"])
        self.assertIn("network-online.target", words("Unit", "After"))
        self.assertIn("network-online.target", words("Unit", "Wants"))
        self.assertIn("systemd-timesyncd.service", words("Unit", "Conflicts"))
        self.assertIn("multi-user.target", words("Install", "WantedBy"))
        readme = " ".join(read(os.path.join(SOURCE, "README.md")).split())
        self.assertIn("examples/tempusd.service", readme)
        self.assertIn(f"`{COMMAND}`", readme)

    def test_systemd_reads_it_without_complaint(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        text = read(UNIT).replace(f"ExecStart={COMMAND}",
                                  "ExecStart=" + COMMAND.replace(
                                      "tempusd", tempus_runner.program("tempusd"), 1))
        self.assertNotEqual(text, read(UNIT))
        with tempfile.TemporaryDirectory(prefix="service-unit-") as d:
            path = os.path.join(d, "tempusd.service")
            with open(path, "w") as f:
                f.write(text)
            res = subprocess.run([analyze, "verify", path], capture_output=True, text=True,
                                 timeout=60, cwd=d)
        self.assertEqual((res.returncode, res.stderr, res.stdout), (0, "", ""))


if __name__ == "__main__":
    systest.main()
