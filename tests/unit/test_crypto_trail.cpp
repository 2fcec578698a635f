// Certificates on an association's trail, certificates signed for other
// hosts and the choice of the identity scheme, with certificates that the
// openssl program makes: a trusted root "gamma" that signs "beta"
// (`openssl x509 -req`), and this host "alpha" from certsmith (RSA-SHA256,
// so that `openssl verify` accepts what it signs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto_stats_capture.h"
#include "log_capture.h"
#include "ntp.h"
#include "ntp_crypto.h"
#include "ntp_keyfile.h"
#include "ntp_malloc.h"
#include "ntp_proto.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_util.h"

namespace {

std::string dir;

std::string gq_hex()
{
    std::string hex = "C3";
    for (int i = 1; i < 256; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", (i * 37) & 0xff);
        hex += b;
    }
    return hex;
}

int sh(const std::string &cmd)
{
    return std::system(("cd " + dir + " && (" + cmd + ") >/dev/null 2>&1").c_str());
}

// Every certificate the tests use, made once.
void make_files()
{
    if (!dir.empty())
        return;
    char tmpl[] = "/tmp/crypto_trail.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::atexit([] { std::system(("rm -rf " + dir).c_str()); });
    ASSERT_EQ(sh(TEMPUS_BINARY_DIR "/util/certsmith -T -m 1024 -c RSA-SHA256 -s alpha -p secret "
                                   "-I -e >export.txt"),
              0);
    const char *root =
        "-addext basicConstraints=critical,CA:TRUE -addext extendedKeyUsage=trustRoot";
    ASSERT_EQ(sh(std::string("openssl req -x509 -newkey rsa:1024 -nodes -keyout gamma.key -out "
                             "gamma.pem -subj /CN=gamma -days 30 ") +
                 root),
              0);
    ASSERT_EQ(sh("openssl req -new -newkey rsa:1024 -nodes -keyout beta.key -out beta.csr "
                 "-subj /CN=beta"),
              0);
    ASSERT_EQ(sh("openssl x509 -req -in beta.csr -CA gamma.pem -CAkey gamma.key -set_serial 2 "
                 "-days 30 -out beta.pem"),
              0);
    // Another key under gamma's name: beta does not verify under it.
    ASSERT_EQ(sh(std::string("openssl req -x509 -newkey rsa:1024 -nodes -keyout other.key -out "
                             "impostor.pem -subj /CN=gamma -days 30 ") +
                 root),
              0);
    ASSERT_EQ(sh("openssl x509 -req -in beta.csr -CA gamma.pem -CAkey gamma.key -set_serial 3 "
                 "-days -1 -out expired.pem"),
              0);
    // Issued in this host's name: a trail loop when offered back.
    ASSERT_EQ(sh("openssl req -new -key beta.key -out loop.csr -subj /CN=beta && "
                 "openssl req -x509 -newkey rsa:1024 -nodes -keyout a2.key -out a2.pem "
                 "-subj /CN=alpha -days 30 && "
                 "openssl x509 -req -in loop.csr -CA a2.pem -CAkey a2.key -set_serial 4 -days 30 "
                 "-out loop.pem"),
              0);
    // A self-signed certificate that claims to be this host.
    ASSERT_EQ(sh("cp a2.pem fake_alpha.pem"), 0);
    // A requester asking to be a CA and a trusted root.
    ASSERT_EQ(sh(std::string("openssl req -x509 -key beta.key -out beta_root.pem -subj /CN=beta "
                             "-days 30 ") +
                 root),
              0);
    // A GQ public key of 2048 bits in the subject key identifier: its DER
    // length takes more than one octet.
    ASSERT_EQ(sh(std::string("openssl req -x509 -key gamma.key -out gq.pem -subj /CN=gamma "
                             "-days 30 -addext subjectKeyIdentifier=") +
                 gq_hex() + " " + root),
              0);
    // Untrusted self-signed certificates of 65 other hosts, one key.
    ASSERT_EQ(sh("for i in $(seq 1 65); do openssl req -x509 -key beta.key -out h$i.pem "
                 "-subj /CN=h$i -days 30 || exit 1; done"),
              0);
}

std::vector<u_char> der_of(const std::string &name)
{
    FILE *f = std::fopen((dir + "/" + name).c_str(), "r");
    EXPECT_NE(f, nullptr) << name;
    if (f == nullptr)
        return {};
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EXPECT_NE(x, nullptr) << name;
    u_char *der = nullptr;
    const int n = i2d_X509(x, &der);
    std::vector<u_char> out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

void put32(std::vector<u_char> &b, size_t off, u_int32 v)
{
    if (b.size() < off + 4)
        b.resize(off + 4);
    const u_int32 n = htonl(v);
    std::memcpy(b.data() + off, &n, 4);
}

// A field with a certificate value, unsigned.
std::vector<u_char> cert_field(u_int32 opcode, const std::vector<u_char> &der, u_int32 fstamp)
{
    std::vector<u_char> b;
    put32(b, 4, 7);
    put32(b, 8, fstamp + 10);
    put32(b, 12, fstamp);
    put32(b, 16, static_cast<u_int32>(der.size()));
    b.resize(20 + ((der.size() + 3) & ~size_t{3}));
    std::copy(der.begin(), der.end(), b.begin() + 20);
    put32(b, b.size(), 0);
    put32(b, 0, opcode | static_cast<u_int32>(b.size()));
    return b;
}

struct exten *ext(std::vector<u_char> &b) { return reinterpret_cast<struct exten *>(b.data()); }

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(("cd " + dir + " && " + cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

int count_received()
{
    int n = 0;
    for (cert_info *cp = cinfo; cp != nullptr; cp = cp->link)
        n += cp->received;
    return n;
}

struct Trail : ::testing::Test {
    log_capture log;
    struct peer peer {};
    // A file stamp older than every certificate made here.
    const u_int32 fs = static_cast<u_int32>(crypto_now64() - 86400);

    void SetUp() override
    {
        make_files();
        crypto_reset_for_test();
        keysdir = dir.data();
        crypto_config(CRYPTO_CONF_PRIV, "alpha");
        crypto_config(CRYPTO_CONF_PW, "secret");
        crypto_setup();
        sys_leap = LEAP_NOWARNING;
        stats_lines.clear();
        peer.associd = 7;
        peer.srcadr.sa4.sin_family = AF_INET;
        peer.subject = estrdup("beta");
        peer.issuer = estrdup("beta");
    }
    void TearDown() override
    {
        cert_release(peer.xinfo);
        BN_free(peer.grpkey);
        std::free(peer.subject);
        std::free(peer.issuer);
        crypto_reset_for_test();
    }
    cert_info *install(const std::string &file, u_int32 fstamp)
    {
        auto f = cert_field(CRYPTO_CERT | CRYPTO_RESP, der_of(file), fstamp);
        return cert_install(ext(f), &peer);
    }
};

}  // namespace

TEST_F(Trail, SignedByATrustedRootCompletes)
{
    cert_info *beta = install("beta.pem", fs);
    ASSERT_NE(beta, nullptr) << log.text();
    EXPECT_TRUE(beta->flags & CERT_INSTALLED);
    EXPECT_EQ(cinfo, beta) << "the newest goes first";
    EXPECT_EQ(cert_hike(&peer, beta), XEVNT_OK);
    EXPECT_STREQ(peer.issuer, "gamma") << "the next name to ask for";
    EXPECT_FALSE(peer.crypto & AK_CERT);

    cert_info *gamma = install("gamma.pem", fs);
    ASSERT_NE(gamma, nullptr);
    EXPECT_TRUE(gamma->flags & CERT_TRUSTED);
    EXPECT_EQ(cert_hike(&peer, gamma), XEVNT_OK);
    EXPECT_TRUE(peer.crypto & AK_CERT);
    EXPECT_TRUE(peer.crypto & AK_VERIFIED) << "no identity group: the trail alone";
    EXPECT_TRUE(beta->flags & CERT_SIGNED);
    EXPECT_EQ(peer.xinfo, gamma);

    // With a group name and a scheme offered, identity is still owed.
    struct peer other {};
    other.ident = estrdup("alpha");
    other.crypto = AK_IFF;
    EXPECT_EQ(cert_hike(&other, gamma), XEVNT_OK);
    EXPECT_EQ(other.crypto & (AK_CERT | AK_VERIFIED), AK_CERT);
    cert_release(other.xinfo);
    BN_free(other.grpkey);
    std::free(other.ident);
    std::free(other.issuer);
}

TEST_F(Trail, TrustedRootGivesTheGroupKeyOfALongModulus)
{
    cert_info *gq = install("gq.pem", fs);
    ASSERT_NE(gq, nullptr);
    ASSERT_EQ(cert_hike(&peer, gq), XEVNT_OK);
    ASSERT_NE(peer.grpkey, nullptr);
    char *hex = BN_bn2hex(peer.grpkey);
    EXPECT_EQ(std::string(hex), gq_hex());
    OPENSSL_free(hex);
}

TEST_F(Trail, BrokenTrailsAreMarkedBad)
{
    struct {
        const char *why;
        const char *root;
        int want;
        bool later;
    } cases[] = {
        {"signed by another key", "impostor.pem", XEVNT_VFY, false},
        {"issued before its root's validity", "gamma_later.pem", XEVNT_PER, true},
    };
    // The same root made again a second later: beta's start precedes it.
    ASSERT_EQ(sh("sleep 1.1 && openssl req -x509 -new -key gamma.key -out gamma_later.pem "
                 "-subj /CN=gamma -days 30 -addext extendedKeyUsage=trustRoot"),
              0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        cert_release(peer.xinfo);
        peer.xinfo = nullptr;
        crypto_reset_for_test();
        keysdir = dir.data();
        crypto_config(CRYPTO_CONF_PRIV, "alpha");
        crypto_config(CRYPTO_CONF_PW, "secret");
        crypto_setup();
        peer.crypto = 0;
        cert_info *beta = install("beta.pem", fs);
        ASSERT_NE(beta, nullptr);
        ASSERT_EQ(cert_hike(&peer, beta), XEVNT_OK);
        cert_info *root = install(c.root, fs);
        ASSERT_NE(root, nullptr) << log.text();
        EXPECT_EQ(cert_hike(&peer, root), c.want);
        EXPECT_TRUE(beta->flags & CERT_BAD);
        EXPECT_FALSE(beta->flags & CERT_SIGNED);
    }
}

TEST_F(Trail, RefusedCertificates)
{
    struct {
        const char *file;
        u_int32 fstamp;
        const char *logged;
    } cases[] = {
        {"loop.pem", fs, "cert_parse: certificate trail loop beta"},
        {"expired.pem", fs, "cert_parse: invalid times beta"},
        {"beta.pem", static_cast<u_int32>(crypto_now64() + 3600), "cert_parse: invalid times beta"},
        {"fake_alpha.pem", fs, "cert_install: certificate of this host alpha refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(install(c.file, c.fstamp), nullptr);
        EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
    // This host's own certificate stands, first and alone.
    EXPECT_EQ(cinfo, cert_host);
    EXPECT_EQ(cert_host->link, nullptr);
    EXPECT_STREQ(cert_host->subject, "alpha");
}

TEST_F(Trail, ReplacementByFileStampKeepsWhatATrailHolds)
{
    cert_info *first = install("beta.pem", fs);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(cert_hike(&peer, first), XEVNT_OK);
    EXPECT_EQ(first->refs, 1u);

    // An older or equal stamp leaves the one held.
    EXPECT_EQ(install("beta.pem", fs - 100), first);
    EXPECT_EQ(install("beta.pem", fs), first);
    EXPECT_EQ(count_received(), 1);

    // A newer one replaces it in the list; the trail's copy lives on.
    cert_info *second = install("beta.pem", fs + 100);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(count_received(), 1);
    EXPECT_FALSE(first->flags & CERT_INSTALLED);
    EXPECT_STREQ(peer.xinfo->subject, "beta") << "still readable";

    // The next step of the trail lets go of it (freed: the sanitizer
    // builds see a use after this).
    cert_info *gamma = install("gamma.pem", fs);
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(cert_hike(&peer, gamma), XEVNT_OK);
    EXPECT_EQ(peer.xinfo, gamma);
    EXPECT_EQ(gamma->refs, 1u);

    // Offered again, the certificate a trail holds is not checked twice.
    EXPECT_EQ(cert_hike(&peer, gamma), XEVNT_OK);
    EXPECT_EQ(gamma->refs, 1u);
}

TEST_F(Trail, AtMostSixtyFourReceivedCertificates)
{
    for (int i = 1; i <= CERT_MAX_RECEIVED; i++)
        ASSERT_NE(install("h" + std::to_string(i) + ".pem", fs), nullptr) << i;
    EXPECT_EQ(install("h65.pem", fs), nullptr);
    EXPECT_TRUE(log.has("cert_install: 64 certificates held, h65 refused")) << log.text();
    // One already held is still found and replaced.
    EXPECT_NE(install("h1.pem", fs + 1), nullptr);
    EXPECT_EQ(count_received(), CERT_MAX_RECEIVED);
}

TEST_F(Trail, SignedCertificateVerifiesAndIsNoRoot)
{
    auto req = cert_field(CRYPTO_SIGN, der_of("beta_root.pem"), fs);
    struct value v {};
    ASSERT_EQ(cert_sign(ext(req), &v), XEVNT_OK) << log.text();
    const u_int32 ts = ntohl(v.tstamp);
    EXPECT_NE(ts, 0u);
    EXPECT_EQ(ntohl(v.fstamp), fs);
    EXPECT_EQ(ntohl(v.siglen), sign_siglen) << "the value is signed";

    const u_char *p = v.ptr;
    x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(ntohl(v.vallen))));
    ASSERT_TRUE(x);
    FILE *f = std::fopen((dir + "/signed.pem").c_str(), "w");
    PEM_write_X509(f, x.get());
    std::fclose(f);
    EXPECT_EQ(run("openssl verify -CAfile ntpkey_cert_alpha signed.pem"), "signed.pem: OK\n");
    const std::string text = run("openssl x509 -in signed.pem -noout -text");
    EXPECT_NE(text.find("Issuer: CN = alpha"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = beta"), std::string::npos) << text;
    std::ostringstream serial;
    serial << "Serial Number: " << ts << " (0x";
    EXPECT_NE(text.find(serial.str()), std::string::npos) << text;
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
    EXPECT_EQ(text.find("Trust Root"), std::string::npos) << text;
    EXPECT_EQ(asn2ntp(X509_get0_notAfter(x.get())) - asn2ntp(X509_get0_notBefore(x.get())),
              31536000u);
    EXPECT_EQ(crypto_unfold(ts, crypto_now64()), asn2ntp(X509_get0_notBefore(x.get())));
    value_free(&v);

    // Offered back to the signer, it closes a loop.
    const auto back = der_of("signed.pem");
    EXPECT_EQ(cert_parse(back.data(), static_cast<long>(back.size()), fs), nullptr);
    EXPECT_TRUE(log.has("cert_parse: certificate trail loop beta")) << log.text();
}

TEST_F(Trail, SignRefusals)
{
    auto good = cert_field(CRYPTO_SIGN, der_of("beta.pem"), fs);
    std::vector<u_char> junk(100, 0x30);
    auto bad = cert_field(CRYPTO_SIGN, junk, fs);
    struct value v {};
    EXPECT_EQ(cert_sign(ext(bad), &v), XEVNT_CRT);
    EXPECT_TRUE(log.has("cert_sign: ")) << log.text();
    const uint64_t last = cert_host->last64;
    // The host certificate expired a second ago (made in this very second,
    // its first second alone would still be valid).
    cert_host->last64 = crypto_now64() - 1;
    EXPECT_EQ(cert_sign(ext(good), &v), XEVNT_PER);
    cert_host->last64 = last;
    sys_leap = LEAP_NOTINSYNC;
    EXPECT_EQ(cert_sign(ext(good), &v), XEVNT_TSP);
    EXPECT_EQ(v.ptr, nullptr);
}

TEST_F(Trail, IdentityScheme)
{
    // The parameters certsmith exported, installed for group "grp".
    ASSERT_EQ(sh("awk '/^# ntpkey_iffpar_/{p=1} /^# ntpkey_iffkey_/{p=0} p' export.txt "
                 ">ntpkey_iffpar_grp"),
              0);
    struct {
        u_int32 bits;
        const char *ident;
        u_int want;
    } cases[] = {
        {AK_IFF | AK_GQ, "grp", CRYPTO_IFF},
        {AK_GQ, "grp", CRYPTO_NULL},  // no GQ parameters for the group
        {0, "grp", CRYPTO_NULL},      // the server offers no scheme
        {AK_IFF, nullptr, CRYPTO_NULL},
    };
    for (const auto &c : cases) {
        struct peer p {};
        p.crypto = c.bits;
        p.ident = c.ident != nullptr ? estrdup(c.ident) : nullptr;
        EXPECT_EQ(crypto_ident(&p), c.want) << c.bits;
        EXPECT_EQ(p.ident_pkey != nullptr, c.want != CRYPTO_NULL);
        std::free(p.ident);
    }
    EXPECT_TRUE(log.has("crypto_ident: no identity parameters found for group grp")) << log.text();
}
