"""certsmith's command line as its users meet it: the usage text, ranges,
options allowed once, presets from the environment and from .ntprc in the
private HOME and in the current directory, and --save-opts, which never
holds a password."""

import os
import re
import unittest

import rcfile_cases
import systest
from certsmith_env import CertsmithCase

# The option table in its order: letter (or none), name, text.
TABLE = [
    ("b", "imbits", "identity modulus bits"),
    ("c", "certificate", "certificate scheme"),
    ("C", "cipher", "privatekey cipher"),
    ("d", "debug-level", "Increase debug verbosity level"),
    ("D", "set-debug-level", "Set the debug verbosity level"),
    ("e", "id-key", "Write IFF or GQ identity keys"),
    ("G", "gq-params", "Generate GQ parameters and keys"),
    ("H", "host-key", "generate RSA host key"),
    ("I", "iffkey", "generate IFF parameters"),
    ("i", "ident", "set Autokey group name"),
    ("l", "lifetime", "set certificate lifetime"),
    ("M", "md5key", "generate MD5 keys"),
    ("m", "modulus", "modulus"),
    ("P", "pvt-cert", "generate PC private certificate"),
    ("p", "password", "local private password"),
    ("q", "export-passwd", "export IFF or GQ group keys with password"),
    ("S", "sign-key", "generate sign key (RSA or DSA)"),
    ("s", "subject-name", "set host and optionally group name"),
    ("T", "trusted-cert", "trusted certificate (TC scheme)"),
    ("V", "mv-params", "generate <num> MV parameters"),
    ("v", "mv-keys", "update <num> MV keys"),
    (None, "version", "output version information and exit"),
    ("?", "help", "display extended usage information and exit"),
    ("!", "more-help", "extended usage information passed thru pager"),
    (">", "save-opts", "save the option state to a config file"),
    ("<", "load-opts", "load options from a config file"),
]


class UsageTest(CertsmithCase):
    def test_help_lists_the_table_in_order_with_presets_and_weak_defaults(self):
        for arg in ("--help", "-?"):
            res = self.ok(arg)
            lines = res.stdout_text.splitlines()
            self.assertRegex(lines[0],
                             r"^certsmith \(ntp\) - Create a NTP host key - Ver\. \d+\.\d+\.\d+$")
            self.assertTrue(lines[1].startswith("Usage:  certsmith "), lines[1])
            start = lines.index("  Flg Arg Option-Name    Description") + 1
            end = lines.index("", start)
            # Continuation lines (ranges, repetition) are indented by tabs.
            rows = [l for l in lines[start:end] if not l.startswith("\t")]
            self.assertEqual(len(rows), len(TABLE), rows)
            for row, (letter, name, text) in zip(rows, TABLE):
                tokens = row.split()
                if letter:
                    self.assertEqual((tokens[0], tokens[2]), ("-" + letter, name), row)
                else:
                    self.assertEqual(tokens[1], name, row)
                self.assertTrue(row.rstrip().endswith(text), row)
            text = res.stdout_text
            # The working directory's file comes through $TEMPUS_TRUSTED_RCDIR.
            for preset in ("$HOME/.ntprc", "$TEMPUS_TRUSTED_RCDIR", "CERTSMITH_"):
                self.assertIn(preset, text)
            self.assertIn("disabled as '--no-load-opts'", text)
            # The weak defaults that stay are said out loud.
            flat = " ".join(text.split())
            for weak in ("512-bit RSA", "exponent 3", "RSA-MD5", "des-ede3-cbc",
                         "host name as the password"):
                self.assertIn(weak, flat)
            self.assertEqual(self.files(), [])

    def test_more_help_goes_through_the_pager(self):
        for arg in ("--more-help", "-!"):
            res = self.ok(arg, env={"PAGER": "cat"})
            self.assertIn("certsmith (ntp) - Create a NTP host key", res.stdout_text)
            self.assertIn("load options from a config file", res.stdout_text)

    def test_version_names_the_program(self):
        res = self.ok("--version")
        self.assertRegex(res.stdout_text, r"^certsmith \d+\.\d+\.\d+@\S+-o .* \(\d+\)\n$")
        self.assertEqual(self.files(), [])


class ValueTest(CertsmithCase):
    """Accepted values run with -M, which writes the symmetric key file and
    stops before any key is generated."""

    def test_ranges_of_imbits_and_modulus(self):
        cases = [
            (["-b", "255"], False), (["-b", "256"], True), (["-b", "2048"], True),
            (["-b", "2049"], False), (["-m", "255"], False), (["-m", "256"], True),
            (["-m", "2048"], True), (["-m", "4096"], False), (["-b", "x"], False),
        ]
        for args, accepted in cases:
            with self.subTest(args=args):
                res = self.certsmith("-M", *args)
                if accepted:
                    self.assertEqual(res.returncode, 0, res.stderr_text)
                else:
                    self.assertNotIn(res.returncode, (0, 255), res.stderr_text)
                    self.assertIn("certsmith error", res.stderr_text)
                    if args[1] != "x":
                        self.assertIn("256 to 2048", res.stderr_text)

    def test_options_allowed_once_and_those_allowed_often(self):
        once = [["-c", "RSA-MD5"], ["-C", "des-ede3-cbc"], ["-e"], ["-H"], ["-i", "g"],
                ["-l", "5"], ["-M"], ["-m", "512"], ["-p", "x"], ["-q", "y"], ["-S", "RSA"],
                ["-s", "h"], ["-T"], ["-P"], ["-V", "3"], ["-v", "3"], ["-b", "256"]]
        for args in once:
            with self.subTest(args=args):
                res = self.certsmith(*(args + args))
                self.assertNotIn(res.returncode, (0, 255), res.stderr_text)
                self.assertRegex(res.stderr_text, r"only one \S+ option allowed")
        self.assertEqual(self.files(), [])
        for args in (["-d", "-d", "-d"], ["-D", "1", "-D", "3"], ["-D", "2", "-d"]):
            with self.subTest(args=args):
                self.ok("-M", *args)

    def test_unknown_option_is_a_usage_error(self):
        res = self.certsmith("-Z")
        self.assertNotIn(res.returncode, (0, 255))
        self.assertIn("Usage:  certsmith", res.stderr_text)
        self.assertEqual(self.files(), [])

    def test_mv_key_count_checked_after_processing(self):
        for args in (["-V", "0"], ["-V", "98"], ["-V", "5", "-v", "98"], ["-v", "0", "-V", "3"],
                     ["-V", "-1"]):
            with self.subTest(args=args):
                res = self.certsmith(*args)
                self.assertEqual(res.returncode, 1, res.stderr_text)
                self.assertIn("MV keys is out of range (1 to 97)", res.stderr_text)
                self.assertIn("Usage:  certsmith", res.stderr_text)
                self.assertEqual(self.files(), [])
        # -v alone only sets the number: no MV keys are made.
        res = self.ok("-v", "5", "-p", "pw")
        self.assertNotIn("MV", res.stderr_text)
        self.assertFalse([f for f in self.files() if "mv" in f.lower()])


class PresetTest(CertsmithCase):
    def host_key_bits(self, password):
        res = self.openssl("pkey", "-in", "ntpkey_host_h", "-passin", "pass:" + password,
                           "-noout", "-text")
        return int(re.search(r"Private-Key: \((\d+) bit", res.stdout).group(1))

    def write_rc(self, where, text):
        with open(os.path.join(where, ".ntprc"), "w") as rc:
            rc.write(text)

    def test_command_line_over_environment_over_cwd_rc_over_home_rc(self):
        cases = [
            # home rc, cwd rc, environment, command line -> bits
            ("modulus 576\n", None, {}, [], 576),
            ("modulus 576\n", "modulus 640\n", {}, [], 640),
            ("modulus 576\n", "modulus 640\n", {"CERTSMITH_MODULUS": "704"}, [], 704),
            ("modulus 576\n", "modulus 640\n", {"CERTSMITH_MODULUS": "704"},
             ["-m", "768"], 768),
            (None, None, {"CERTSMITH": "-m 832"}, [], 832),
        ]
        for home_rc, cwd_rc, env, args, bits in cases:
            with self.subTest(home=home_rc, cwd=cwd_rc, env=env, args=args):
                for where in (self.home, self.work):
                    for name in os.listdir(where):
                        os.remove(os.path.join(where, name))
                if home_rc:
                    self.write_rc(self.home, "[CERTSMITH]\n" + home_rc)
                if cwd_rc:
                    self.write_rc(self.work, "[CERTSMITH]\n" + cwd_rc)
                self.ok("-s", "h", "-p", "pw", "-H", *args, env=env)
                self.assertEqual(self.host_key_bits("pw"), bits)

    def test_working_directory_rc_only_when_it_is_trusted(self):
        """The file in the working directory is read only when it is a
        regular file of the user's that nobody else may write."""
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        for what, mode, owner, link, read in rcfile_cases.CASES:
            with self.subTest(what):
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                rcfile_cases.place(self.work, "[CERTSMITH]\nmodulus 640\n", mode, owner, link,
                                   outside)
                self.ok("-s", "h", "-p", "pw", "-H")
                self.assertEqual(self.host_key_bits("pw"), 640 if read else 512)

    def test_only_its_own_section_of_the_rc_file(self):
        self.write_rc(self.home, "[PEERQUERY]\nmodulus 1024\n[CERTSMITH]\nmodulus 576\n"
                                 "[OTHER]\nmodulus 1024\n")
        self.ok("-s", "h", "-p", "pw", "-H")
        self.assertEqual(self.host_key_bits("pw"), 576)

    def test_passwords_from_presets(self):
        self.write_rc(self.home, "[CERTSMITH]\npassword from-home-rc\n")
        self.ok("-s", "h", "-H")
        self.assertEqual(self.host_key_bits("from-home-rc"), 512)
        # The environment replaces the rc file's password, the command line both.
        self.ok("-s", "h", "-H", env={"CERTSMITH_PASSWORD": "from-env"})
        self.assertEqual(self.host_key_bits("from-env"), 512)
        self.ok("-s", "h", "-H", "-p", "from-argv", env={"CERTSMITH_PASSWORD": "from-env"})
        self.assertEqual(self.host_key_bits("from-argv"), 512)


class SaveOptsTest(CertsmithCase):
    def saved(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def test_saved_state_has_no_password(self):
        self.write_rc(self.home, "[CERTSMITH]\npassword rc-secret\n")
        self.ok("-p", "argv-secret", "-q", "export-secret", "-m", "768", "-s", "h@g", "-D", "5",
                "-d", "--save-opts=saved.rc",
                env={"CERTSMITH_EXPORT_PASSWD": "env-secret"})
        text = self.saved("saved.rc")
        for secret in ("argv-secret", "export-secret", "rc-secret", "env-secret", "password",
                       "export-passwd"):
            self.assertNotIn(secret, text)
        settings = {l.split()[0]: l.split()[-1] for l in text.splitlines()
                    if l and not l.startswith("#")}
        self.assertEqual(settings.get("modulus"), "768")
        self.assertEqual(settings.get("subject-name"), "h@g")
        # -D 5 then -d: level 6.
        self.assertEqual(settings.get("set-debug-level"), "6")
        # Saving ends the run: nothing else was written.
        self.assertEqual(self.files(), ["saved.rc"])

        # The saved file loads back (the password comes from the command line).
        self.ok("--load-opts=saved.rc", "-p", "pw", "-H")
        res = self.openssl("pkey", "-in", "ntpkey_host_h", "-passin", "pass:pw", "-noout",
                           "-text")
        self.assertIn("768 bit", res.stdout)

    write_rc = PresetTest.write_rc


if __name__ == "__main__":
    systest.main()
