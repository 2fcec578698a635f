"""certsmith's identity keys end to end: IFF (-I), GQ (-G) and MV (-V) with
their exports (-e, -q), read back by Debian's openssl, and the identities
each generator checked confirmed again with Python's pow on the members
read back from the files. A public member lost on the way shows here.

Set TEMPUS_SLOW=1 for the largest MV run (-b 2048 -V 97)."""

import os
import re
import unittest

import certsmith_env
import systest
from certsmith_env import CertsmithCase

PW = "local-pw"
XPW = "export-pw"

DSA_FIELDS = ("version", "p", "q", "g", "pub", "priv")
RSA_FIELDS = ("version", "n", "e", "d", "p", "q", "dmp1", "dmq1", "iqmp")


class IdentCase(CertsmithCase):
    def run_scheme(self, *args, subject="alpha@grp"):
        res = self.ok("-s", subject, "-p", PW, "-e", "-q", XPW, *args)
        self.assertNotIn(XPW, res.stderr_text)
        self.assertNotIn(PW, res.stderr_text)
        return res

    def pem_blocks(self, text):
        return re.findall(r"(-----BEGIN ([A-Z ]+)-----\n.*?-----END \2-----\n)", text, re.S)

    def exports(self, text):
        """{export name: PEM block} of standard output."""
        out = {}
        for m in re.finditer(r"# (\S+)\n# [^\n]*\n\n(-----BEGIN ([A-Z ]+)-----\n.*?"
                             r"-----END \3-----\n)", text, re.S):
            out[m.group(1).rsplit(".", 1)[0]] = m.group(2)
        return out

    def members(self, pem, password, fields):
        """The integers of a key, decrypted by openssl into the traditional
        form and decoded by asn1parse."""
        with open(self.path("in.pem"), "w") as f:
            f.write(pem)
        try:
            args = ["pkey", "-in", "in.pem", "-traditional", "-out", "plain.pem"]
            if password:
                args += ["-passin", "pass:" + password]
            self.openssl(*args)
            text = self.openssl("pkey", "-in", "plain.pem", "-noout", "-text").stdout
            self.assertIn("Private-Key:", text)
            parsed = self.openssl("asn1parse", "-in", "plain.pem").stdout
        finally:
            for name in ("in.pem", "plain.pem"):
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
        ints = [int(v, 16) for v in re.findall(r"prim: INTEGER\s+:([0-9A-F]+)", parsed)]
        self.assertEqual(len(ints), len(fields), parsed)
        return dict(zip(fields, ints))

    def key_file(self, link, kind, password=PW):
        """PEM blocks of the file a link names, after checking its name,
        header lines and mode."""
        target = self.link(link)
        self.assertRegex(target, r"^ntpkey_%s_grp\.\d+$" % kind)
        self.assertEqual(os.stat(self.path(target)).st_mode & 0o777, 0o600)
        with open(self.path(target)) as f:
            text = f.read()
        self.assertTrue(text.startswith("# %s\n# " % target), text[:80])
        return target, self.pem_blocks(text)

    def assert_yes(self, err, *lines):
        for line in lines:
            self.assertIn(line + ": yes\n", err)
        self.assertNotIn(": no\n", err)


    def check_mv(self, res, keys, bits):
        err = res.stderr_text
        self.assertIn("Generating MV parameters for %d keys (%d bits)...\n" % (keys, bits // keys),
                      err)
        self.assertRegex(err, r"Birthday keys regenerated \d+\n")
        self.assertRegex(err, r"Defective keys regenerated \d+\n")
        self.assert_yes(err, "Confirm prod(g[i]^(x[j]^i)) = 1 for all i, j")
        for line in ("Generating MV trusted-authority keys\n", "Generating MV server keys\n",
                     "Generating %d MV client keys\n" % keys):
            self.assertIn(line, err)
        target, blocks = self.key_file("ntpkey_mvta_alpha", "MVta")
        self.assertEqual(len(blocks), keys + 2)
        self.assertTrue(all(kind == "DSA PRIVATE KEY" for _, kind in blocks))
        ta, server, *clients = (self.members(pem, PW, DSA_FIELDS) for pem, _ in blocks)
        p, q, g0, b, big_a = ta["p"], ta["q"], ta["g"], ta["pub"], ta["priv"]
        self.assertEqual(p, 2 * q + 1)
        self.assertEqual(pow(g0, q, p), 1)
        self.assertEqual((server["p"], server["q"]), (p, q))
        gs, gbar, ghat = server["g"], server["priv"], server["pub"]
        self.assertEqual(ghat, pow(gbar, b, p))  # g0^(s b) = (g0^s)^b
        self.assertNotEqual(gs, big_a)
        revoked = {int(j) for j in re.findall(r"Revoke key (\d+)\n", err)}
        for j, client in enumerate(clients, 1):
            self.assertEqual((client["p"], client["q"], client["g"]), (p, 1, 1))
            holds = pow(gbar, client["pub"], p) * pow(ghat, client["priv"], p) * gs % p == 1
            self.assertEqual(holds, j not in revoked, "client %d" % j)
        self.assertNotIn(1, revoked)
        return server, clients


class IdentityTest(IdentCase):
    def test_iff(self):
        res = self.run_scheme("-I")
        err = res.stderr_text
        self.assertIn("Generating IFF keys (256 bits)...\n", err)
        self.assert_yes(err, "Confirm g^(q - b) g^b = 1 mod p",
                        "Confirm g^k = g^(k + b r) g^(q - b) r")
        self.assertIn("Generating new iffkey file and link\n", err)
        target, blocks = self.key_file("ntpkey_iffkey_alpha", "IFFkey")
        self.assertIn("ntpkey_iffkey_alpha->%s\n" % target, err)
        stamp = target.rsplit(".", 1)[1]
        self.assertEqual(len(blocks), 1)
        self.assertEqual(blocks[0][1], "DSA PRIVATE KEY")
        self.assertIn("Proc-Type: 4,ENCRYPTED", blocks[0][0])
        key = self.members(blocks[0][0], PW, DSA_FIELDS)
        p, q, g, v, b = key["p"], key["q"], key["g"], key["pub"], key["priv"]
        self.assertEqual(p.bit_length(), 256)
        self.assertEqual(q.bit_length(), 160)
        self.assertEqual((p - 1) % q, 0)
        self.assertNotEqual(g, 1)
        self.assertEqual(pow(g, q, p), 1)
        self.assertEqual(pow(g, b, p) * v % p, 1)  # v = g^(q - b)

        exports = self.exports(res.stdout_text)
        self.assertEqual(sorted(exports), ["ntpkey_iffkey_grp", "ntpkey_iffpar_grp"])
        self.assertIn("Writing IFF parameters ntpkey_iffpar_grp.%s to stdout\n" % stamp, err)
        self.assertIn("Writing IFF keys ntpkey_iffkey_grp.%s to stdout\n" % stamp, err)
        par = self.members(exports["ntpkey_iffpar_grp"], None, DSA_FIELDS)
        self.assertEqual(par, dict(key, priv=1))
        self.assertIn("Proc-Type: 4,ENCRYPTED", exports["ntpkey_iffkey_grp"])
        self.assertEqual(self.members(exports["ntpkey_iffkey_grp"], XPW, DSA_FIELDS), key)

    def test_gq(self):
        res = self.run_scheme("-G")
        err = res.stderr_text
        self.assertIn("Generating GQ parameters (256 bits)...\n", err)
        self.assert_yes(err, "Confirm u^b (u^-1)^b = 1 mod n", "Confirm g^k = v^r y^b mod n")
        target, blocks = self.key_file("ntpkey_gqkey_alpha", "GQkey")
        self.assertEqual(len(blocks), 1)
        self.assertEqual(blocks[0][1], "ENCRYPTED PRIVATE KEY")
        key = self.members(blocks[0][0], PW, RSA_FIELDS)
        n, b, u, v = key["n"], key["e"], key["p"], key["q"]
        self.assertEqual(n.bit_length(), 256)
        self.assertEqual(pow(u, b, n) * v % n, 1)  # v = (u^-1)^b
        self.assertEqual([key[k] for k in ("d", "dmp1", "dmq1", "iqmp")], [1, 1, 1, 1])

        exports = self.exports(res.stdout_text)
        self.assertEqual(sorted(exports), ["ntpkey_gqkey_grp", "ntpkey_gqpar_grp"])
        par = self.members(exports["ntpkey_gqpar_grp"], None, RSA_FIELDS)
        self.assertEqual(par, dict(key, p=1, q=1))
        self.assertEqual(self.members(exports["ntpkey_gqkey_grp"], XPW, RSA_FIELDS), key)
        # The certificate carries v as its subject key identifier.
        cert = self.openssl("x509", "-in", "ntpkey_cert_alpha", "-noout", "-text").stdout
        ski = re.search(r"X509v3 Subject Key Identifier: \n\s+(\S+)", cert).group(1)
        self.assertEqual(int(ski.replace(":", ""), 16), v)

    def test_mv(self):
        res = self.run_scheme("-V", "4")
        server, clients = self.check_mv(res, 4, 256)
        exports = self.exports(res.stdout_text)
        self.assertEqual(sorted(exports), ["ntpkey_mvkey_grp", "ntpkey_mvpar_grp"])
        self.assertNotIn("ENCRYPTED", exports["ntpkey_mvpar_grp"])
        self.assertEqual(self.members(exports["ntpkey_mvpar_grp"], None, DSA_FIELDS), clients[0])
        self.assertIn("Proc-Type: 4,ENCRYPTED", exports["ntpkey_mvkey_grp"])
        self.assertEqual(self.members(exports["ntpkey_mvkey_grp"], XPW, DSA_FIELDS), server)

    def test_exact_sizes_also_odd_ones(self):
        # The library would round DSA parameters up to 576 bits.
        self.run_scheme("-I", "-G", "-b", "520")
        _, iff = self.key_file("ntpkey_iffkey_alpha", "IFFkey")
        self.assertEqual(self.members(iff[0][0], PW, DSA_FIELDS)["p"].bit_length(), 520)
        _, gq = self.key_file("ntpkey_gqkey_alpha", "GQkey")
        self.assertEqual(self.members(gq[0][0], PW, RSA_FIELDS)["n"].bit_length(), 520)
        self.run_scheme("-G", "-b", "257")
        _, gq = self.key_file("ntpkey_gqkey_alpha", "GQkey")
        self.assertEqual(self.members(gq[0][0], PW, RSA_FIELDS)["n"].bit_length(), 257)

    def test_held_keys_are_used_and_exported_again(self):
        # Links carry the host name and held keys are looked up by the
        # group name: they meet when the two are the same.
        first = self.run_scheme("-I", "-V", "2", subject="alpha@alpha")
        again = self.run_scheme(subject="alpha@alpha")
        self.assertRegex(again.stderr_text, r"Using IFF keys ntpkey_IFFkey_alpha\.\d+\n")
        self.assertRegex(again.stderr_text, r"Using MV keys ntpkey_MVta_alpha\.\d+\n")
        self.assertNotIn("Generating IFF", again.stderr_text)
        self.assertEqual(self.exports(first.stdout_text).keys(),
                         self.exports(again.stdout_text).keys())
        for name, pem in self.exports(first.stdout_text).items():
            password = XPW if "ENCRYPTED" in pem else None
            self.assertEqual(self.members(pem, password, DSA_FIELDS),
                             self.members(self.exports(again.stdout_text)[name], password,
                                          DSA_FIELDS), name)


class UsageTest(IdentCase):
    def test_weak_defaults_and_the_clear_client_key_are_named(self):
        res = self.certsmith("--help")
        text = " ".join(res.stdout_text.split())
        self.assertIn("-I, -G and -V are 256 bits by default", text)
        self.assertIn("The MV client key exported with -e is written unencrypted", text)


class MvCountTest(IdentCase):
    def test_too_few_primes_is_a_usage_error(self):
        # 256 / 97 = 2 and 256 / 40 = 6 bits: three 6-bit primes the prime
        # generator can make (53, 59, 61), and fewer of 2 bits.
        for args in (["-V", "97"], ["-V", "40"], ["-b", "512", "-V", "64"]):
            with self.subTest(args=args):
                res = self.certsmith("-p", PW, *args)
                self.assertEqual(res.returncode, 1, res.stderr_text)
                self.assertRegex(res.stderr_text,
                                 r"certsmith error: \d+ MV keys of \d+ bits need more distinct "
                                 r"\d+-bit primes than there are\n")
                self.assertIn("Usage:  certsmith", res.stderr_text)
                self.assertEqual(self.files(), [])

    def test_small_primes_that_suffice(self):
        # 11-bit primes: some seventy with the top two bits set, for 23 keys.
        res = self.ok("-s", "alpha@grp", "-p", PW, "-V", "23")
        self.check_mv(res, 23, 256)


@unittest.skipUnless(os.environ.get("TEMPUS_SLOW") == "1", "slow tier: TEMPUS_SLOW=1")
class SlowMvTest(IdentCase):
    def setUp(self):
        super().setUp()
        saved = certsmith_env.TIMEOUT
        certsmith_env.TIMEOUT = 900
        self.addCleanup(setattr, certsmith_env, "TIMEOUT", saved)

    def test_largest_key_list(self):
        # 99 keys: the authority, the server and 97 clients; the key list's
        # end mark follows them in memory only.
        res = self.ok("-s", "alpha@grp", "-p", PW, "-b", "2048", "-V", "97")
        self.check_mv(res, 97, 2048)


if __name__ == "__main__":
    systest.main()
