// clockprobe's own key reader and its MACs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "clockprobe_crypto.h"
#include "clockprobe_test_support.h"
#include "log_capture.h"
#include "ntp_syslog.h"

namespace {

// Feeds key-file text to auth_init and checks the loaded keys, the returned count and the log,
// then runs hand-made keys through make_mac and auth_md5. Text goes through a file in the scratch
// directory, and the resulting list hangs off head. Lookups by get_key start from the program-wide
// key_ptr instead, so TearDown clears it to keep one test's keys out of the next.
class KeysTest : public ::testing::Test {
protected:
    cp_test::scratch_dir dir;
    key *head = nullptr;
    void TearDown() override { key_ptr = nullptr; }

    int read(const std::string &text)
    {
        const std::string path = dir.file("keys");
        cp_test::write_file(path, text);
        // Cleared so that a null head after the call means this text gave no key, not that an
        // earlier list was left in place.
        head = nullptr;
        return auth_init(path.c_str(), &head);
    }
    key *find(int id)
    {
        // get_key does not touch its result on a miss, so the null set here is what tells the
        // caller that the key was not found.
        key *k = nullptr;
        get_key(id, &k);
        return k;
    }
};

TEST_F(KeysTest, Lines)
{
    struct tc {
        std::string line;
        int id;  // 0: the line is skipped
        const char *type;
        std::string secret;
        const char *log;  // expected in the log of a skipped line
    };
    const std::string hex40 = "0102030405060708090a0B0C0D0E0F1011121314";
    // Up to 20 characters a secret is taken literally; 40 hex digits become 20 octets; 21 plain
    // characters or 41 digits are refused. The item count in the log shows how far parsing got: "x
    // MD5 abc" fails at the number (0 items), "8" stops after it (1), "7 MD5" lacks the secret
    // (2). An unknown type such as NOSUCH still loads and fails later, in make_mac.
    const std::vector<tc> cases = {
        {"1 M 0123456789", 1, "M", "0123456789", nullptr},
        {"2 SHA1 0102030405060708090a0B0C0D0E0F1011121314", 2, "SHA1",
         std::string(
             "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14",
             20),
         nullptr},
        {"3 md5 abc # and a comment", 3, "md5", "abc", nullptr},
        {"4 MD5 twentycharacters_x", 4, "MD5", "twentycharacters_x", nullptr},
        {"5 MD5 notahexsecretof21chrs", 0, nullptr, "",
         "auth_init: scanf 3 items, skipping line 0."},
        {"6 SHA1 0102030405060708090a0B0C0D0E0F10111213141", 0, nullptr, "", "scanf 3 items"},
        {"# only a comment", 0, nullptr, "", "auth_init: scanf -1 items, skipping line 0."},
        {"", 0, nullptr, "", "scanf -1 items"},
        {"x MD5 abc", 0, nullptr, "", "scanf 0 items"},
        {"7 MD5", 0, nullptr, "", "scanf 2 items"},
        {"8", 0, nullptr, "", "scanf 1 items"},
        {"99999999999 MD5 abc", 0, nullptr, "", "scanf 0 items"},
        {"9 BLAKE2s256xyz abc", 0, nullptr, "", "scanf 1 items"},
        {"10 SHA256 abc", 0, nullptr, "", "key type SHA256 32 octet digests are too big, max 20"},
        {"11 NOSUCH abc", 11, "NOSUCH", "abc", nullptr},
        {"12 MD5 " + std::string(130, 'a'), 0, nullptr, "", "scanf 3 items"},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.line);
        log_capture log;
        const int n = read(c.line + "\n");
        EXPECT_EQ(n, c.id != 0 ? 1 : 0);
        if (c.id == 0) {
            EXPECT_EQ(head, nullptr);
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
            continue;
        }
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->key_id, c.id);
        EXPECT_STREQ(head->type, c.type);
        // Compared by key_len, because a decoded secret is binary and its end is not marked by a
        // terminator.
        EXPECT_EQ(std::string(head->key_seq, static_cast<size_t>(head->key_len)), c.secret);
        EXPECT_EQ(log.text().find("skipping"), std::string::npos);
    }
}

TEST_F(KeysTest, FileRules)
{
    log_capture log;
    const std::string text =
        "# keys\n"
        "5 MD5 first\n"
        "5 MD5 second\n"
        "6 SHA1 " +
        std::string(300, 'f') +
        "\n"            // over-long: refused whole
        "7 MD5 after";  // the last line needs no newline
    // Both keys numbered 5 count, plus key 7; the comment and the over-long line do not. A lookup
    // of 5 then yields the earlier line.
    EXPECT_EQ(read(text), 3);
    EXPECT_EQ(key_cnt, 3);
    ASSERT_NE(find(5), nullptr);
    EXPECT_EQ(std::string(find(5)->key_seq, 5), "first");
    EXPECT_EQ(find(6), nullptr);
    ASSERT_NE(find(7), nullptr);
    EXPECT_NE(log.text().find("skipping line 0."), std::string::npos);
    EXPECT_NE(log.text().find("line 3 is longer than 199 characters"), std::string::npos)
        << log.text();

    // A non-null marker that is only compared, never dereferenced. It shows that a miss leaves the
    // caller's pointer unchanged, which a null start could not tell from a null being stored.
    key *untouched = reinterpret_cast<key *>(&log);
    key *k = untouched;
    get_key(42, &k);
    EXPECT_EQ(k, untouched);
    key_ptr = nullptr;
    get_key(5, &k);
    EXPECT_EQ(k, untouched) << "no keys: nothing found";

    head = nullptr;
    EXPECT_EQ(auth_init(dir.file("none").c_str(), &head), -1);
    // A device read as a key file gives a message, never a hang.
    EXPECT_EQ(auth_init("/dev/zero", &head), 0);
    EXPECT_NE(log.text().find("reading stopped"), std::string::npos);
}

TEST_F(KeysTest, MacsAndTheirChecks)
{
    key md5{nullptr, 1, 3, "MD5", "abc"};
    key sha1{nullptr, 2, 3, "SHA1", "abc"};
    // Header, key identifier and 24 octets of digest field, so that even the longest field length
    // passed to auth_md5 below lies inside the buffer.
    std::vector<u_char> pkt(48 + 4 + 24, 0);
    for (size_t i = 0; i < 48; i++)
        pkt[i] = static_cast<u_char>(i * 7);

    // The digest is that of (secret, covered octets).
    std::vector<u_char> all = {'a', 'b', 'c'};
    all.insert(all.end(), pkt.begin(), pkt.begin() + 48);
    u_char want[EVP_MAX_MD_SIZE];
    u_int want_len = 0;
    EVP_Digest(all.data(), all.size(), want, &want_len, EVP_md5(), nullptr);
    u_char got[20];
    // The result is the digest length, 16 for MD5; the refusals below return 0.
    ASSERT_EQ(make_mac(pkt.data(), 48, 20, &md5, got), 16);
    EXPECT_EQ(std::memcmp(got, want, 16), 0);
    EXPECT_EQ(make_mac(pkt.data(), 47, 20, &md5, got), 0) << "not a multiple of 4";
    EXPECT_EQ(make_mac(pkt.data(), 48, 16, &sha1, got), 0) << "longer than mac_size";
    key bad{nullptr, 3, 3, "NOSUCH", "abc"};
    EXPECT_EQ(make_mac(pkt.data(), 48, 20, &bad, got), 0);

    // The digest starts at 48 + 4 = 52, behind the key identifier. The octets after it stay zero,
    // so the 20-octet field below holds 16 matching octets and 4 that are not part of the digest.
    std::memcpy(pkt.data() + 52, want, 16);
    EXPECT_EQ(auth_md5(pkt.data(), 48, 16, &md5), 1);
    EXPECT_EQ(auth_md5(pkt.data(), 48, 20, &md5), 1) << "a longer field whose start matches";
    EXPECT_EQ(auth_md5(pkt.data(), 48, 12, &md5), 0) << "shorter than the digest";
    EXPECT_EQ(auth_md5(pkt.data(), 48, 24, &md5), 0) << "beyond 20 octets";
    EXPECT_EQ(auth_md5(pkt.data(), 48, 16, &sha1), 0);
    // One flipped bit in the first digest octet is enough to turn the accepted MAC into a refused
    // one.
    pkt[52] ^= 1;
    EXPECT_EQ(auth_md5(pkt.data(), 48, 16, &md5), 0);
}

}  // namespace
