// The key-file module that certsmith and Autokey share: file stamps,
// bounded reads, PEM private keys and their passwords, scheme and cipher
// names, key members and keys of every size the programs allow.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "ntp_keyfile.h"

namespace {

// Exercises the key-file functions on memory BIOs, on files in a temporary directory and on
// freshly generated keys, and compares return codes, errno and the numbers inside the keys. The
// key tests mostly run in a circle: a key is generated or put together from its members, written
// to a memory BIO, read back from the same BIO and compared. One RSA key is shared by the
// KeyfileKeys tests and has to stay unchanged, while the other tests make their own. Several tests
// that provoke failures clear the OpenSSL error queue afterwards, because later checks expect
// keyfile_error_text to find it empty.
std::string mem_text(BIO *bio)
{
    char *data = nullptr;
    // The call only points into the BIO's own buffer and consumes nothing, so the BIO can still be
    // read from its start afterwards. The data has no terminating NUL, hence the copy by length.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// The stamp is compared only in rows that expect KEYFILE_STAMP_OK; the zeros in the other rows are
// fillers, not expected output.
struct StampCase {
    const char *text;
    keyfile_stamp_rc rc;
    tstamp_t stamp;
};

TEST(KeyfileStamp, FirstLineVariants)
{
    // Before the newline this line has KEYFILE_MAX_LINE + 5 characters: two in front, the x's,
    // then ".12". It ends in a well-formed stamp, so its length alone can be the reason for
    // refusal. The string must outlive the table, which keeps only its c_str().
    const std::string too_long = "# " + std::string(KEYFILE_MAX_LINE, 'x') + ".12\n";
    const StampCase cases[] = {
        {"# ntpkey_RSAhost_alpha.3800000000\n# date\n", KEYFILE_STAMP_OK, 3800000000u},
        {"# ntpkey_RSAhost_a.b.c.17\n", KEYFILE_STAMP_OK, 17},     // the last dot counts
        {"# ntpkey_x.4294967295", KEYFILE_STAMP_OK, 4294967295u},  // no newline at all
        {"# ntpkey_x.42 \t\r\n", KEYFILE_STAMP_OK, 42},            // blanks and CR after
        {"# ntpkey_x.1\n# ntpkey_y.2\n", KEYFILE_STAMP_OK, 1},     // only the first line
        {"", KEYFILE_EMPTY, 0},
        {"\n# ntpkey_x.5\n", KEYFILE_NO_STAMP, 0},  // an empty first line
        {"# no stamp here\n# x.5\n", KEYFILE_NO_STAMP, 0},
        {"# ntpkey_x.\n", KEYFILE_BAD_STAMP, 0},
        {"# ntpkey_x.12a\n", KEYFILE_BAD_STAMP, 0},
        {"# ntpkey_x.-12\n", KEYFILE_BAD_STAMP, 0},
        {"# ntpkey_x. 12\n", KEYFILE_BAD_STAMP, 0},
        {"# ntpkey_x.4294967296\n", KEYFILE_BAD_STAMP, 0},  // past 32 bits
        {too_long.c_str(), KEYFILE_BAD_STAMP, 0},
    };
    for (const auto &c : cases) {
        tstamp_t stamp = 0;
        EXPECT_EQ(keyfile_stamp(c.text, &stamp), c.rc) << c.text;
        if (c.rc == KEYFILE_STAMP_OK) {
            EXPECT_EQ(stamp, c.stamp) << c.text;
        }
    }
    std::string line;
    // The stamp pointer may be null when only the line is wanted. The line comes back without its
    // CR and LF and without anything that follows them.
    keyfile_stamp("# ntpkey_x.9\r\nrest", nullptr, &line);
    EXPECT_EQ(line, "# ntpkey_x.9");
}

// Each test gets a new directory of its own, so names such as "f" and "fifo" cannot clash with
// another run.
class KeyfileLoad : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tempus-keyfile-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(KeyfileLoad, RegularFilesUpToTheLimitOnly)
{
    const std::string path = dir_ + "/f";
    std::ofstream(path) << std::string(100, 'a');
    std::string out;
    // The limit is inclusive: 100 bytes pass with a limit of 100, and the same file is refused
    // with 99.
    EXPECT_TRUE(keyfile_load(path.c_str(), &out, 100));
    EXPECT_EQ(out.size(), 100u);
    EXPECT_FALSE(keyfile_load(path.c_str(), &out, 99));
    EXPECT_EQ(errno, EFBIG);
    // The string still held 100 bytes from the load before, so a refused load must empty it; a
    // caller never mistakes old or partial text for the file.
    EXPECT_TRUE(out.empty());

    // Devices and FIFOs give an error at once, never a hang.
    EXPECT_FALSE(keyfile_load("/dev/zero", &out));
    EXPECT_EQ(errno, EINVAL);
    const std::string fifo = dir_ + "/fifo";
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(keyfile_load(fifo.c_str(), &out));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(keyfile_load((dir_ + "/absent").c_str(), &out));
    EXPECT_EQ(errno, ENOENT);
}

TEST(KeyfilePassword, CallbackNeverInventsOne)
{
    char buf[8];
    // Null user data means no password, reported as length 0. OpenSSL's default callback would
    // prompt on the terminal in this case.
    EXPECT_EQ(keyfile_passwd_cb(buf, sizeof buf, 0, nullptr), 0);
    char pw[] = "secret";
    // The return value is the password's length without a NUL, which is why the next line builds
    // its string from exactly six characters.
    EXPECT_EQ(keyfile_passwd_cb(buf, sizeof buf, 0, pw), 6);
    EXPECT_EQ(std::string(buf, 6), "secret");
    // Cut to the buffer it would be another password: refused.
    char longpw[] = "a-password-longer-than-eight";
    // 28 characters do not fit into 8 bytes. The third argument is OpenSSL's flag for writing, so
    // this is the encrypting side, where a silently shortened password would lock the owner out of
    // the file.
    EXPECT_EQ(keyfile_passwd_cb(buf, sizeof buf, 1, longpw), 0);
}

// The key is made once for the whole suite to save generating it in each test. The class owns it
// through a raw pointer, so tests may use it but must not free it.
class KeyfileKeys : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rsa_ = keyfile_rsa_generate(512, 3, nullptr, nullptr);
        ASSERT_NE(rsa_, nullptr);
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(rsa_);
        rsa_ = nullptr;
    }
    static EVP_PKEY *rsa_;
};
EVP_PKEY *KeyfileKeys::rsa_ = nullptr;

// Writes the same key four times into one BIO: PKCS#8 encrypted and plain, then the traditional
// form encrypted and plain. A reader that took too much or too little input for one block would
// miss or spoil the next.
TEST_F(KeyfileKeys, PemFormsReadOneAfterTheOther)
{
    cipher_ptr des3(keyfile_cipher("des-ede3-cbc"));
    ASSERT_TRUE(des3);
    bio_ptr bio(BIO_new(BIO_s_mem()));
    BIO_puts(bio.get(), "# ntpkey_RSAhost_alpha.3800000000\n# Thu Jan  1 00:00:00 2026\n\n");
    ASSERT_TRUE(keyfile_write_pkey(bio.get(), rsa_, des3.get(), "pw"));
    BIO_puts(bio.get(), "text between the blocks\n");
    ASSERT_TRUE(keyfile_write_pkey(bio.get(), rsa_, nullptr, nullptr));
    // The password is handed over directly with its length, 2, so no callback is needed.
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(
                  bio.get(), rsa_, des3.get(),
                  reinterpret_cast<unsigned char *>(const_cast<char *>("pw")), 2, nullptr, nullptr),
              1);
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), rsa_, nullptr, nullptr, 0, nullptr,
                                                   nullptr),
              1);
    // The text has to be copied before the loop below, because reading uses up the BIO.
    const std::string text = mem_text(bio.get());
    EXPECT_NE(text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

    int read = 0;
    for (;;) {
        // The password is offered for the plain blocks too, where it must do no harm. Each call
        // reads up to the end of one block and skips the text in front of it; with no block left
        // it returns null, which ends the loop.
        pkey_ptr key(keyfile_read_pkey(bio.get(), "pw"));
        if (!key)
            break;
        EXPECT_EQ(EVP_PKEY_eq(key.get(), rsa_), 1);
        read++;
    }
    EXPECT_EQ(read, 4);
    // The read that ended the loop failed for lack of a block and may have left its error in the
    // queue.
    ERR_clear_error();
}

TEST_F(KeyfileKeys, WrongOrMissingPasswordOpensNothing)
{
    cipher_ptr aes(keyfile_cipher("aes-256-cbc"));
    ASSERT_TRUE(aes);
    // The cast gives all three list elements one type; a bare nullptr would keep the list's type
    // from being deduced.
    for (const char *given : {"wrong", "", static_cast<const char *>(nullptr)}) {
        // Each round needs a new BIO, since even a failed read consumes the block.
        bio_ptr bio(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(keyfile_write_pkey(bio.get(), rsa_, aes.get(), "right"));
        EXPECT_EQ(keyfile_read_pkey(bio.get(), given), nullptr) << (given ? given : "(none)");
        // A refused password must leave a reason in the error queue, so that the program can tell
        // the user more than the fallback text.
        EXPECT_NE(keyfile_error_text(), "unknown error");
    }
    // Encrypting needs a password: none is never an empty one.
    bio_ptr bio(BIO_new(BIO_s_mem()));
    EXPECT_FALSE(keyfile_write_pkey(bio.get(), rsa_, aes.get(), nullptr));
    ERR_clear_error();
    // "unknown error" is what keyfile_error_text gives for an empty queue, which makes it usable
    // elsewhere as a test for "no error recorded".
    EXPECT_EQ(keyfile_error_text(), "unknown error");
}

TEST(KeyfileNames, SchemesToDigests)
{
    struct Case {
        const char *scheme;
        const char *digest;  // null: refused
        int sig_nid;
        int pkey_nid;
    } cases[] = {
        {"RSA-MD5", "MD5", NID_md5WithRSAEncryption, NID_rsaEncryption},
        {"RSA-SHA256", "SHA256", NID_sha256WithRSAEncryption, NID_rsaEncryption},
        {"sha1WithRSAEncryption", "SHA1", NID_sha1WithRSAEncryption, NID_rsaEncryption},
        {"DSA-SHA1", "SHA1", NID_dsaWithSHA1, NID_dsa},
        {"dsa_with_SHA256", "SHA256", NID_dsa_with_SHA256, NID_dsa},
        {"SHA256", nullptr, 0, 0},  // a digest, no scheme
        {"trustRoot", nullptr, 0, 0},
        {"RSA-NOPE", nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        int sig = 0;
        int pk = 0;
        // Both the short and the long OpenSSL names of a scheme are accepted, as "RSA-SHA256" and
        // "sha1WithRSAEncryption" show. The two ids are checked only when a digest is returned.
        const EVP_MD *md = keyfile_scheme_digest(c.scheme, &sig, &pk);
        if (c.digest == nullptr) {
            EXPECT_EQ(md, nullptr) << c.scheme;
            continue;
        }
        ASSERT_NE(md, nullptr) << c.scheme;
        // EVP_MD_is_a matches any name the digest goes by, so the check does not depend on which
        // spelling the library reports.
        EXPECT_TRUE(EVP_MD_is_a(md, c.digest)) << c.scheme;
        EXPECT_EQ(sig, c.sig_nid) << c.scheme;
        EXPECT_EQ(pk, c.pkey_nid) << c.scheme;
    }
}

TEST(KeyfileNames, CiphersForEncryptedFiles)
{
    for (const char *good : {"des-ede3-cbc", "aes-256-cbc", "AES-128-CBC", "aes-192-cfb"}) {
        cipher_ptr c(keyfile_cipher(good));
        EXPECT_TRUE(c) << good;
    }
    // OpenSSL knows most of these names, so a successful lookup is not enough. GCM and Poly1305,
    // for example, produce a tag for which an encrypted PEM key has no place, and "sha256" is no
    // cipher at all.
    for (const char *bad : {"aes-128-gcm", "aes-256-xts", "id-aes128-wrap", "chacha20-poly1305",
                            "nope", "", "sha256"}) {
        cipher_ptr c(keyfile_cipher(bad));
        EXPECT_FALSE(c) << bad;
    }
    // Refusing a name must leave nothing in the queue, or a later message would blame the wrong
    // step. The check also needs the tests before it to have cleaned up.
    EXPECT_EQ(keyfile_error_text(), "unknown error");
}

int progress_calls = 0;
// The counter is reached through arg and not by its name, so a count above zero also proves that
// the caller's argument is passed through.
void count_progress(int, int, void *arg) { ++*static_cast<int *>(arg); }

TEST(KeyfileGenerate, RsaOfEverySizeWithExponentThree)
{
    // 256, 384 and 511 lie below the 512 bits that OpenSSL's own RSA generation demands, and 511
    // is odd, so the two primes cannot both have half the bits.
    for (int bits : {256, 384, 511, 512, 1024}) {
        progress_calls = 0;
        pkey_ptr key(keyfile_rsa_generate(bits, 3, count_progress, &progress_calls));
        ASSERT_TRUE(key) << bits;
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
        EXPECT_TRUE(keyfile_check(key.get())) << bits;
        EXPECT_GT(progress_calls, 0) << bits;
        bn_ptr e(keyfile_get_bn(key.get(), OSSL_PKEY_PARAM_RSA_E));
        ASSERT_TRUE(e);
        EXPECT_TRUE(BN_is_word(e.get(), 3));
    }
}

// Signs and verifies with the same key pair. siglen goes in as the buffer's size and comes out as
// the signature's real length, which verification must use because DSA signatures vary in length.
// The data includes its terminating NUL on both sides.
bool signs_and_verifies(EVP_PKEY *key, const char *digest)
{
    const unsigned char data[] = "certificate body";
    unsigned char sig[512];
    size_t siglen = sizeof sig;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &siglen, data, sizeof data) != 1)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> vctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit_ex(vctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) ==
               1 &&
           EVP_DigestVerify(vctx.get(), sig, siglen, data, sizeof data) == 1;
}

TEST(KeyfileGenerate, DsaBelowTheLibrarysSizesSigns)
{
    for (int bits : {256, 512, 1024}) {
        progress_calls = 0;
        pkey_ptr params(keyfile_dsa_params(bits, count_progress, &progress_calls));
        ASSERT_TRUE(params) << bits;
        EXPECT_GT(progress_calls, 0) << bits;
        bn_ptr q(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_Q));
        ASSERT_TRUE(q);
        // q stays at 160 bits even when p has only 256. That matches the 160-bit output of SHA1,
        // the digest used for signing below.
        EXPECT_EQ(BN_num_bits(q.get()), 160);
        pkey_ptr key(keyfile_dsa_key(params.get()));
        ASSERT_TRUE(key) << bits;
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
        EXPECT_TRUE(signs_and_verifies(key.get(), "SHA1")) << bits;
        // The key round-trips through an encrypted file.
        cipher_ptr des3(keyfile_cipher("des-ede3-cbc"));
        bio_ptr bio(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(keyfile_write_pkey(bio.get(), key.get(), des3.get(), "pw"));
        pkey_ptr back(keyfile_read_pkey(bio.get(), "pw"));
        ASSERT_TRUE(back) << bits;
        EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    }
}

TEST(KeyfileMembers, FromDataAndBack)
{
    pkey_ptr params(keyfile_dsa_params(256, nullptr, nullptr));
    ASSERT_TRUE(params);
    pkey_ptr key(keyfile_dsa_key(params.get()));
    ASSERT_TRUE(key);
    const char *names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                           OSSL_PKEY_PARAM_PUB_KEY};
    // held owns the numbers, while members only points at them, so held must live until
    // keyfile_fromdata has returned. Index 3 is the public member, which is compared again further
    // down.
    bn_ptr held[4];
    keyfile_member members[5];
    for (int i = 0; i < 4; i++) {
        held[i].reset(keyfile_get_bn(key.get(), names[i]));
        ASSERT_TRUE(held[i]) << names[i];
        members[i] = {names[i], held[i].get()};
    }
    // A reduced structure, as exported to other hosts: private member 1.
    bn_ptr one(BN_new());
    BN_one(one.get());
    members[4] = {OSSL_PKEY_PARAM_PRIV_KEY, one.get()};
    // Public and private member do not belong together here, and the call must accept that: it
    // takes the members as given.
    pkey_ptr reduced(keyfile_fromdata("DSA", members, 5));
    ASSERT_TRUE(reduced);
    bn_ptr priv(keyfile_get_bn(reduced.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    ASSERT_TRUE(priv);
    EXPECT_TRUE(BN_is_one(priv.get()));
    bn_ptr pub(keyfile_get_bn(reduced.get(), OSSL_PKEY_PARAM_PUB_KEY));
    // The public member is still the original one and was not recomputed from the private 1, which
    // would have given g.
    EXPECT_EQ(BN_cmp(pub.get(), held[3].get()), 0);
    // Asking for a member that this key type does not have, here RSA's n, gives null.
    EXPECT_EQ(keyfile_get_bn(reduced.get(), OSSL_PKEY_PARAM_RSA_N), nullptr);
    // The public text never shows the private member.
    const std::string text = keyfile_public_text(key.get());
    EXPECT_NE(text.find("pub:"), std::string::npos);
    EXPECT_EQ(text.find("priv:"), std::string::npos);
    // The members are the same good ones as before, so only the unknown type name can cause the
    // refusal.
    EXPECT_EQ(keyfile_fromdata("NOPE", members, 5), nullptr);
    ERR_clear_error();
}

// The traditional DSA form stores p, q, g, the public and the private member. PKCS#8 stores only
// the parameters and the private member, so a reader has to compute the public one as g^priv. With
// priv = 1 and pub = 12345 the first form gives back 12345 and the second gives g.
TEST(KeyfileMembers, TraditionalFormKeepsAPublicMemberPkcs8Loses)
{
    // An identity structure: the public member is no power g^priv.
    pkey_ptr params(keyfile_dsa_params(256, nullptr, nullptr));
    ASSERT_TRUE(params);
    bn_ptr p(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_P));
    bn_ptr q(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_Q));
    bn_ptr g(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_G));
    bn_ptr pub(BN_new()), priv(BN_new());
    ASSERT_TRUE(p && q && g && pub && priv);
    BN_set_word(pub.get(), 12345);
    BN_one(priv.get());
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, p.get()},       {OSSL_PKEY_PARAM_FFC_Q, q.get()},
        {OSSL_PKEY_PARAM_FFC_G, g.get()},       {OSSL_PKEY_PARAM_PUB_KEY, pub.get()},
        {OSSL_PKEY_PARAM_PRIV_KEY, priv.get()},
    };
    pkey_ptr key(keyfile_fromdata("DSA", members, std::size(members)));
    ASSERT_TRUE(key);
    cipher_ptr des3(keyfile_cipher("des-ede3-cbc"));
    // Runs once without and once with encryption, as the outcome must depend on the form and not
    // on the cipher.
    for (const EVP_CIPHER *cipher :
         {static_cast<const EVP_CIPHER *>(nullptr), static_cast<const EVP_CIPHER *>(des3.get())}) {
        const char *passwd = cipher != nullptr ? "pw" : nullptr;
        bio_ptr traditional(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(keyfile_write_pkey_traditional(traditional.get(), key.get(), cipher, passwd));
        EXPECT_NE(mem_text(traditional.get()).find("BEGIN DSA PRIVATE KEY"), std::string::npos);
        pkey_ptr back(keyfile_read_pkey(traditional.get(), passwd));
        ASSERT_TRUE(back);
        bn_ptr got(keyfile_get_bn(back.get(), OSSL_PKEY_PARAM_PUB_KEY));
        EXPECT_TRUE(BN_is_word(got.get(), 12345));

        bio_ptr pkcs8(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(keyfile_write_pkey(pkcs8.get(), key.get(), cipher, passwd));
        back.reset(keyfile_read_pkey(pkcs8.get(), passwd));
        ASSERT_TRUE(back);
        got.reset(keyfile_get_bn(back.get(), OSSL_PKEY_PARAM_PUB_KEY));
        EXPECT_EQ(BN_cmp(got.get(), g.get()), 0);  // g^1: the member is gone
    }
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // A cipher without a password is refused in this form as well, instead of writing the key in
    // the clear.
    EXPECT_FALSE(keyfile_write_pkey_traditional(bio.get(), key.get(), des3.get(), nullptr));
    ERR_clear_error();
}

TEST(KeyfileGenerate, DsaParametersOfExactlyTheSizeAsked)
{
    // The library would round 520 and 1000 up to multiples of 64.
    for (int bits : {520, 1000}) {
        pkey_ptr params(keyfile_dsa_params(bits, nullptr, nullptr));
        ASSERT_TRUE(params) << bits;
        EXPECT_EQ(EVP_PKEY_get_bits(params.get()), bits);
    }
}

}  // namespace
