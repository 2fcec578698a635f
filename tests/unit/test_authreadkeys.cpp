// The symmetric key file: tokens, every kind of line, fixture files and
// reloads with trust marks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/obj_mac.h>

#include "authtest_support.h"
#include "ntp_keys.h"

namespace {

using authtest::fresh_store;
using authtest::LogCapture;
using authtest::secret_of;
using authtest::unhex;

// Feeds small key files to authreadkeys and checks what each reading leaves behind: the return
// value, the keys in the store and the lines in the log. Most tests write their text through
// TempKeyFile, call authreadkeys on its path, then look into the store with auth_findkey,
// secret_of and authnumkeys. The store belongs to the whole process, so the KeyFile fixture resets
// it before and after each test. Calling log.lines() also takes the captured lines out, so a
// second call shows only what came later. The last tests read several files in a row to show how
// trust marks, set apart from the files, decide which entries survive.
const std::string kData = std::string(TEMPUS_SOURCE_DIR) + "/tests/unit/data/keys/";

// A key file of the test's own, removed at the end.
class TempKeyFile {
public:
    explicit TempKeyFile(const std::string &text)
    {
        // mkstemp writes the chosen name over the six X characters, so the template must be a
        // writable array, and path_ can be taken from it only after the call.
        char tmpl[] = "/tmp/tempus-keys-XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        // Only the name is needed from here on: the text goes in through a stream that opens the
        // path again.
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so a reader given path() afterwards finds the whole text.
        std::ofstream(path_) << text;
    }
    // The destructor unlinks the path, so a copy going out of scope would remove the file while
    // the other object still names it.
    TempKeyFile(const TempKeyFile &) = delete;
    TempKeyFile &operator=(const TempKeyFile &) = delete;
    ~TempKeyFile() { unlink(path_.c_str()); }
    // The pointer refers into path_ and is good only while this object lives, so keep the object
    // in a named variable across the call that reads the file.
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override { fresh_store(); }
    void TearDown() override { fresh_store(); }
    // A member of the fixture, hence built anew for each test and already capturing when SetUp and
    // the test body run.
    LogCapture log;
};

// ---- tokens ----

TEST(Nexttok, SplitsOnBlanksAndStopsAtNewlineCommentOrEnd)
{
    struct Case {
        const char *line;
        std::vector<std::string> tokens;
    };
    // A # ends the line even in the middle of a token: "ab#cd ef" yields "ab" and nothing more.
    // Lines holding only blanks or a comment yield no token at all.
    const Case cases[] = {
        {"1 MD5 key", {"1", "MD5", "key"}},
        {" \t 1\t\tMD5  key  \n", {"1", "MD5", "key"}},
        {"1 MD5 ab#cd ef", {"1", "MD5", "ab"}},
        {"1 MD5 # the rest", {"1", "MD5"}},
        {"1\nMD5 key", {"1"}},
        {"# comment", {}},
        {"   \t", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        std::string text = c.line;
        // nexttok takes the address of a pointer to writable characters, so each case runs on its
        // own string copy and not on the literal.
        char *cursor = text.data();
        std::vector<std::string> got;
        for (char *tok; (tok = nexttok(&cursor)) != nullptr;)
            got.emplace_back(tok);
        EXPECT_EQ(got, c.tokens) << '"' << c.line << '"';
        // The end has to be lasting. For "1\nMD5 key" a second call must not step over the newline
        // and return "MD5".
        EXPECT_EQ(nexttok(&cursor), nullptr) << "again after the end of " << c.line;
    }
}

// ---- one line at a time ----

struct LineCase {
    const char *line;
    keyid_t id;  // 0: nothing may be stored
    int type;
    std::string secret;   // the stored octets
    // The text may hold the placeholder {file}, which the test replaces with the path of the
    // temporary file.
    const char *message;  // the one message logged, or null
};

// Twenty characters is the longest secret kept as text. With one more character, 21 in all, the
// secret is read as hex: ten pairs give ten octets and the odd last digit is dropped.
const std::string k20Hex = "0123456789abcdef0123";
// Forty digits in mixed case make 20 octets, the most that is stored. The rows that append "7" or
// "xyz" to it give the same octets, whereas a bad digit in the 40th place refuses the key.
const std::string k40Hex = "0123456789abcdefABCDEF0123456789abcdef01";

// Rows with id 0 must leave the store empty. The identifier rows show how the number is read: "+5"
// gives 5 and "6xyz" gives 6, but "0x1F" is no number. When an identifier over the limit has other
// text attached, as in "70000secret", the message names only the file and line, so that the text
// stays out of the log.
const LineCase kLines[] = {
    {"1 M 0123456789", 1, NID_md5, "0123456789", nullptr},
    {"1 md5 key", 1, NID_md5, "key", nullptr},
    {"1 mumble key", 1, NID_md5, "key", nullptr},
    {"2 SHA1 x", 2, NID_sha1, "x", nullptr},
    {"2 sha1 x  # MD5 key", 2, NID_sha1, "x", nullptr},
    {"3 SHA1 0123456789abcdef0123", 3, NID_sha1, k20Hex, nullptr},  // 20: text
    {"3 SHA1 0123456789abcdef01234", 3, NID_sha1, unhex("0123456789abcdef0123"), nullptr},
    {"3 SHA1 0123456789abcdefABCDEF0123456789abcdef01", 3, NID_sha1, unhex(k40Hex), nullptr},
    {"3 SHA1 0123456789abcdefABCDEF0123456789abcdef017", 3, NID_sha1, unhex(k40Hex), nullptr},
    {"3 SHA1 0123456789abcdefABCDEF0123456789abcdef01xyz", 3, NID_sha1, unhex(k40Hex), nullptr},
    {"4 MD5 abc#def", 4, NID_md5, "abc", nullptr},
    {"4 MD5 ~!@$%^&*()_+{}|:\"<>?", 4, NID_md5, "~!@$%^&*()_+{}|:\"<>?", nullptr},
    {"+5 MD5 k", 5, NID_md5, "k", nullptr},
    {"6xyz MD5 k", 6, NID_md5, "k", nullptr},
    {"7 md4 k", 7, NID_md4, "k", nullptr},
    {"8 SHA256 k", 0, 0, "",
     "authreadkeys: key 8 type SHA256: its 32-octet digests are longer than the 20 octets a MAC "
     "can carry; key ignored"},
    {"9 blake2b512 k", 0, 0, "",
     "authreadkeys: key 9 type BLAKE2b512: its 64-octet digests are longer than the 20 octets a "
     "MAC can carry; key ignored"},
    {"65535 MD5 k", 65535, NID_md5, "k", nullptr},
    {"0 MD5 k", 0, 0, "", "authreadkeys: cannot change key 0"},
    // An identifier that is no number is not shown, its line is named.
    {"abc MD5 k", 0, 0, "",
     "authreadkeys: file {file} line 1: cannot change key, its identifier is no number"},
    {"root:$6$Sa1t$h4sh:19000:0:99999:7:::", 0, 0, "",
     "authreadkeys: file {file} line 1: cannot change key, its identifier is no number"},
    {"0x1F MD5 k", 0, 0, "",
     "authreadkeys: file {file} line 1: cannot change key, its identifier is no number"},
    {"70000secret MD5 k", 0, 0, "",
     "authreadkeys: file {file} line 1: key > 65535 reserved for Autokey"},
    {"65536 MD5 k", 0, 0, "", "authreadkeys: key 65536 > 65535 reserved for Autokey"},
    {"70000 MD5 k", 0, 0, "", "authreadkeys: key 70000 > 65535 reserved for Autokey"},
    {"-1 MD5 k", 0, 0, "", "authreadkeys: key -1 > 65535 reserved for Autokey"},
    // Wrapped to 32 bits this would be key 1.
    {"4294967297 MD5 k", 0, 0, "", "authreadkeys: key 4294967297 > 65535 reserved for Autokey"},
    {"12", 0, 0, "", "authreadkeys: no key type for key 12"},
    {"12 # MD5 k", 0, 0, "", "authreadkeys: no key type for key 12"},
    {"12 xyz k", 0, 0, "", "authreadkeys: invalid type for key 12"},
    {"12 RSA k", 0, 0, "", "authreadkeys: no algorithm for key 12"},
    {"12 MD5", 0, 0, "", "authreadkeys: no key for key 12"},
    {"12 MD5 #k", 0, 0, "", "authreadkeys: no key for key 12"},
    {"12 SHA1 0123456789abcdefg0123", 0, 0, "", "authreadkeys: invalid hex digit for key 12"},
    {"12 SHA1 0123456789abcdef0123456789abcdef0123456z", 0, 0, "",
     "authreadkeys: invalid hex digit for key 12"},
    {"", 0, 0, "", nullptr},
    {"   \t  ", 0, 0, "", nullptr},
    {"# 1 MD5 k", 0, 0, "", nullptr},
};

TEST_F(KeyFile, EachLineStoresAKeyOrLogsWhyNot)
{
    for (const LineCase &c : kLines) {
        SCOPED_TRACE(c.line);
        // SetUp runs once for the whole table, so each row has to empty the store itself;
        // otherwise the key count would include the rows before it.
        fresh_store();
        // Throws away what was logged so far, so that the messages read below belong to this row
        // alone.
        log.lines();
        TempKeyFile file(std::string(c.line) + "\n");
        // The answer is 1 even for rows that store nothing: a bad line is logged and skipped, and
        // does not make the reading of the file fail.
        ASSERT_EQ(authreadkeys(file.path()), 1);

        const std::vector<std::string> logged = log.lines();
        if (c.message != nullptr) {
            std::string want = c.message;
            // The path is known only at run time. The 6 in the replacement is the length of
            // "{file}".
            const size_t at = want.find("{file}");
            if (at != std::string::npos)
                want.replace(at, 6, file.path());
            EXPECT_EQ(logged, std::vector<std::string>{want});
        } else {
            // The streamed part is evaluated only when the check fails, and then the vector has an
            // element, so front() is not called on an empty one.
            EXPECT_TRUE(logged.empty()) << logged.front();
        }

        if (c.id == 0) {
            EXPECT_EQ(authnumkeys, 0u);
            continue;
        }
        EXPECT_EQ(authnumkeys, 1u);
        const symkey *sk = auth_findkey(c.id);
        ASSERT_NE(sk, nullptr);
        EXPECT_EQ(sk->type, c.type);
        EXPECT_EQ(sk->flags, 0) << "keys from the file are not trusted by it";
        EXPECT_EQ(secret_of(c.id), c.secret);
    }
}

TEST_F(KeyFile, MessagesGoOutAtErrorLevel)
{
    // At error level and above the terminal copy goes to standard error.
    TempKeyFile file("0 MD5 k\n");
    // The switch is global, so it is put back after the call to keep later tests from copying
    // their messages to the terminal.
    const int saved_term = msyslog_term;
    msyslog_term = 1;
    testing::internal::CaptureStderr();
    authreadkeys(file.path());
    const std::string err = testing::internal::GetCapturedStderr();
    msyslog_term = saved_term;
    EXPECT_NE(err.find("authreadkeys: cannot change key 0\n"), std::string::npos) << err;
}

TEST_F(KeyFile, AnOverLongLineIsRefusedWhole)
{
    // Text past the 511th column, even inside a comment, never defines a
    // key: the whole line goes, and the lines around it still count.
    std::string longline = "1 MD5 abc  # a comment";
    // Pads the line to exactly 511 characters, so "9 MD5 sneaky" begins at column 512. A reader
    // that split the line there would take the remainder for a line of its own and store key 9.
    longline.resize(511, ' ');
    longline += "9 MD5 sneaky";
    std::string fits = "3 MD5 ghi  #";
    // Exactly 511 characters, the longest line still accepted, which fixes the limit from the
    // other side.
    fits.resize(511, 'x');
    TempKeyFile file("2 MD5 def\n" + longline + "\n" + fits + "\n4 MD5 jkl\n");
    ASSERT_EQ(authreadkeys(file.path()), 1);
    EXPECT_EQ(secret_of(1), "<none>");
    EXPECT_EQ(secret_of(9), "<none>");
    EXPECT_EQ(secret_of(2), "def");
    EXPECT_EQ(secret_of(3), "ghi");
    EXPECT_EQ(secret_of(4), "jkl");
    const auto logged = log.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("line 2: longer than 511 characters, ignored"), std::string::npos)
        << logged[0];
}

TEST_F(KeyFile, DigestsTooLongForAMacAreRefusedAtLoad)
{
    // A 32-octet SHA-256 digest makes a 36-octet MAC, which every receiver
    // takes for an extension field.
    const char *hex = "0123456789abcdef0123456789abcdef01234567";
    // Each line carries the same valid 40-digit secret, so only the digest length can decide. SHA1
    // with its 20 octets sits right at the limit and is stored.
    TempKeyFile file(std::string("1 SHA256 ") + hex + "\n2 SHA512 " + hex + "\n3 SHA1 " + hex +
                     "\n4 SHA224 " + hex + "\n");
    ASSERT_EQ(authreadkeys(file.path()), 1);
    EXPECT_EQ(auth_findkey(1), nullptr);
    EXPECT_EQ(auth_findkey(2), nullptr);
    EXPECT_EQ(auth_findkey(4), nullptr);
    ASSERT_NE(auth_findkey(3), nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "authreadkeys: key 1 type SHA256: its 32-octet digests are longer than the 20 "
                  "octets a MAC can carry; key ignored",
                  "authreadkeys: key 2 type SHA512: its 64-octet digests are longer than the 20 "
                  "octets a MAC can carry; key ignored",
                  "authreadkeys: key 4 type SHA224: its 28-octet digests are longer than the 20 "
                  "octets a MAC can carry; key ignored"}));
}

TEST_F(KeyFile, ADeviceNamedAsKeyFileIsReadOnlyUpToABound)
{
    // /dev/zero is one endless line, /dev/urandom endless lines of noise:
    // both end with a message, no key from them, and a log of a few lines.
    for (const char *dev : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(dev);
        fresh_store();
        // An untrusted key from before the reading. It must be gone afterwards although the answer
        // is 0, unlike the case of a file that cannot be opened, where the store stays as it was.
        MD5auth_setkey(5, KEY_TYPE_MD5, reinterpret_cast<const u_char *>("old"), 3);
        log.lines();
        EXPECT_EQ(authreadkeys(dev), 0);
        EXPECT_EQ(authnumkeys, 0u);
        const auto logged = log.lines();
        ASSERT_FALSE(logged.empty());
        // Noise is full of bad lines, so without a cap on messages the log would grow with the
        // input.
        EXPECT_LE(logged.size(), 22u);
        EXPECT_NE(logged.back().find(std::string("authreadkeys: file ") + dev +
                                     ": longer than 16777216 octets, no keys read from it"),
                  std::string::npos)
            << logged.back();
    }
}

TEST_F(KeyFile, ALaterLineReplacesAnEarlierSecret)
{
    // The later line replaces type and secret together, and the count stays 1 because both lines
    // name the same entry.
    TempKeyFile file("3 MD5 first\n3 SHA1 second\n");
    ASSERT_EQ(authreadkeys(file.path()), 1);
    EXPECT_EQ(authnumkeys, 1u);
    EXPECT_EQ(secret_of(3), "second");
    EXPECT_EQ(auth_findkey(3)->type, NID_sha1);
}

// ---- fixture files ----

TEST_F(KeyFile, ReadsWhatTheKeyGeneratorWrites)
{
    ASSERT_EQ(authreadkeys((kData + "generated.keys").c_str()), 1);
    EXPECT_TRUE(log.lines().empty());
    struct Want {
        keyid_t id;
        int type;
        std::string secret;
    };
    // The MD5 secrets are 20 characters long and stay text, even key 10, which begins like hex.
    // The SHA1 secrets are given here as the 20 octets that are stored.
    const Want want[] = {
        {1, NID_md5, ",k&Ubbp5Cu%Qz=@9a|]i"},
        {2, NID_md5, "Yv<.xq6Nz`+!2T?H\"wPj"},
        {10, NID_md5, "0123456789ABCDEFghij"},
        {11, NID_sha1, unhex("1f3cdc5c29b96ce4c3b61fa2f5c4d16c2dd34a21")},
        {12, NID_sha1, unhex("a0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3")},
    };
    // Comparing the count as well catches a key that the file would add beyond those listed.
    EXPECT_EQ(authnumkeys, std::size(want));
    for (const Want &w : want) {
        ASSERT_NE(auth_findkey(w.id), nullptr) << w.id;
        EXPECT_EQ(auth_findkey(w.id)->type, w.type) << w.id;
        EXPECT_EQ(secret_of(w.id), w.secret) << w.id;
    }
}

TEST_F(KeyFile, BadLinesAreSkippedAndTheRestCounts)
{
    ASSERT_EQ(authreadkeys((kData + "mixed.keys").c_str()), 1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "authreadkeys: cannot change key 0",
                               "authreadkeys: key 70000 > 65535 reserved for Autokey",
                               "authreadkeys: no key type for key 2",
                               "authreadkeys: invalid type for key 3",
                               "authreadkeys: no key for key 4",
                               "authreadkeys: invalid hex digit for key 5",
                           }));
    EXPECT_EQ(authnumkeys, 3u);
    EXPECT_EQ(secret_of(1), "goodkey1");
    EXPECT_EQ(secret_of(6), unhex("fedcba9876543210fedcba9876543210fedcba98"));
    EXPECT_EQ(secret_of(7), "last");
    EXPECT_EQ(auth_findkey(5), nullptr);
}

TEST_F(KeyFile, NoSecretEverReachesTheLog)
{
    // Each line is refused for a different reason: key 0, the Autokey range, an unknown type, a
    // name without a digest and a bad hex digit. The word searched for stands in the key field of
    // all five.
    TempKeyFile file(
        "0 MD5 zero-secret\n70000 MD5 autokey-secret\n5 xyz type-secret\n"
        "6 RSA algo-secret\n7 SHA1 0123456789abcdefXYZ-hex-secret\n");
    ASSERT_EQ(authreadkeys(file.path()), 1);
    const std::vector<std::string> logged = log.lines();
    // Five refused lines must give five messages; with an empty log the search below would prove
    // nothing.
    EXPECT_EQ(logged.size(), 5u);
    for (const std::string &line : logged)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(KeyFile, AFileThatCannotBeOpenedLeavesTheStoreAlone)
{
    MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("kept"), 4);
    EXPECT_EQ(authreadkeys("/nonexistent/tempus.keys"), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "authreadkeys: file /nonexistent/tempus.keys: No such file or directory"}));
    EXPECT_EQ(secret_of(1), "kept");
}

// ---- reloads with trust marks ----

TEST_F(KeyFile, TrustGivenBeforeTheFileIsReadMakesItsKeyUsable)
{
    // Marks key 1 as trusted before it has a secret. The file then supplies the secret and leaves
    // the mark in place, while key 2, without a mark, stays unusable.
    authtrust(1, 1);
    TempKeyFile file("1 MD5 trusted\n2 MD5 untrusted\n");
    ASSERT_EQ(authreadkeys(file.path()), 1);
    EXPECT_TRUE(authhavekey(1));
    // Read after the successful lookup of key 1, so the difference of one comes from the refused
    // lookup of key 2 alone.
    const u_long nokey = authnokey;
    EXPECT_FALSE(authhavekey(2));
    EXPECT_EQ(authnokey, nokey + 1);
}

TEST_F(KeyFile, RereadingKeepsTrustAndAutokeyButDropsUntrustedKeys)
{
    authtrust(1, 1);
    authtrust(3, 1);
    // 70000 lies above the 65535 a key file may use, so no file can supply this key again. It has
    // to survive each reload by itself.
    MD5auth_setkey(70000, NID_md5, reinterpret_cast<const u_char *>("session"), 7);
    authtrust(70000, 1);
    TempKeyFile first("1 MD5 one\n2 MD5 two\n3 SHA1 three\n");
    ASSERT_EQ(authreadkeys(first.path()), 1);
    ASSERT_TRUE(authhavekey(1));
    ASSERT_TRUE(authhavekey(3));

    // The new file lacks key 1 and changes key 3.
    TempKeyFile second("3 MD5 three-again\n4 MD5 four\n");
    ASSERT_EQ(authreadkeys(second.path()), 1);

    // Key 1: still trusted, but without a secret it makes no MAC and accepts none.
    EXPECT_TRUE(authistrusted(1));
    EXPECT_FALSE(authhavekey(1));
    // Room for the 48-octet packet, the 4-octet key identifier and a digest of up to 64 octets:
    // 116 octets, or 29 words.
    u_int32 pkt[(48 + 4 + 64) / 4] = {};
    EXPECT_EQ(authencrypt(1, pkt, 48), 0);
    EXPECT_FALSE(authdecrypt(1, pkt, 48, 20));

    EXPECT_EQ(auth_findkey(2), nullptr);  // untrusted: gone
    EXPECT_TRUE(authhavekey(3));
    EXPECT_EQ(secret_of(3), "three-again");
    // The type follows the new line too: key 3 was SHA1 in the first file and is MD5 now.
    EXPECT_EQ(auth_findkey(3)->type, NID_md5);
    EXPECT_FALSE(authhavekey(4));  // new and not trusted
    EXPECT_TRUE(authhavekey(70000));
    EXPECT_EQ(secret_of(70000), "session");

    // The secret comes back with the next file that has it.
    TempKeyFile third("1 MD5 one-again\n");
    ASSERT_EQ(authreadkeys(third.path()), 1);
    EXPECT_TRUE(authhavekey(1));
    // Four octets of key identifier and 16 of MD5 digest.
    EXPECT_EQ(authencrypt(1, pkt, 48), 20);
    EXPECT_TRUE(authdecrypt(1, pkt, 48, 20));
    EXPECT_EQ(auth_findkey(4), nullptr);
    // Key 3 is missing from the third file but trusted, so its entry stays with type 0 and no
    // usable secret, while the untrusted key 4 is gone altogether.
    EXPECT_EQ(auth_findkey(3)->type, 0);  // a trust mark once more
}

}  // namespace
