// Message authentication codes over a 48-octet packet, digests by name,
// reference identifiers, the library version check and strong random octets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>

#include "authtest_support.h"
#include "ntp_crypto_rand.h"
#include "ntp_keys.h"
#include "ntp_random.h"
#include "ntp_ssl.h"

// Lets a test pretend the library in use is another version than the one
// built against; 0 answers with the real one.
namespace {
unsigned long pretended_version = 0;
}

extern "C" unsigned long OpenSSL_version_num(void)
{
    using version_fn = unsigned long (*)(void);
    static const auto real = reinterpret_cast<version_fn>(dlsym(RTLD_NEXT, "OpenSSL_version_num"));
    return pretended_version != 0 ? pretended_version : real();
}

namespace {

using authtest::fresh_store;
using authtest::hex;
using authtest::LogCapture;
using authtest::unhex;

// A client request as it would go on the wire, 48 octets.
const char kPacketHex[] =
    "240206ec00000b6e00000e3dc0a80101e91b8a4c4b3f8d41"
    "e91b8a9a2c831b92e91b8a9a2d1dab7be91b8a9a2d2c2b39";

// Room for the packet, the key identifier and the longest digest.
struct Buffer {
    u_int32 words[(48 + 4 + 64) / 4] = {};
    Buffer()
    {
        const std::string pkt = unhex(kPacketHex);
        std::memcpy(words, pkt.data(), pkt.size());
    }
    u_char *octets() { return reinterpret_cast<u_char *>(words); }
    u_int32 keyid_word() const
    {
        u_int32 w;
        std::memcpy(&w, reinterpret_cast<const u_char *>(words) + 48, 4);
        return ntohl(w);
    }
};

void install(keyid_t id, int type, const std::string &secret)
{
    MD5auth_setkey(id, type, reinterpret_cast<const u_char *>(secret.data()),
                   static_cast<int>(secret.size()));
    authtrust(id, 1);
}

class Mac : public ::testing::Test {
protected:
    void SetUp() override { fresh_store(); }
    void TearDown() override { fresh_store(); }
};

// The expected digests were made independently of this code with
//   /usr/bin/python3 -c 'import hashlib; pkt = bytes.fromhex(PACKET);
//       print(hashlib.new(NAME, SECRET + pkt).hexdigest())'
// with PACKET = kPacketHex and each row's digest name and secret.
struct MacCase {
    const char *type_name;
    const char *secret_hex;  // the secret's octets
    const char *digest;
};

const MacCase kMacCases[] = {
    {"MD5", "74656d7075732d6d64352d6b6579",  // "tempus-md5-key"
     "4a87da0fb20ed961eb95b46aa2fc469f"},
    {"SHA1", "0123456789abcdef0123fedcba9876543210a5a5",
     "a3796aa1164e2f850b90bf8e8ce56424b42e8655"},
    {"SHA256", "7368613235362d736563726574",  // "sha256-secret"
     "504357ce75c0ce5a29226bd5812f6d6bd181643010cb4369ed2fc1497ebf6a8c"},
    {"RIPEMD160", "72313630",  // "r160"
     "4868e94ffd189cd66ce508e65ca0d5e705189cd0"},
    {"SHA3-256", "6b",  // "k"
     "2d5ac3e2316a8e74ec163a92ac638f7fa927af4fab8139f4657dd342499e3150"},
};

TEST_F(Mac, DigestsMatchIndependentlyComputedValues)
{
    keyid_t id = 1;
    for (const MacCase &c : kMacCases) {
        SCOPED_TRACE(c.type_name);
        const int type = keytype_from_text(c.type_name, nullptr);
        ASSERT_NE(type, 0);
        install(id, type, unhex(c.secret_hex));

        Buffer buf;
        const int digest_len = static_cast<int>(std::strlen(c.digest) / 2);
        ASSERT_EQ(authencrypt(id, buf.words, 48), 4 + digest_len);
        EXPECT_EQ(buf.keyid_word(), id);
        EXPECT_EQ(hex(buf.octets() + 52, static_cast<size_t>(digest_len)), c.digest);
        EXPECT_TRUE(authdecrypt(id, buf.words, 48, 4 + digest_len));
        id++;
    }
}

TEST_F(Mac, AnyChangedOctetFailsTheCheck)
{
    install(1, NID_sha1, unhex(kMacCases[1].secret_hex));
    Buffer good;
    ASSERT_EQ(authencrypt(1, good.words, 48), 24);
    for (size_t octet : {size_t{0}, size_t{17}, size_t{47}, size_t{52}, size_t{71}}) {
        Buffer bad = good;
        bad.octets()[octet] ^= 0x01;
        EXPECT_FALSE(authdecrypt(1, bad.words, 48, 24)) << octet;
    }
    // Another key with another secret does not accept it either.
    install(2, NID_sha1, "other");
    EXPECT_FALSE(authdecrypt(2, good.words, 48, 24));
    EXPECT_TRUE(authdecrypt(1, good.words, 48, 24));
}

TEST_F(Mac, KeyZeroMakesACryptoNak)
{
    Buffer buf;
    std::memset(buf.octets() + 48, 0xff, 4);
    EXPECT_EQ(authencrypt(0, buf.words, 48), 4);
    EXPECT_EQ(buf.keyid_word(), 0u);
    EXPECT_FALSE(authdecrypt(0, buf.words, 48, 4));
}

TEST_F(Mac, UnusableKeysMakeNoMacAndAcceptNone)
{
    LogCapture log;
    MD5auth_setkey(3, KEY_TYPE_MD5, reinterpret_cast<const u_char *>("untrusted"), 9);
    authtrust(4, 1);  // trusted, no secret yet
    for (keyid_t id : {3u, 4u, 5u}) {
        Buffer buf;
        EXPECT_EQ(authencrypt(id, buf.words, 48), 0) << id;
        EXPECT_EQ(buf.keyid_word(), id);
        EXPECT_FALSE(authdecrypt(id, buf.words, 48, 20)) << id;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Mac, ShortOrWrongSizedMacsFail)
{
    LogCapture log;
    install(6, NID_sha1, "sha1-key");
    Buffer buf;
    ASSERT_EQ(authencrypt(6, buf.words, 48), 24);

    EXPECT_FALSE(authdecrypt(6, buf.words, 48, 3));
    EXPECT_TRUE(log.lines().empty());  // below 4: refused without a word

    // An MD5-sized field checked with a SHA-1 key.
    EXPECT_FALSE(authdecrypt(6, buf.words, 48, 20));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"MAC decrypt: MAC length error"}));
    EXPECT_FALSE(authdecrypt(6, buf.words, 48, 28));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"MAC decrypt: MAC length error"}));
}

TEST_F(Mac, AFloodOfWrongSizedMacsWritesOnlyAFewLines)
{
    // Any sender can send a MAC of the wrong size; 10,000 of them must not
    // write 10,000 lines.
    LogCapture log;
    install(8, NID_sha1, "sha1-key");
    Buffer buf;
    ASSERT_EQ(authencrypt(8, buf.words, 48), 24);
    for (int i = 0; i < 10000; i++)
        EXPECT_FALSE(authdecrypt(8, buf.words, 48, 20));
    const auto lines = log.lines();
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 5u);
    for (const auto &line : lines)
        EXPECT_EQ(line, "MAC decrypt: MAC length error");
}

TEST_F(Mac, CountsEncryptionsAndDecryptions)
{
    install(7, KEY_TYPE_MD5, "k");
    Buffer buf;
    authencrypt(0, buf.words, 48);
    authencrypt(7, buf.words, 48);
    authencrypt(99, buf.words, 48);
    authdecrypt(7, buf.words, 48, 20);
    authdecrypt(0, buf.words, 48, 20);
    EXPECT_EQ(authencryptions, 3u);
    EXPECT_EQ(authdecryptions, 2u);
}

TEST_F(Mac, DigestsOfTheLegacyProviderWork)
{
    // MD4 is only in the legacy provider; RFC 1320 gives MD4("abc").
    const int md4 = keytype_from_text("md4", nullptr);
    ASSERT_EQ(md4, NID_md4);
    install(8, md4, "abc");
    Buffer buf;
    ASSERT_EQ(authencrypt(8, buf.words, 0), 20);
    EXPECT_EQ(hex(buf.octets() + 4, 16), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_TRUE(authdecrypt(8, buf.words, 0, 20));

    // Loading it leaves the default provider's digests in place.
    install(1, NID_md5, unhex(kMacCases[0].secret_hex));
    Buffer md5;
    ASSERT_EQ(authencrypt(1, md5.words, 48), 20);
    EXPECT_EQ(hex(md5.octets() + 52, 16), kMacCases[0].digest);
}

TEST_F(Mac, DigestFailuresAreLogged)
{
    LogCapture log;
    // A key whose type names no digest (RSA is an object, not a digest).
    install(9, NID_rsaEncryption, "k");
    Buffer buf;
    EXPECT_EQ(authencrypt(9, buf.words, 48), 0);
    EXPECT_FALSE(authdecrypt(9, buf.words, 48, 20));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"MAC encrypt: digest init failed",
                                                     "MAC decrypt: digest init failed"}));
}

// ---- reference identifiers ----

TEST(Refid, Ipv4IsTheAddressAndIpv6ItsMd5)
{
    sockaddr_u addr{};
    AF(&addr) = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &addr.sa4.sin_addr);
    EXPECT_EQ(addr2refid(&addr), addr.sa4.sin_addr.s_addr);

    // First four octets of hashlib.md5(ipaddress.IPv6Address(TEXT).packed).
    struct Case {
        const char *text;
        const char *refid_octets;
    };
    for (const Case &c : {Case{"2001:db8::1", "39ab9b37"}, Case{"fe80::1", "89e5301f"}}) {
        sockaddr_u v6{};
        AF(&v6) = AF_INET6;
        inet_pton(AF_INET6, c.text, &v6.sa6.sin6_addr);
        SET_SCOPE(&v6, 3);  // the scope is not part of the address
        const u_int32 refid = addr2refid(&v6);
        EXPECT_EQ(hex(reinterpret_cast<const u_char *>(&refid), 4), c.refid_octets) << c.text;
    }
}

// ---- digests by name ----

TEST(KeyType, NamesAndTheirDigests)
{
    struct Case {
        const char *name;
        int type;
    };
    const Case cases[] = {
        {"sha1", NID_sha1},
        {"SHA1", NID_sha1},
        {"Sha1", NID_sha1},
        {"md5", NID_md5},
        {"MD5", NID_md5},
        {"M", NID_md5},
        {"m", NID_md5},
        {"mumble", NID_md5},
        {"xyz", 0},
        {"", 0},
        {"SHA256", NID_sha256},
        {"blake2b512", NID_blake2b512},
        {"BLAKE2S256", NID_blake2s256},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keytype_from_text(c.name, nullptr), c.type) << c.name;
    EXPECT_EQ(keytype_from_text(nullptr, nullptr), 0);
}

TEST(KeyType, DigestLengthIsCheckedOnlyWhenAsked)
{
    size_t len = 0;
    EXPECT_EQ(keytype_from_text("md5", &len), NID_md5);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(keytype_from_text("sha1", &len), NID_sha1);
    EXPECT_EQ(len, 20u);

    LogCapture log;
    len = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(keytype_from_text("sha256", &len), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "key type SHA256 32 octet digests are too big, max 20\n");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"key type SHA256 32 octet digests are too big, max 20"}));
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(keytype_from_text("sha256", nullptr), NID_sha256);
    // An object that is no digest gives no key type when its length is asked.
    EXPECT_EQ(keytype_from_text("RSA", &len), 0);
}

TEST(KeyType, ShortNames)
{
    EXPECT_STREQ(keytype_name(NID_md5), "MD5");
    EXPECT_STREQ(keytype_name(NID_sha1), "SHA1");
    EXPECT_STREQ(keytype_name(123456), "(unknown key type)");
}

TEST(KeyType, DigestLookupByName)
{
    EXPECT_EQ(ntp_digest_byname("sha1"), ntp_digest_bytype(NID_sha1));
    EXPECT_NE(ntp_digest_byname("RSA-SHA1"), nullptr);
    EXPECT_EQ(ntp_digest_byname("no-such-digest"), nullptr);
    EXPECT_EQ(ntp_digest_length(NID_sha256), 32u);
    EXPECT_EQ(ntp_digest_length(NID_rsaEncryption), 0u);
}

// ---- the library ----

TEST(Library, VersionMismatchIgnoresThePatchNumber)
{
    LogCapture log;
    const unsigned long built = static_cast<unsigned long>(OPENSSL_VERSION_NUMBER);
    struct Case {
        unsigned long in_use;
        bool warns;
    };
    const Case cases[] = {
        {built, false},
        {built ^ 0x010UL, false},  // another patch number
        {built ^ 0xff0UL, false},
        {built ^ 0x100000UL, true},  // another minor version
        {built ^ 0x10000000UL, true},
        {built ^ 0x1UL, true},  // the status nibble counts
    };
    for (const Case &c : cases) {
        pretended_version = c.in_use;
        testing::internal::CaptureStderr();
        ssl_check_version();
        const std::string err = testing::internal::GetCapturedStderr();
        pretended_version = 0;
        char want[128];
        std::snprintf(want, sizeof want,
                      "OpenSSL version mismatch. Built against %lx, you have %lx", built, c.in_use);
        if (c.warns) {
            EXPECT_EQ(err, std::string(want) + "\n") << std::hex << c.in_use;
            EXPECT_EQ(log.lines(), std::vector<std::string>{want});
        } else {
            EXPECT_EQ(err, "") << std::hex << c.in_use;
            EXPECT_TRUE(log.lines().empty());
        }
        EXPECT_TRUE(ssl_init_done);
    }
}

TEST(Library, CleanupAndSetUpAgain)
{
    ssl_init();
    ASSERT_TRUE(ssl_init_done);
    atexit_ssl_cleanup();
    EXPECT_FALSE(ssl_init_done);
    // The digests come back on the next use.
    EXPECT_EQ(keytype_from_text("md4", nullptr), NID_md4);
    EXPECT_TRUE(ssl_init_done);
    EXPECT_EQ(ntp_digest_length(NID_md4), 16u);
}

TEST(StrongRandom, FillsBuffersAndLeavesTheReproducibleSequenceAlone)
{
    ntp_srandom(12345);
    const long first = ntp_random();
    const long second = ntp_random();

    ntp_srandom(12345);
    std::vector<u_char> a(64), b(64), zero(64);
    ASSERT_EQ(ntp_crypto_random_buf(a.data(), a.size()), 0);
    ASSERT_EQ(ntp_crypto_random_buf(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, zero);
    EXPECT_EQ(ntp_crypto_random_buf(nullptr, 0), 0);
    EXPECT_EQ(ntp_random(), first);
    EXPECT_EQ(ntp_random(), second);
}

}  // namespace
