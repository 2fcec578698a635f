"""certsmith's files end to end, read back by Debian's openssl command and by
the support library's symmetric key reader: names, links, headers, modes,
keys reused on a second run, links planted where a file goes, key files
whose first line or password is wrong, and the exports of identity keys."""

import calendar
import fcntl
import os
import re
import select
import stat
import subprocess
import termios
import time
import unittest

import systest
from certsmith_env import AUTHKEYS_PROBE, CERTSMITH, NTP_UNIX_OFFSET, TIMEOUT, CertsmithCase


def ctime_utc(ntp_seconds):
    return time.asctime(time.gmtime(ntp_seconds - NTP_UNIX_OFFSET))


def cert_date(text):
    """An openssl -dates value ("Dec 26 19:41:49 2026 GMT") as POSIX seconds."""
    return calendar.timegm(time.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT"))


class Files(CertsmithCase):
    PW = "file-secret"

    def stamp_of(self, name):
        return int(name.rsplit(".", 1)[1])

    def x509_text(self, name="ntpkey_cert_alpha"):
        return self.openssl("x509", "-in", name, "-noout", "-text").stdout

    def pkey_text(self, name, password=None):
        return self.openssl("pkey", "-in", name, "-passin", "pass:" + (password or self.PW),
                            "-noout", "-text").stdout

    def key_lines(self, text):
        """stderr lines other than the blank lines the progress leaves."""
        return [l for l in text.splitlines() if l.strip()]

    def header(self, name):
        with open(self.path(name)) as f:
            return [f.readline() for _ in range(3)]


class FirstRunTest(Files):
    def test_host_key_and_trusted_certificate(self):
        res = self.ok("-s", "alpha@beta", "-p", self.PW, "-T", umask=0o077)
        host = self.link("ntpkey_host_alpha")
        cert = self.link("ntpkey_cert_alpha")
        self.assertRegex(host, r"^ntpkey_RSAhost_alpha\.\d+$")
        stamp = self.stamp_of(host)
        self.assertEqual(cert, "ntpkey_RSA-MD5cert_alpha.%d" % stamp)
        self.assertEqual(self.files(), sorted([host, cert, "ntpkey_host_alpha",
                                               "ntpkey_cert_alpha"]))
        self.assertEqual(self.key_lines(res.stderr_text)[1:], [
            "Using host alpha group beta",
            "Generating RSA keys (512 bits)...",
            "Generating new host file and link",
            "ntpkey_host_alpha->%s" % host,
            "Using host key as sign key",
            "Generating new certificate alpha@beta RSA-MD5",
            "X509v3 Basic Constraints: critical,CA:TRUE",
            "X509v3 Key Usage: digitalSignature,keyCertSign",
            "X509v3 Extended Key Usage: trustRoot",
            "Generating new cert file and link",
            "ntpkey_cert_alpha->%s" % cert,
        ])
        self.assertRegex(self.key_lines(res.stderr_text)[0], r"^Using OpenSSL version OpenSSL 3\.")
        self.assertEqual(res.stdout, b"")
        # Progress: label, tabs by type, type, n and the count of calls of
        # that type, each overwritten by the next.
        raw = res.stderr.decode()
        chunks = [p.rsplit("\n", 1)[-1] for p in raw.split("\r")[:-1]]
        self.assertTrue(chunks)
        counts = {}
        tabs = {"0": " ", "1": "\t\t", "2": "\t" * 4, "3": "\t" * 6}
        for chunk in chunks:
            m = re.match(r"^RSA(\s+)([0-3]) -?\d+ (\d+)$", chunk)
            self.assertIsNotNone(m, repr(chunk))
            self.assertEqual(m.group(1), tabs[m.group(2)], repr(chunk))
            counts[m.group(2)] = counts.get(m.group(2), 0) + 1
            self.assertEqual(int(m.group(3)), counts[m.group(2)], repr(chunk))

        # Modes exactly, whatever the umask; the links are links.
        self.assertEqual(stat.S_IMODE(os.lstat(self.path(host)).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.lstat(self.path(cert)).st_mode), 0o644)
        for link in ("ntpkey_host_alpha", "ntpkey_cert_alpha"):
            self.assertTrue(stat.S_ISLNK(os.lstat(self.path(link)).st_mode))

        for name in (host, cert):
            self.assertEqual(self.header(name), ["# %s\n" % name,
                                                 "# %s\n" % ctime_utc(stamp), "\n"])

        key = self.pkey_text("ntpkey_host_alpha")
        self.assertIn("Private-Key: (512 bit, 2 primes)", key)
        self.assertIn("publicExponent: 3 (0x3)", key)
        with open(self.path(host)) as f:
            self.assertIn("-----BEGIN ENCRYPTED PRIVATE KEY-----", f.read())
        # The host name is no longer the password.
        self.assertNotEqual(self.openssl("pkey", "-in", host, "-passin", "pass:alpha",
                                         check=False).returncode, 0)

        text = self.x509_text()
        self.assertIn("Version: 3 (0x2)", text)
        self.assertIn("Serial Number: %d " % stamp, text)
        self.assertIn("Signature Algorithm: md5WithRSAEncryption", text)
        self.assertIn("Issuer: CN = alpha@beta", text)
        self.assertIn("Subject: CN = alpha@beta", text)
        self.assertRegex(text, r"X509v3 Basic Constraints: critical\n\s+CA:TRUE")
        self.assertRegex(text, r"X509v3 Key Usage: \n\s+Digital Signature, Certificate Sign")
        self.assertRegex(text, r"X509v3 Extended Key Usage: \n\s+Trust Root")
        dates = self.openssl("x509", "-in", cert, "-noout", "-startdate", "-enddate").stdout
        start = cert_date(re.search(r"notBefore=(.*)", dates).group(1))
        end = cert_date(re.search(r"notAfter=(.*)", dates).group(1))
        self.assertEqual(start, stamp - NTP_UNIX_OFFSET)
        self.assertEqual(end - start, 365 * 86400)
        # The public key of the certificate is the host key's.
        self.assertEqual(
            self.openssl("x509", "-in", cert, "-noout", "-pubkey").stdout,
            self.openssl("pkey", "-in", host, "-passin", "pass:" + self.PW, "-pubout").stdout)

    def test_default_password_is_the_system_host_name(self):
        self.ok("-s", "alpha")
        host = os.uname().nodename
        self.assertIn("512 bit", self.pkey_text("ntpkey_host_alpha", password=host))

    def test_schemes_sizes_and_usages(self):
        cases = [
            # options, certificate kind, signature text, key type text, extra
            (["-c", "RSA-SHA256", "-m", "1024"], "RSA-SHA256cert",
             "sha256WithRSAEncryption", "Public-Key: (1024 bit)", None),
            (["-m", "384"], "RSA-MD5cert", "md5WithRSAEncryption", "Public-Key: (384 bit)", None),
            (["-P"], "RSA-MD5cert", "md5WithRSAEncryption", "Public-Key: (512 bit)", "Private"),
            (["-P", "-T"], "RSA-MD5cert", "md5WithRSAEncryption", "Public-Key: (512 bit)",
             "Trust Root"),
            (["-S", "DSA", "-c", "DSA-SHA1"], "DSA-SHA1cert", "dsaWithSHA1",
             "Public-Key: (512 bit)", None),
            (["-S", "DSA", "-c", "DSA-SHA1", "-m", "256"], "DSA-SHA1cert", "dsaWithSHA1",
             "Public-Key: (256 bit)", None),
            (["-S", "RSA", "-c", "RSA-SHA1"], "RSA-SHA1cert", "sha1WithRSAEncryption",
             "Public-Key: (512 bit)", None),
        ]
        for args, kind, sig, key, usage in cases:
            with self.subTest(args=args):
                for name in self.files():
                    os.remove(self.path(name))
                res = self.ok("-s", "alpha", "-p", self.PW, *args)
                cert = self.link("ntpkey_cert_alpha")
                self.assertTrue(cert.startswith("ntpkey_%s_alpha." % kind), cert)
                text = self.x509_text()
                self.assertIn("Signature Algorithm: %s" % sig, text)
                self.assertIn(key, text)
                if usage:
                    self.assertRegex(text, r"Extended Key Usage: \n\s+%s\n" % usage)
                else:
                    self.assertNotIn("Extended Key Usage", text)
                if "-S" in args:
                    kind = args[args.index("-S") + 1]
                    sign = self.link("ntpkey_sign_alpha")
                    self.assertTrue(sign.startswith("ntpkey_%ssign_alpha." % kind), sign)
                    self.assertIn("Generating new sign file and link", res.stderr_text)
                    # The certificate carries the sign key, not the host key.
                    self.assertEqual(
                        self.openssl("x509", "-in", "ntpkey_cert_alpha", "-noout",
                                     "-pubkey").stdout,
                        self.openssl("pkey", "-in", "ntpkey_sign_alpha", "-passin",
                                     "pass:" + self.PW, "-pubout").stdout)
                    sign_text = self.pkey_text("ntpkey_sign_alpha")
                    self.assertIn("P:" if kind == "DSA" else "publicExponent: 3", sign_text)

    def test_lifetimes_past_2036_2038_and_2050(self):
        for days in (3700, 4400, 9200, 30000):
            with self.subTest(days=days):
                for name in self.files():
                    os.remove(self.path(name))
                self.ok("-s", "alpha", "-p", self.PW, "-l", str(days))
                cert = self.link("ntpkey_cert_alpha")
                dates = self.openssl("x509", "-in", cert, "-noout", "-startdate",
                                     "-enddate").stdout
                start = cert_date(re.search(r"notBefore=(.*)", dates).group(1))
                end = cert_date(re.search(r"notAfter=(.*)", dates).group(1))
                self.assertEqual(end - start, days * 86400)
                # The serial number stays 32-bit NTP seconds of the start.
                self.assertIn("Serial Number: %d " % self.stamp_of(cert), self.x509_text())
                self.assertEqual(self.stamp_of(cert), start + NTP_UNIX_OFFSET)

    def test_certificates_that_cannot_be_made_fail(self):
        cases = [
            # 256-bit RSA is too short for an MD5 signature.
            (["-m", "256"], "Sign RSA-MD5 certificate fails"),
            (["-l", "3000000"], "Invalid certificate lifetime"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                for name in self.files():
                    os.remove(self.path(name))
                res = self.certsmith("-s", "alpha", "-p", self.PW, *args)
                self.assertEqual(res.returncode, 255, res.stderr_text)
                self.assertIn(message, res.stderr_text)
                self.assertFalse([f for f in self.files() if "cert" in f])

    def test_scheme_and_sign_key_are_checked_before_any_key_is_made(self):
        # (files made first, the run, the scheme refused): a scheme the
        # sign key cannot sign with, or none at all, leaves no new key
        # without its certificate.
        dsa_files = ["-S", "DSA", "-c", "DSA-SHA1"]
        cases = [
            ([], ["-S", "DSA"], "RSA-MD5"),  # the default scheme
            ([], ["-S", "RSA", "-c", "DSA-SHA1"], "DSA-SHA1"),
            ([], ["-c", "DSA-SHA1"], "DSA-SHA1"),  # the new host key would sign
            ([], ["-c", "nope"], "nope"),
            ([], ["-c", "SHA256"], "SHA256"),
            (dsa_files, ["-c", "RSA-SHA1"], "RSA-SHA1"),  # the DSA sign key held signs
            (dsa_files, ["-H", "-c", "RSA-SHA1"], "RSA-SHA1"),
        ]
        for first, args, scheme in cases:
            with self.subTest(first=first, args=args):
                for name in self.files():
                    os.remove(self.path(name))
                if first:
                    self.ok("-s", "alpha", "-p", self.PW, *first)
                before = {name: os.readlink(self.path(name)) if os.path.islink(self.path(name))
                          else None for name in self.files()}
                res = self.certsmith("-s", "alpha", "-p", self.PW, *args)
                self.assertEqual(res.returncode, 255, res.stderr_text)
                self.assertIn("Invalid digest/signature combination %s\n" % scheme,
                              res.stderr_text)
                self.assertNotIn("Generating", res.stderr_text)
                after = {name: os.readlink(self.path(name)) if os.path.islink(self.path(name))
                         else None for name in self.files()}
                self.assertEqual(after, before)

    def test_unknown_cipher_is_checked_after_the_symmetric_keys(self):
        res = self.certsmith("-s", "alpha", "-p", self.PW, "-C", "nope")
        self.assertEqual(res.returncode, 255)
        self.assertIn("Unknown cipher nope\n", res.stderr_text)
        self.assertEqual(self.files(), [])
        res = self.certsmith("-s", "alpha", "-p", self.PW, "-C", "aes-128-gcm")
        self.assertEqual(res.returncode, 255)
        self.assertIn("Unknown cipher aes-128-gcm\n", res.stderr_text)
        self.ok("-s", "alpha", "-M", "-C", "nope")
        self.assertTrue(os.path.islink(self.path("ntpkey_md5_alpha")))
        # A cipher of the operator's choice encrypts the keys.
        self.ok("-s", "alpha", "-p", self.PW, "-C", "aes-256-cbc")
        self.assertIn("512 bit", self.pkey_text("ntpkey_host_alpha"))

    def test_names_that_cannot_make_file_names(self):
        for args in (["-s", "a/b"], ["-s", "ok@g/x"], ["-i", "../up"], ["-s", "a\x01b"],
                     ["-s", "a\nb"], ["-s", "x" * 240], ["-s", "h@" + "g" * 240]):
            with self.subTest(args=args):
                res = self.certsmith("-p", self.PW, *args)
                self.assertEqual(res.returncode, 255, res.stderr_text)
                self.assertIn("Invalid", res.stderr_text)
                self.assertEqual(self.files(), [])
                self.assertEqual(sorted(os.listdir(self.dir)), ["home", "work"])

    def test_debug_shows_public_parts_only(self):
        res = self.ok("-s", "alpha", "-p", self.PW, "-d", "-S", "DSA", "-c", "DSA-SHA1")
        self.assertIn("Modulus", res.stderr_text)
        self.assertIn("pub:", res.stderr_text)
        self.assertIn("Certificate:", res.stderr_text)
        for private in ("privateExponent", "prime1", "priv:", "PRIVATE KEY", self.PW):
            self.assertNotIn(private, res.stderr_text)


class SecondRunTest(Files):
    def test_second_run_reuses_the_keys_and_their_stamp(self):
        self.ok("-s", "alpha@beta", "-p", self.PW, "-T", "-S", "DSA", "-c", "DSA-SHA1")
        host = self.link("ntpkey_host_alpha")
        sign = self.link("ntpkey_sign_alpha")
        stamp = self.stamp_of(host)
        with open(self.path(host), "rb") as f:
            host_bytes = f.read()
        time.sleep(1.1)
        # No options: the scheme, the usage and the subject come from the
        # certificate held.
        res = self.ok("-s", "alpha", "-p", self.PW)
        self.assertIn("Using host key %s\n" % host, res.stderr_text)
        self.assertIn("Using sign key %s\n" % sign, res.stderr_text)
        self.assertNotIn("Generating RSA", res.stderr_text)
        self.assertIn("Generating new certificate alpha@beta DSA-SHA1", res.stderr_text)
        self.assertEqual(self.link("ntpkey_cert_alpha"), "ntpkey_DSA-SHA1cert_alpha.%d" % stamp)
        with open(self.path(host), "rb") as f:
            self.assertEqual(f.read(), host_bytes)
        text = self.x509_text()
        self.assertIn("Subject: CN = alpha@beta", text)
        self.assertRegex(text, r"Extended Key Usage: \n\s+Trust Root")
        # The serial is the new start time, later than the keys' stamp.
        serial = int(re.search(r"Serial Number: (\d+)", text).group(1))
        self.assertGreater(serial, stamp)

    def test_planted_links_are_replaced_never_followed(self):
        self.ok("-s", "alpha", "-p", self.PW)
        host = self.link("ntpkey_host_alpha")
        stamp = self.stamp_of(host)
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("untouched\n")
        os.chmod(victim, 0o666)
        # The certificate of the next run carries the host key's stamp, so
        # its name is known in advance; the link name itself is a link too.
        cert = "ntpkey_RSA-MD5cert_alpha.%d" % stamp
        os.remove(self.path(cert))
        os.symlink(victim, self.path(cert))
        os.remove(self.path("ntpkey_cert_alpha"))
        os.symlink(victim, self.path("ntpkey_cert_alpha"))
        res = self.ok("-s", "alpha", "-p", self.PW)
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched\n")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o666)
        self.assertTrue(stat.S_ISREG(os.lstat(self.path(cert)).st_mode))
        self.assertEqual(stat.S_IMODE(os.lstat(self.path(cert)).st_mode), 0o644)
        self.assertEqual(self.link("ntpkey_cert_alpha"), cert)
        self.assertIn("Subject: CN = alpha", self.x509_text())
        self.assertIn("ntpkey_cert_alpha->%s" % cert, res.stderr_text)

        # A regular file where a link goes is replaced by the link.
        os.remove(self.path("ntpkey_host_alpha"))
        with open(self.path("ntpkey_host_alpha"), "w") as f:
            f.write("")
        res = self.ok("-s", "alpha", "-p", self.PW)
        self.assertIn("Empty key file ntpkey_host_alpha", res.stderr_text)
        self.assertTrue(os.path.islink(self.path("ntpkey_host_alpha")))
        # No temporary file is left behind.
        self.assertFalse([f for f in self.files() if f.startswith(".")])


class ReadKeyTest(Files):
    """Key files of the operator's own in front of the host key's link."""

    def fixture(self, first_line, body, name="ntpkey_RSAhost_alpha.fixture"):
        with open(self.path(name), "w") as f:
            f.write(first_line + body)
        os.symlink(name, self.path("ntpkey_host_alpha"))

    def rsa_pem(self, *options):
        return self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512",
                            "-pkeyopt", "rsa_keygen_pubexp:3", *options).stdout

    def modulus_of(self, name):
        return self.openssl("x509", "-in", name, "-noout", "-modulus").stdout

    def test_first_line_variants(self):
        pem = self.rsa_pem("-aes-128-cbc", "-pass", "pass:" + self.PW)
        cases = [
            ("", "", "Empty key file ntpkey_host_alpha\n"),
            ("# no stamp here\n", pem, "No filestamp found in ntpkey_host_alpha\n"),
            ("# ntpkey_RSAhost_alpha.12ab\n", pem, "Invalid filestamp found in ntpkey_host_alpha\n"),
            ("# ntpkey_RSAhost_alpha.\n", pem, "Invalid filestamp found in ntpkey_host_alpha\n"),
        ]
        for first, body, message in cases:
            with self.subTest(first=first):
                for name in self.files():
                    os.remove(self.path(name))
                self.fixture(first, body)
                res = self.ok("-s", "alpha", "-p", self.PW)
                self.assertIn(message, res.stderr_text)
                # Treated as absent: a new host key replaces the link.
                self.assertIn("Generating RSA keys", res.stderr_text)
                self.assertRegex(self.link("ntpkey_host_alpha"), r"^ntpkey_RSAhost_alpha\.\d+$")

    def test_keys_in_every_pem_form_are_reused_with_their_stamp(self):
        forms = {
            "pkcs8 encrypted": self.rsa_pem("-aes-128-cbc", "-pass", "pass:" + self.PW),
            "pkcs8 plain": self.rsa_pem(),
        }
        trad = self.rsa_pem()
        with open(self.path("t.pem"), "w") as f:
            f.write(trad)
        forms["traditional encrypted"] = self.openssl(
            "rsa", "-in", "t.pem", "-traditional", "-des3", "-passout", "pass:" + self.PW).stdout
        os.remove(self.path("t.pem"))
        for form, pem in forms.items():
            with self.subTest(form=form):
                for name in self.files():
                    os.remove(self.path(name))
                self.fixture("# ntpkey_RSAhost_alpha.3900000000\n# a date\n\n",
                             "comment before the block\n" + pem)
                res = self.ok("-s", "alpha", "-p", self.PW)
                self.assertIn("Using host key ntpkey_RSAhost_alpha.fixture\n", res.stderr_text)
                cert = self.link("ntpkey_cert_alpha")
                self.assertEqual(cert, "ntpkey_RSA-MD5cert_alpha.3900000000")
                with open(self.path("k.pem"), "w") as f:
                    f.write(pem)
                key_modulus = self.openssl("rsa", "-in", "k.pem", "-passin", "pass:" + self.PW,
                                           "-noout", "-modulus").stdout
                self.assertEqual(self.modulus_of(cert), key_modulus)

    def test_wrong_password_fails_without_showing_or_asking(self):
        self.fixture("# ntpkey_RSAhost_alpha.3900000000\n# a date\n\n",
                     self.rsa_pem("-aes-128-cbc", "-pass", "pass:right-one"))
        # The terminal is the process's controlling terminal: a prompt
        # would show on it and wait for an answer.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)

        def on_tty():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        proc = subprocess.run([CERTSMITH, "-s", "alpha", "-p", "wrong-one"], cwd=self.work,
                              env=self.env(), stdin=slave, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=TIMEOUT, preexec_fn=on_tty,
                              check=False)
        os.close(slave)
        self.assertEqual(proc.returncode, 255)
        stderr = proc.stderr.decode()
        self.assertIn("Corrupt file ntpkey_host_alpha or wrong password\n", stderr)
        self.assertNotIn("wrong-one", stderr)
        self.assertNotIn("right-one", stderr)
        self.assertEqual(proc.stdout, b"")
        readable, _, _ = select.select([master], [], [], 0)
        tty_text = b""
        if readable:
            try:
                tty_text = os.read(master, 4096)
            except OSError:
                tty_text = b""
        self.assertEqual(tty_text, b"")
        self.assertFalse([f for f in self.files() if "cert" in f])

    def test_a_device_named_as_key_file_is_no_key(self):
        os.symlink("/dev/zero", self.path("ntpkey_host_alpha"))
        res = self.ok("-s", "alpha", "-p", self.PW)
        self.assertIn("ntpkey_host_alpha: Invalid argument", res.stderr_text)
        self.assertRegex(self.link("ntpkey_host_alpha"), r"^ntpkey_RSAhost_alpha\.\d+$")


class SymmetricKeysTest(Files):
    def test_md5_file_read_by_the_support_library(self):
        res = self.ok("-M", "-s", "alpha@beta", umask=0o022)
        name = self.link("ntpkey_md5_alpha")
        self.assertRegex(name, r"^ntpkey_MD5key_beta\.\d+$")
        self.assertEqual(self.files(), sorted([name, "ntpkey_md5_alpha"]))
        self.assertEqual(stat.S_IMODE(os.lstat(self.path(name)).st_mode), 0o600)
        self.assertIn("Generating new md5 file and link\nntpkey_md5_alpha->%s\n" % name,
                      res.stderr_text)
        with open(self.path(name)) as f:
            lines = f.read().splitlines()
        stamp = self.stamp_of(name)
        self.assertEqual(lines[:3], ["# " + name, "# " + ctime_utc(stamp), ""])
        keys = lines[3:]
        self.assertEqual(len(keys), 20)
        md5 = re.compile(r"^([ \d]\d) MD5 ([!-~]{20})  # MD5 key$")
        sha1 = re.compile(r"^(\d\d) SHA1 ([0-9a-f]{40})  # SHA1 key$")
        secrets = set()
        for i, line in enumerate(keys, 1):
            m = (md5 if i <= 10 else sha1).match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(int(m.group(1)), i)
            self.assertNotIn("#", m.group(2))
            secrets.add(m.group(2))
        self.assertEqual(len(secrets), 20)

        probe = subprocess.run([AUTHKEYS_PROBE, self.path("ntpkey_md5_alpha")] +
                               [str(i) for i in range(1, 21)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, timeout=TIMEOUT, check=False)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        expected = ["%d MD5 20 20 ok" % i for i in range(1, 11)] + \
                   ["%d SHA1 20 24 ok" % i for i in range(11, 21)]
        self.assertEqual(probe.stdout.splitlines(), expected)

        # A second file replaces the link; the first one stays.
        time.sleep(1.1)
        self.ok("-M", "-s", "alpha@beta")
        self.assertNotEqual(self.link("ntpkey_md5_alpha"), name)
        self.assertTrue(os.path.isfile(self.path(name)))


class ExportTest(Files):
    """Identity keys held in files of the group are exported on request."""

    def write_group_key(self, kind, pem, stamp):
        name = "ntpkey_%skey_beta.%d" % (kind.upper() if kind != "gq" else "GQ", stamp)
        with open(self.path(name), "w") as f:
            f.write("# %s\n# a date\n\n%s" % (name, pem))
        os.symlink(name, self.path("ntpkey_%skey_beta" % kind))
        return name

    def blocks(self, text):
        """(header name, PEM block) pairs of an export on standard output."""
        out = []
        for m in re.finditer(r"# (\S+)\n# [^\n]*\n\n(-----BEGIN ([A-Z ]+)-----\n.*?"
                             r"-----END \3-----\n)", text, re.S):
            out.append((m.group(1), m.group(2)))
        return out

    def pkey_of(self, pem, password=None):
        with open(self.path("x.pem"), "w") as f:
            f.write(pem)
        args = ["pkey", "-in", "x.pem", "-noout", "-text"]
        if password:
            args += ["-passin", "pass:" + password]
        try:
            return self.openssl(*args).stdout
        finally:
            os.remove(self.path("x.pem"))

    def test_iff_and_gq_exports(self):
        params = self.openssl("genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                              "dsa_paramgen_bits:1024").stdout
        with open(self.path("p.pem"), "w") as f:
            f.write(params)
        iff = self.openssl("genpkey", "-paramfile", "p.pem", "-aes-128-cbc", "-pass",
                           "pass:" + self.PW).stdout
        gq = self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512",
                          "-aes-128-cbc", "-pass", "pass:" + self.PW).stdout
        os.remove(self.path("p.pem"))
        self.write_group_key("iff", iff, 3900000001)
        self.write_group_key("gq", gq, 3900000002)

        res = self.ok("-s", "alpha@beta", "-p", self.PW, "-e", "-q", "export-pw")
        err = res.stderr_text
        self.assertIn("Using GQ parameters ntpkey_GQkey_beta.3900000002\n", err)
        self.assertIn("Writing GQ parameters ntpkey_gqpar_beta.3900000002 to stdout\n", err)
        self.assertIn("Writing GQ keys ntpkey_gqkey_beta.3900000002 to stdout\n", err)
        self.assertIn("Using IFF keys ntpkey_IFFkey_beta.3900000001\n", err)
        self.assertIn("Writing IFF parameters ntpkey_iffpar_beta.3900000001 to stdout\n", err)
        self.assertIn("Writing IFF keys ntpkey_iffkey_beta.3900000001 to stdout\n", err)
        self.assertNotIn("export-pw", err)

        blocks = self.blocks(res.stdout_text)
        self.assertEqual([b[0] for b in blocks], [
            "ntpkey_gqpar_beta.3900000002", "ntpkey_gqkey_beta.3900000002",
            "ntpkey_iffpar_beta.3900000001", "ntpkey_iffkey_beta.3900000001"])
        gqpar, gqkey, iffpar, iffkey = (b[1] for b in blocks)
        # Parameters travel in the clear with their secrets set to 1; keys
        # are encrypted with the export password.
        self.assertIn("BEGIN PRIVATE KEY", gqpar)
        self.assertRegex(self.pkey_of(gqpar), r"prime1: 1 \(0x1\)\nprime2: 1 \(0x1\)")
        self.assertIn("BEGIN ENCRYPTED PRIVATE KEY", gqkey)
        self.assertEqual(self.pkey_of(gqkey, "export-pw"), self.pkey_of(gq, self.PW))
        # DSA-shaped keys travel in the traditional form, which keeps the
        # public member (PKCS#8 would leave a reader to derive it).
        self.assertIn("BEGIN DSA PRIVATE KEY", iffpar)
        self.assertNotIn("ENCRYPTED", iffpar)
        iff_text = self.pkey_of(iffpar)
        self.assertIn("priv: 1 (0x1)\n", iff_text)
        full = self.pkey_of(iff, self.PW)
        # The public member and the parameters p, q, g are the group's.
        self.assertEqual(iff_text.split("pub:")[1], full.split("pub:")[1])
        self.assertIn("BEGIN DSA PRIVATE KEY", iffkey)
        self.assertIn("Proc-Type: 4,ENCRYPTED", iffkey)
        self.assertEqual(self.pkey_of(iffkey, "export-pw"), full)

        # The certificate carries the GQ public key, with the last key
        # file's stamp in its name.
        self.assertEqual(self.link("ntpkey_cert_alpha"), "ntpkey_RSA-MD5cert_alpha.3900000001")
        ski = re.search(r"X509v3 Subject Key Identifier: \n\s+(\S+)", self.x509_text()).group(1)
        prime2 = re.search(r"prime2:\n((?:\s+[0-9a-f:]+\n)+)", self.pkey_of(gq, self.PW)).group(1)
        digits = "".join(prime2.split()).replace(":", "")
        self.assertEqual(ski.replace(":", "").lower().lstrip("0"), digits.lstrip("0"))
        self.assertIn("X509v3 Subject Key Identifier\n", err)

    def test_only_parameters_without_export_password(self):
        gq = self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512",
                          "-aes-128-cbc", "-pass", "pass:" + self.PW).stdout
        self.write_group_key("gq", gq, 3900000002)
        res = self.ok("-s", "alpha@beta", "-p", self.PW, "-e")
        self.assertEqual([b[0] for b in self.blocks(res.stdout_text)],
                         ["ntpkey_gqpar_beta.3900000002"])
        res = self.ok("-s", "alpha@beta", "-p", self.PW)
        self.assertEqual(res.stdout, b"")


if __name__ == "__main__":
    systest.main()
