// Autokey set-up on fixture key files: first lines, PEM types, the host
// key and certificate checks that end the daemon, certificate parsing and
// certificate times past 2036.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "log_capture.h"
#include "ntp_crypto.h"
#include "ntp_keyfile.h"
#include "ntp_syslog.h"

namespace {

// A fresh temporary directory for each object, deleted with its contents on destruction. Names
// given to write are relative to it, and writing a name again replaces the old file, which the
// tests use to swap one fixture for another.
struct Dir {
    std::string path;
    Dir()
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/crypto_setup.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Dir() { std::system(("rm -rf " + path).c_str()); }
    void write(const std::string &name, const std::string &text) const
    {
        FILE *f = std::fopen((path + "/" + name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
};

// Returns the key as PEM text. A null pw gives a null cipher and so a plain key; otherwise the
// text is encrypted with AES-128-CBC under pw.
std::string pem_key(EVP_PKEY *pkey, const char *pw)
{
    bio_ptr b(BIO_new(BIO_s_mem()));
    cipher_ptr c(pw != nullptr ? keyfile_cipher("aes-128-cbc") : nullptr);
    keyfile_write_pkey(b.get(), pkey, c.get(), pw);
    char *data = nullptr;
    // The data pointer refers to the BIO's own buffer, which has no terminating zero, so the
    // string is built from the length and copied before b is released.
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// A certificate of key signed by signer, names given as common names.
x509_ptr make_cert(EVP_PKEY *key, EVP_PKEY *signer, std::initializer_list<const char *> subject,
                   const char *issuer, const char *before, const char *after,
                   const char *usage = "trustRoot")
{
    x509_ptr cert(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extension
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME *sn = X509_get_subject_name(cert.get());
    // Entries are appended, so a list of two names yields a subject with two commonName fields.
    for (const char *cn : subject)
        X509_NAME_add_entry_by_txt(sn, "commonName", MBSTRING_ASC,
                                   reinterpret_cast<const u_char *>(cn), -1, -1, 0);
    // The issuer name is set independently of the signer. A certificate can therefore name itself
    // as issuer and still carry another key's signature.
    X509_NAME *in = X509_get_issuer_name(cert.get());
    X509_NAME_add_entry_by_txt(in, "commonName", MBSTRING_ASC,
                               reinterpret_cast<const u_char *>(issuer), -1, -1, 0);
    // These setters check only the form of each time, not the order of the two, so a certificate
    // that ends before it starts can be built.
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), before);
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), after);
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The usage is looked up as an OpenSSL object name. The tests expect trustRoot to come back as
    // CERT_TRUSTED and private as CERT_PRIVATE.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, usage);
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one still belongs to the function and must be freed
    // here.
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the names, times, key and extension set
    // above. MD5 with an RSA signer gives the NID_md5WithRSAEncryption that the tests look for.
    X509_sign(cert.get(), signer, EVP_md5());
    return cert;
}

std::string pem_cert(X509 *cert)
{
    bio_ptr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), cert);
    char *data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Encodes to the binary form cert_parse reads. With p null, i2d_X509 allocates the buffer itself,
// so it is copied out and released with OPENSSL_free.
std::vector<u_char> der(X509 *cert)
{
    u_char *p = nullptr;
    const int n = i2d_X509(cert, &p);
    std::vector<u_char> out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// A 512-bit modulus makes signatures of 512 / 8 = 64 bytes, the sign_siglen expected after set-up.
pkey_ptr rsa() { return pkey_ptr(keyfile_rsa_generate(512, 65537, nullptr, nullptr)); }

// Seconds from 1900 to 1970: 70 years with 17 leap days are 25567 days, times 86400.
constexpr uint64_t NTP_1970 = 2208988800ULL;

// Autokey state is global, so it is reset both before and after a test. The log capture and the
// key directory live as long as the fixture.
struct Setup : ::testing::Test {
    log_capture log;
    Dir dir;
    void SetUp() override
    {
        crypto_reset_for_test();
        // keysdir borrows the string's buffer, so dir.path must not be changed while a test runs.
        keysdir = dir.path.data();
    }
    void TearDown() override { crypto_reset_for_test(); }

    // A complete host "alpha" with the key and certificate given.
    void host_files(EVP_PKEY *host, X509 *cert)
    {
        // The first line carries the file stamp after its dot, and the PEM block follows. The host
        // key is encrypted with the same password that is configured below.
        dir.write("ntpkey_host_alpha", "# ntpkey_RSAhost_alpha.3900000000\n" + pem_key(host, "pw"));
        dir.write("ntpkey_cert_alpha", "# ntpkey_RSA-MD5cert_alpha.3900000000\n" + pem_cert(cert));
        crypto_config(CRYPTO_CONF_PRIV, "alpha");
        crypto_config(CRYPTO_CONF_PW, "pw");
    }
};

}  // namespace

TEST_F(Setup, KeyFileFirstLines)
{
    pkey_ptr key = rsa();
    const std::string pem = pem_key(key.get(), nullptr);
    // A second comment line may stand between the stamp line and the PEM block.
    dir.write("good", "# ntpkey_RSAhost_x.3900000123\n# Sat Jan  1 2024\n" + pem);
    dir.write("nodot", "# ntpkey_RSAhost_x\n" + pem);
    // Leading digits are not enough: 39abc is refused instead of being read as 39.
    dir.write("letters", "# ntpkey_RSAhost_x.39abc\n" + pem);
    dir.write("empty", "");
    pkey_info *pk = crypto_key("good", nullptr, nullptr);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(pk->fstamp, 3900000123u);
    // Comparing pointers shows that the second call returns the same object and does not load the
    // file again.
    EXPECT_EQ(crypto_key("good", nullptr, nullptr), pk);  // cached
    EXPECT_EQ(crypto_key("nodot", nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("crypto_key: no filestamp " + dir.path + "/nodot"));
    EXPECT_EQ(crypto_key("letters", nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("crypto_key: invalid filestamp " + dir.path + "/letters"));
    EXPECT_EQ(crypto_key("empty", nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("crypto_key: empty file " + dir.path + "/empty"));
    EXPECT_EQ(crypto_key("missing", nullptr, nullptr), nullptr);
    // A path over 255 characters is refused before anything is opened.
    const std::string longname = "/" + std::string(260, 'k');
    // The name alone has 261 characters, so it is over the limit whatever directory might be put
    // before it.
    EXPECT_EQ(crypto_key(longname.c_str(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("file name too long"));
}

// The wrong password yields a null result and a log line while the process goes on. During
// crypto_setup an unreadable host key ends the daemon instead.
TEST_F(Setup, UnreadableKeyAtRunTimeIsOnlyLogged)
{
    pkey_ptr key = rsa();
    dir.write("locked", "# ntpkey_iffkey_x.3900000000\n" + pem_key(key.get(), "right"));
    EXPECT_EQ(crypto_key("locked", "wrong", nullptr), nullptr);
    EXPECT_TRUE(log.has("crypto_key: "));
    // The failed attempt leaves nothing behind that blocks a later read with the right password.
    ASSERT_NE(crypto_key("locked", "right", nullptr), nullptr);
}

TEST_F(Setup, WrongPemType)
{
    pkey_ptr key = rsa();
    // The stamp line is well formed, so the refusal comes from the PEM type of the block and not
    // from the header.
    dir.write("cert", "# ntpkey_cert_x.3900000000\n" + pem_key(key.get(), nullptr));
    EXPECT_EQ(crypto_cert("cert"), nullptr);
    EXPECT_TRUE(log.has("crypto_cert: wrong PEM type PRIVATE KEY"));
}

TEST_F(Setup, HostAndCertificateFromFiles)
{
    pkey_ptr key = rsa();
    // The configured name alpha only selects the files. The expectations below take the host name
    // from the certificate subject, and the group from the part after the @.
    x509_ptr cert = make_cert(key.get(), key.get(), {"alpha@grp"}, "alpha@grp", "20240101000000Z",
                              "20990101000000Z");
    dir.write("ntpkey_host_alpha",
              "# ntpkey_RSAhost_alpha.3900000000\n" + pem_key(key.get(), "alpha"));
    dir.write("ntpkey_cert_alpha",
              "# ntpkey_RSA-MD5cert_alpha.3900000000\n" + pem_cert(cert.get()));
    // Without a pw item the host name opens the key files.
    crypto_config(CRYPTO_CONF_PRIV, "alpha");
    crypto_setup();
    EXPECT_NE(crypto_flags & AK_ENABLED, 0u);
    // The upper 16 bits of the flags hold the signature algorithm's NID, the low bits the option
    // flags.
    EXPECT_EQ(crypto_flags >> 16, static_cast<u_int32>(NID_md5WithRSAEncryption));
    EXPECT_STREQ(sys_hostname, "alpha@grp");
    EXPECT_STREQ(sys_groupname, "grp");
    ASSERT_NE(cert_host, nullptr);
    EXPECT_NE(cert_host->flags & CERT_TRUSTED, 0u);
    // The stamp is kept in network byte order, so it is converted before the comparison.
    EXPECT_EQ(ntohl(hostval.fstamp), 3900000000u);
    // There is no ntpkey_sign_alpha file here, so the host key itself signs and both pointers are
    // the same.
    EXPECT_EQ(sign_pkey, host_pkey);
    EXPECT_EQ(sign_siglen, 64u);
    EXPECT_NE(sys_private, 0u);  // strong random, never the fixed 0
    // The public key goes out as PKCS#1 RSAPublicKey.
    const u_char *p = pubkey.ptr;
    // d2i_PublicKey advances the pointer it is given, so it works on the copy p and leaves
    // pubkey.ptr alone.
    pkey_ptr back(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(ntohl(pubkey.vallen))));
    EXPECT_TRUE(back);
    // A repeated call only logs and returns, so a test that wants another full set-up in the same
    // process must reset the state first.
    crypto_setup();
    EXPECT_TRUE(log.has("crypto_setup: spurious crypto command"));
}

// EXPECT_EXIT runs each set-up in a child process, so the parent's state never counts as set up.
// Files and configuration items do carry over from one case to the next, which makes their order
// matter. Status 255 is the low byte of an exit with -1.
TEST_F(Setup, FailuresEndTheDaemon)
{
    pkey_ptr key = rsa();
    pkey_ptr other = rsa();
    pkey_ptr params(keyfile_dsa_params(512, nullptr, nullptr));
    pkey_ptr dsa(keyfile_dsa_key(params.get()));
    x509_ptr good =
        make_cert(key.get(), key.get(), {"alpha"}, "alpha", "20240101000000Z", "20990101000000Z");
    x509_ptr foreign =
        make_cert(key.get(), other.get(), {"alpha"}, "beta", "20240101000000Z", "20990101000000Z");
    // The expected texts are matched against the child's stderr, so the log is sent there before
    // set-up starts.
    const auto run = [] {
        syslogit = 0;
        syslog_file = stderr;
        crypto_setup();
    };
    crypto_config(CRYPTO_CONF_PRIV, "alpha");
    crypto_config(CRYPTO_CONF_PW, "pw");
    // This case has to come first, while the directory still holds no host key file.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255),
                "host key file .*ntpkey_host_alpha not found");

    host_files(dsa.get(), good.get());
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255), "host key is not RSA key type");

    host_files(key.get(), foreign.get());
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255),
                "certificate ntpkey_cert_alpha is not self-signed");

    host_files(key.get(), good.get());
    // Replaces the pw item just set by host_files, so the files are intact and only the password
    // is wrong.
    crypto_config(CRYPTO_CONF_PW, "wrong");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255), "crypto_key: ");

    dir.write("ntpkey_cert_alpha",
              "# ntpkey_cert_alpha.3900000000\n" + pem_key(key.get(), nullptr));
    // The correct password is restored so that the host key loads and set-up gets as far as the
    // bad certificate file.
    crypto_config(CRYPTO_CONF_PW, "pw");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255),
                "certificate file ntpkey_cert_alpha not found or corrupt");
}

// certsmith -s NAME without -p encrypts every key with the system's host
// name; a daemon given "crypto host NAME" and no pw opens them with it.
TEST_F(Setup, KeysOfAnotherHostOpenWithTheSystemHostName)
{
    const std::string system_name = keyfile_host_name();
    // The configured name must differ from the system's, or the two candidate passwords would be
    // the same and the test would prove nothing.
    const std::string name = system_name == "alpha" ? "beta" : "alpha";
    pkey_ptr key = rsa();
    pkey_ptr sign = rsa();
    pkey_ptr params(keyfile_dsa_params(512, nullptr, nullptr));
    pkey_ptr iff(keyfile_dsa_key(params.get()));
    // The certificate holds and is signed by the separate sign key, not the host key.
    x509_ptr cert = make_cert(sign.get(), sign.get(), {name.c_str()}, name.c_str(),
                              "20240101000000Z", "20990101000000Z");
    // Writes the full set under name. The password applies to the three keys; the certificate is
    // stored plain.
    const auto files = [&](const char *pw) {
        dir.write("ntpkey_host_" + name,
                  "# ntpkey_RSAhost_x.3900000000\n" + pem_key(key.get(), pw));
        dir.write("ntpkey_sign_" + name,
                  "# ntpkey_RSAsign_x.3900000000\n" + pem_key(sign.get(), pw));
        dir.write("ntpkey_iffkey_" + name,
                  "# ntpkey_IFFkey_x.3900000000\n" + pem_key(iff.get(), pw));
        dir.write("ntpkey_cert_" + name,
                  "# ntpkey_RSA-MD5cert_x.3900000000\n" + pem_cert(cert.get()));
    };
    const auto run = [] {
        syslogit = 0;
        syslog_file = stderr;
        crypto_setup();
    };

    files(system_name.c_str());
    crypto_config(CRYPTO_CONF_PRIV, name.c_str());
    crypto_setup();
    EXPECT_NE(crypto_flags & AK_ENABLED, 0u);
    EXPECT_NE(crypto_flags & AK_IFF, 0u);
    ASSERT_NE(sign_pkey, nullptr);
    // With a sign key file present, signing uses its own key, unlike the set-up where only a host
    // key exists.
    EXPECT_NE(sign_pkey, host_pkey);
    EXPECT_STREQ(sys_hostname, name.c_str());
    // Only set-up has the second password: later reads keep their own.
    dir.write("later", "# ntpkey_iffkey_x.3900000000\n" + pem_key(iff.get(), system_name.c_str()));
    // The file is encrypted with the system name but read with the configured one, so null shows
    // that crypto_key does not try the system name by itself.
    EXPECT_EQ(crypto_key("later", name.c_str(), nullptr), nullptr);

    // A pw item is the one password.
    crypto_reset_for_test();
    // The set-up above succeeded in this process, so without the reset the child would inherit a
    // finished state and only log a spurious command.
    keysdir = dir.path.data();
    crypto_config(CRYPTO_CONF_PRIV, name.c_str());
    crypto_config(CRYPTO_CONF_PW, name.c_str());
    // The keys are still encrypted with the system name. The explicit pw is wrong for them, and
    // the system name is not tried as a fallback.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255), "crypto_key: ");

    // Neither name opens it: the daemon ends as before.
    crypto_reset_for_test();
    keysdir = dir.path.data();
    // Rewrites the keys under a password that is neither the configured name nor the system's,
    // with no pw item set.
    files("something else");
    crypto_config(CRYPTO_CONF_PRIV, name.c_str());
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255), "crypto_key: ");
}

TEST(CertTime, UtcAndGeneralizedTimes)
{
    // Two-digit years split at 50: 49 is read as 2049 and 50 as 1950, which is 7305 days or
    // 631152000 seconds before 1970. The 2036 entry is exactly 2^32, the first second that no
    // longer fits 32 bits. The 1899 entry lies before the NTP epoch and is refused.
    struct {
        const char *text;
        int type;
        uint64_t want;  // NTP seconds, 0 refused
    } const cases[] = {
        {"700101000000Z", V_ASN1_UTCTIME, NTP_1970},
        {"491231235959Z", V_ASN1_UTCTIME, NTP_1970 + 2524607999ULL},
        {"500101000000Z", V_ASN1_UTCTIME, NTP_1970 - 631152000ULL},
        {"20360207062816Z", V_ASN1_GENERALIZEDTIME, 1ULL << 32},
        {"20380119031408Z", V_ASN1_GENERALIZEDTIME, NTP_1970 + 2147483648ULL},
        {"21060101000000Z", V_ASN1_GENERALIZEDTIME, NTP_1970 + 4291747200ULL},
        {"701301000000Z", V_ASN1_UTCTIME, 0},  // month 13
        {"700132000000Z", V_ASN1_UTCTIME, 0},  // day 32
        {"700101240000Z", V_ASN1_UTCTIME, 0},  // hour 24
        {"700101006000Z", V_ASN1_UTCTIME, 0},  // minute 60
        {"7001010000Z", V_ASN1_UTCTIME, 0},    // no seconds
        {"700101000000+0100", V_ASN1_UTCTIME, 0},
        {"18991231235959Z", V_ASN1_GENERALIZEDTIME, 0},
    };
    for (const auto &c : cases) {
        // Building the string by type stores the text unchecked, so malformed dates such as month
        // 13 reach asn2ntp instead of being rejected by OpenSSL.
        ASN1_TIME *t = ASN1_STRING_type_new(c.type);
        ASN1_STRING_set(t, c.text, -1);
        EXPECT_EQ(asn2ntp(t), c.want) << c.text;
        ASN1_STRING_free(t);
    }
}

TEST(CertParse, NamesTimesAndLoops)
{
    log_capture log;
    crypto_reset_for_test();
    pkey_ptr key = rsa();
    pkey_ptr other = rsa();
    // 2024 begins at NTP second 3913056000. A stamp of 3900000000 is therefore earlier and passes,
    // while 3950000000 is later and makes the certificate older than its file. The first case's
    // stamp, 2^32 + 1000, is cut to 1000 and must still be taken as a time after the 2036 wrap.
    struct {
        const char *what;
        x509_ptr cert;
        tstamp_t fstamp;
        const char *log;  // none: accepted
    } cases[] = {
        {"past 2036",
         make_cert(key.get(), key.get(), {"alpha"}, "alpha", "20370101000000Z", "20400101000000Z"),
         static_cast<tstamp_t>(4294967296ULL + 1000), nullptr},
        {"two common names",
         make_cert(key.get(), key.get(), {"alpha", "beta"}, "alpha", "20240101000000Z",
                   "20990101000000Z"),
         3900000000u, "cert_parse: invalid subject"},
        {"slash in the name",
         make_cert(key.get(), key.get(), {"al/CN=pha"}, "al/CN=pha", "20240101000000Z",
                   "20990101000000Z"),
         3900000000u, "cert_parse: invalid subject"},
        {"before its file stamp",
         make_cert(key.get(), key.get(), {"alpha"}, "alpha", "20240101000000Z", "20990101000000Z"),
         3950000000u, "cert_parse: invalid times alpha first"},
        {"ends before it starts",
         make_cert(key.get(), key.get(), {"alpha"}, "alpha", "20300101000000Z", "20290101000000Z"),
         3900000000u, "cert_parse: invalid times"},
        {"self-signed by another key",
         make_cert(key.get(), other.get(), {"alpha"}, "alpha", "20240101000000Z",
                   "20990101000000Z"),
         3900000000u, "cert_parse: signature not verified alpha"},
        {"private",
         make_cert(key.get(), key.get(), {"alpha"}, "alpha", "20240101000000Z", "20990101000000Z",
                   "private"),
         3900000000u, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // cert_parse takes DER from memory, so no key directory is needed here.
        const auto d = der(c.cert.get());
        cert_info *ci = cert_parse(d.data(), static_cast<long>(d.size()), c.fstamp);
        if (c.log == nullptr) {
            ASSERT_NE(ci, nullptr);
            EXPECT_STREQ(ci->subject, "alpha");
            EXPECT_EQ(ci->nid, NID_md5WithRSAEncryption);
            // The short field is the low 32 bits of the 64-bit time.
            EXPECT_EQ(ci->first, static_cast<tstamp_t>(ci->first64));
            // An accepted certificate belongs to the caller; a refused one returns null and leaves
            // nothing to free.
            cert_free(ci);
        } else {
            EXPECT_EQ(ci, nullptr);
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
    }
    // Validity past 2036 compares in 64 bits.
    const auto d = der(cases[0].cert.get());
    // The indexes 0 and 6 used from here on depend on the order of the table, so a new case
    // belongs at its end.
    cert_info *ci = cert_parse(d.data(), static_cast<long>(d.size()), cases[0].fstamp);
    ASSERT_NE(ci, nullptr);
    EXPECT_GT(ci->first64, 1ULL << 32);
    EXPECT_GT(ci->last64, ci->first64);
    // 2040 starts at 4417977600, which wraps to 123010304. Set against the 64-bit start of
    // 4323369600 for 2037, the wrapped end would seem to come before the beginning.
    EXPECT_LT(ci->last, ci->first64);  // the 32-bit value wraps
    cert_free(ci);
    const auto p = der(cases[6].cert.get());
    ci = cert_parse(p.data(), static_cast<long>(p.size()), 3900000000u);
    ASSERT_NE(ci, nullptr);
    EXPECT_NE(ci->flags & CERT_PRIVATE, 0u);
    cert_free(ci);

    // Issued by this host's own name to another: a trail loop.
    char own[] = "alpha";
    // cert_parse takes this host's own name from hostval, which is set by hand because
    // crypto_setup is not run here.
    hostval.ptr = reinterpret_cast<u_char *>(own);
    x509_ptr loop =
        make_cert(other.get(), key.get(), {"beta"}, "alpha", "20240101000000Z", "20990101000000Z");
    const auto l = der(loop.get());
    EXPECT_EQ(cert_parse(l.data(), static_cast<long>(l.size()), 3900000000u), nullptr);
    EXPECT_TRUE(log.has("cert_parse: certificate trail loop beta"));
    // The pointer refers to a local array, so the global must be cleared before the test returns.
    hostval.ptr = nullptr;
}
