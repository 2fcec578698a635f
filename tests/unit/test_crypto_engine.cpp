// The Autokey engine against crafted fields: session keys against
// independently computed digests, key lists, template fields, and every
// receive and transmit step with a host whose keys certsmith made for the
// test (512-bit RSA, MD5 signatures).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto_stats_capture.h"
#include "log_capture.h"
#include "ntp.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_keyfile.h"
#include "ntp_keys.h"
#include "ntp_leapsec.h"
#include "ntp_malloc.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

// Reads a network-order word into host order. The copy allows any alignment, and the caller must
// make sure that 4 octets exist at off.
u_int32 get32(const u_char *p, size_t off)
{
    u_int32 n;
    std::memcpy(&n, p + off, 4);
    return ntohl(n);
}

// Writes in network order and grows the buffer when needed. Skipped octets become zero, so a later
// word can be written before an earlier one.
void put32(std::vector<u_char> &b, size_t off, u_int32 v)
{
    if (b.size() < off + 4)
        b.resize(off + 4);
    const u_int32 n = htonl(v);
    std::memcpy(b.data() + off, &n, 4);
}

// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// A colon selects IPv6. The port stays zero.
sockaddr_u addr(const char *text)
{
    sockaddr_u a{};
    if (std::strchr(text, ':') != nullptr) {
        a.sa6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sa6.sin6_addr);
    } else {
        a.sa4.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sa4.sin_addr);
    }
    return a;
}

// Stays empty until the keys exist and then serves the whole process. keysdir points into this
// string, so it must not change afterwards.
std::string keysdir_path;

// certsmith's files for host "alpha": trusted, 512-bit, password "secret".
void make_keys()
{
    if (!keysdir_path.empty())
        return;
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/crypto_engine.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    keysdir_path = tmpl;
    // The handler is registered after the string was constructed, so it runs before the string is
    // destroyed and can still use the path.
    std::atexit([] { std::system(("rm -rf " + keysdir_path).c_str()); });
    const std::string cmd = "cd " + keysdir_path +
                            " && " TEMPUS_BINARY_DIR
                            "/util/certsmith -T -m 512 -s alpha -p secret >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

void setup_alpha()
{
    make_keys();
    // The engine's state is global and earlier tests change it. Directory, host name and password
    // have to be set between this reset and crypto_setup, which works from them.
    crypto_reset_for_test();
    keysdir = keysdir_path.data();
    crypto_config(CRYPTO_CONF_PRIV, "alpha");
    crypto_config(CRYPTO_CONF_PW, "secret");
    crypto_setup();
}

// A signed value's signature from the host's own sign key.
std::vector<u_char> sign_bytes(u_int32 tstamp, u_int32 fstamp, const std::vector<u_char> &val)
{
    // The fields of a value are kept in network order, as they go on the wire, so stamps and
    // length are converted before signing.
    struct value v {};
    v.tstamp = htonl(tstamp);
    v.fstamp = htonl(fstamp);
    v.vallen = htonl(static_cast<u_int32>(val.size()));
    // value_free releases this buffer, so it must come from the heap. The extra octet keeps the
    // request above zero for an empty value.
    v.ptr = static_cast<u_char *>(std::malloc(val.size() + 1));
    std::memcpy(v.ptr, val.data(), val.size());
    crypto_sign_value(&v);
    // The signature is copied out before value_free releases it.
    std::vector<u_char> sig(v.sig, v.sig + ntohl(v.siglen));
    value_free(&v);
    return sig;
}

// One field: header, value, signature; len 0 computes it.
std::vector<u_char> field(u_int32 opcode, u_int32 associd, u_int32 tstamp, u_int32 fstamp,
                          const std::vector<u_char> &val, const std::vector<u_char> &sig,
                          u_int32 len = 0)
{
    // The layout is opcode and length, association ID, time stamp, file stamp and value length in
    // 20 octets, then the value, the signature length and the signature, with value and signature
    // padded to 4. An 8-octet value with a 64-octet signature makes 20 + 8 + 4 + 64 = 96.
    std::vector<u_char> b;
    put32(b, 4, associd);
    put32(b, 8, tstamp);
    put32(b, 12, fstamp);
    put32(b, 16, static_cast<u_int32>(val.size()));
    b.resize(20 + pad4(val.size()));
    std::copy(val.begin(), val.end(), b.begin() + 20);
    // Writing at the current size appends the word. The signature's offset is therefore taken only
    // afterwards.
    put32(b, b.size(), static_cast<u_int32>(sig.size()));
    const size_t sigat = b.size();
    b.resize(sigat + pad4(sig.size()));
    std::copy(sig.begin(), sig.end(), b.begin() + static_cast<long>(sigat));
    // The first word comes last because the total is known only now. A nonzero len overrides it,
    // which lets a test claim more or fewer octets than the field has.
    put32(b, 0, opcode | (len != 0 ? len : static_cast<u_int32>(b.size())));
    return b;
}

// An 8-octet field.
std::vector<u_char> bare(u_int32 opcode, u_int32 associd, u_int32 len = 8)
{
    // The field always holds 8 octets, even when len claims more.
    std::vector<u_char> b;
    put32(b, 0, opcode | len);
    put32(b, 4, associd);
    return b;
}

std::vector<u_char> words(std::initializer_list<u_int32> w)
{
    std::vector<u_char> b;
    for (u_int32 v : w)
        put32(b, b.size(), v);
    return b;
}

// No closing NUL is added. A value with a NUL inside has to be given as octets, since strlen would
// stop there.
std::vector<u_char> text(const char *s) { return std::vector<u_char>(s, s + std::strlen(s)); }

// An association with a remote that holds this host's own keys, so a test can sign the remote's
// values itself. The received packet is built in rb, and the outcome is read from the peer and the
// captured statistics lines.
struct Engine : ::testing::Test {
    log_capture log;
    struct peer peer {};
    recvbuf rb{};
    endpt local{};

    void SetUp() override
    {
        setup_alpha();
        sys_leap = LEAP_NOWARNING;
        // Comes after the leap setting, because values are signed only while the system is
        // synchronized.
        crypto_update();
        // Drops the lines written during setup, so tests see only what they cause.
        stats_lines.clear();
        // 7 is this side's ID for the association and 9 the remote's. Responses to later requests
        // are matched against 7.
        peer.associd = 7;
        peer.assoc = 9;
        peer.hmode = MODE_CLIENT;
        peer.srcadr = addr("127.0.0.2");
        // The key is borrowed from the host, which is why TearDown does not free it.
        peer.pkey = host_pkey;
        peer.digest = sign_digest;
        peer.ppoll = peer.hpoll = 6;
        local.sin = addr("127.0.0.1");
    }
    void TearDown() override
    {
        // Releases what the engine may have hung on the peer. A test that stored nothing leaves
        // null pointers, which free ignores.
        value_free(&peer.recval);
        value_free(&peer.sndval);
        std::free(peer.keylist);
        std::free(peer.cmmd);
        std::free(peer.subject);
        std::free(peer.issuer);
    }

    // A packet of the given mode with the fields and a 20-octet MAC.
    void packet(int mode, const std::vector<std::vector<u_char>> &fields, int extra_trim = 0)
    {
        std::memset(&rb, 0, sizeof rb);
        u_char *p = pkt_octets(&rb.recv_pkt);
        // Version 4 with the mode in the low three bits; the leap bits stay zero.
        p[0] = static_cast<u_char>((4 << 3) | mode);
        size_t off = LEN_PKT_NOMAC;
        for (const auto &f : fields) {
            std::memcpy(p + off, f.data(), f.size());
            off += f.size();
        }
        // The fields are followed by 20 octets of MAC, left at zero. A positive extra_trim
        // shortens the received length and a negative one lengthens it: -4 leaves 24 octets.
        rb.recv_length = static_cast<int>(off) + 20 - extra_trim;
        rb.recv_srcadr = peer.srcadr;
        rb.dstadr = &local;
    }
    std::string last_stats() const { return stats_lines.empty() ? "" : stats_lines.back(); }
};

}  // namespace

// ---- session keys ----

TEST(SessionKey, MatchesIndependentDigestsAndInstallsOnlyWithALifetime)
{
    // Vectors from Python's hashlib over the addresses, key ID and cookie.
    struct {
        const char *src, *dst;
        keyid_t want;
    } const cases[] = {
        {"192.0.2.1", "198.51.100.2", 0x9bb8e38c},
        {"198.51.100.2", "192.0.2.1", 0x357a9f8d},  // swapped: another key
        {"2001:db8::1", "2001:db8::2", 0x68b267bf},
        {"2001:db8::2", "2001:db8::1", 0x49dc9151},
    };
    // The digest is a global that other cases change, and the expected values hold for MD5 only.
    crypto_nid = KEY_TYPE_MD5;
    for (const auto &c : cases) {
        sockaddr_u s = addr(c.src), d = addr(c.dst);
        // Lifetime 0 computes the key without installing it, as the check behind the loop
        // confirms.
        EXPECT_EQ(session_key(&s, &d, 0x12345678, 0x9abcdef0, 0), c.want) << c.src;
    }
    EXPECT_FALSE(authhavekey(0x12345678));
    sockaddr_u s = addr("192.0.2.1"), d = addr("198.51.100.2");
    EXPECT_EQ(session_key(&s, &d, 0x12345678, 0x9abcdef0, 30), 0x9bb8e38cu);
    symkey *sk = auth_findkey(0x12345678);
    ASSERT_NE(sk, nullptr);
    // With lifetime 30 the same result is also installed under the key ID and expires 30 seconds
    // from the current time.
    EXPECT_EQ(sk->lifetime, current_time + 30);
    // Without a destination address no key can be computed, and the result is 0.
    EXPECT_EQ(session_key(&s, nullptr, 0x12345678, 0x9abcdef0, 0), 0u);
    // The key table outlives the case: the key goes with it.
    authtrust(0x12345678, 0);
}

TEST(SessionKey, OtherDigestsAndAnUnavailableOne)
{
    log_capture log;
    sockaddr_u s = addr("192.0.2.1"), d = addr("198.51.100.2");
    crypto_config(CRYPTO_CONF_NID, "SHA256");
    EXPECT_EQ(crypto_nid, NID_sha256);
    EXPECT_EQ(session_key(&s, &d, 0x12345678, 0x9abcdef0, 0), 0xfd4b7fa7u);
    // An unknown name keeps the digest; one no provider has gives 0 and a line.
    crypto_config(CRYPTO_CONF_NID, "NOSUCHDIGEST");
    EXPECT_TRUE(log.has("crypto_config: invalid digest name NOSUCHDIGEST"));
    EXPECT_EQ(crypto_nid, NID_sha256);
    // No digest belongs to NID_undef, so this reaches the failure path that crypto_config's own
    // name check would keep out.
    crypto_nid = NID_undef;
    // Without this check a leftover key would make the last expectation fail for the wrong reason.
    ASSERT_FALSE(authhavekey(0x12345678)) << "a key left by another case";
    EXPECT_EQ(session_key(&s, &d, 0x12345678, 0x9abcdef0, 5), 0u);
    EXPECT_EQ(log.count("session_key: digest"), 1);
    EXPECT_FALSE(authhavekey(0x12345678));
    // Later cases rely on MD5 in this global.
    crypto_nid = KEY_TYPE_MD5;
}

// ---- key lists ----

TEST_F(Engine, KeyListLengthsLifetimesAndChain)
{
    // Poll 6 means 64 seconds, and min(4096, 6400) / 64 = 64. Poll 4 means 16 seconds, and
    // min(4096, 1600) / 16 allows 100 keys, the last being number 99. Without synchronization the
    // list holds one key.
    struct {
        u_char poll;
        int synced;
        int want_last;  // keynumber
    } const cases[] = {{6, 1, 64}, {4, 1, 99}, {6, 0, 0}};
    for (const auto &c : cases) {
        sys_leap = c.synced ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        peer.ppoll = peer.hpoll = c.poll;
        peer.pcookie = 0x11223344;
        // Drops the list of the previous round before a new one is made.
        key_expire(&peer);
        ASSERT_EQ(make_keylist(&peer, &local), XEVNT_OK);
        EXPECT_EQ(peer.keynumber, c.want_last) << int(c.poll);
        const long interval = 1L << c.poll;
        const long t0 = std::min(4096L, 100 * interval);
        for (int i = 0; i <= peer.keynumber; i++) {
            // Session keys use IDs above NTP_MAXKEY, so they cannot collide with the configured
            // symmetric keys.
            EXPECT_GT(peer.keylist[i], static_cast<keyid_t>(NTP_MAXKEY));
            symkey *sk = auth_findkey(peer.keylist[i]);
            ASSERT_NE(sk, nullptr);
            // Each key lives one interval less than the one before it, because the list is used
            // from its end. At poll 6 the first key gets 4096 + 64 = 4160 seconds and key 64 gets
            // 64.
            EXPECT_EQ(sk->lifetime,
                      current_time + static_cast<u_long>(t0 + interval - i * interval));
            if (i < peer.keynumber) {
                // Each ID is the session key of the one before it. Lifetime 0 repeats the
                // calculation without touching the installed keys.
                EXPECT_EQ(session_key(&local.sin, &peer.srcadr, peer.keylist[i], peer.pcookie, 0),
                          peer.keylist[i + 1]);
            }
        }
        auto *ap = reinterpret_cast<struct autokey *>(peer.sndval.ptr);
        EXPECT_EQ(static_cast<int>(ntohl(static_cast<u_int32>(ap->seq))), peer.keynumber);
        // The value sent to the remote names the last index and the key that would follow it,
        // which anchors the chain for checking.
        EXPECT_EQ(ntohl(ap->key), session_key(&local.sin, &peer.srcadr,
                                              peer.keylist[peer.keynumber], peer.pcookie, 0));
        // Signed (and offered) only with time.
        EXPECT_EQ(peer.sndval.siglen != 0, c.synced != 0);
        EXPECT_EQ((peer.flags & FLAG_ASSOC) != 0, c.synced != 0);
    }
    // Without a local endpoint there is no source address to hash.
    EXPECT_EQ(make_keylist(&peer, nullptr), XEVNT_ERR);
    key_expire(&peer);
}

TEST_F(Engine, BroadcastListUsesCookieZero)
{
    peer.hmode = MODE_BROADCAST;
    // A nonzero cookie is set on purpose: the chain must verify with 0, so the stored one was not
    // used.
    peer.pcookie = 0x55667788;
    ASSERT_EQ(make_keylist(&peer, &local), XEVNT_OK);
    // At least two entries are needed for the comparison of the first link.
    ASSERT_GT(peer.keynumber, 0);
    EXPECT_EQ(session_key(&local.sin, &peer.srcadr, peer.keylist[0], 0, 0), peer.keylist[1]);
    key_expire(&peer);
}

// ---- templates ----

TEST_F(Engine, TemplateFields)
{
    char name[] = "alpha";
    struct exten *ep = crypto_args(&peer, CRYPTO_CERT, 7, name);
    const auto *b = reinterpret_cast<const u_char *>(ep);
    // The template length is 24 octets, for five header words and the signature length, plus the 5
    // of the name. It is not rounded up here; 29 becomes 32 only on sending.
    EXPECT_EQ(get32(b, 0), CRYPTO_CERT + 24 + 5);
    EXPECT_EQ(get32(b, 4), 7u);
    EXPECT_EQ(get32(b, 8), crypto_time());
    EXPECT_EQ(get32(b, 12), ntohl(hostval.tstamp));
    EXPECT_EQ(get32(b, 16), 5u);
    EXPECT_EQ(std::memcmp(b + 20, "alpha", 5), 0);
    // The name fills octets 20 to 24, and the octet behind it is zero.
    EXPECT_EQ(b[25], 0);
    std::free(ep);
    // Without a name the value length is 0 and the length is just the 24 fixed octets.
    ep = crypto_args(&peer, CRYPTO_AUTO, 9, nullptr);
    b = reinterpret_cast<const u_char *>(ep);
    EXPECT_EQ(get32(b, 0), CRYPTO_AUTO + 24);
    EXPECT_EQ(get32(b, 16), 0u);
    std::free(ep);
    // With opcode 0 the ID passed in is not stored either: both first words stay zero.
    ep = crypto_args(&peer, 0, 9, nullptr);
    b = reinterpret_cast<const u_char *>(ep);
    EXPECT_EQ(get32(b, 0), 0u);
    EXPECT_EQ(get32(b, 4), 0u);
    std::free(ep);
}

// ---- receiving ----

TEST_F(Engine, ReceiveTable)
{
    const u_int32 ts = crypto_time();
    // A file stamp must not be later than its time stamp, so this pair is valid and swapping it
    // makes the invalid row.
    const u_int32 fs = ts - 100;
    // The status word of an ASSOC field carries the signature algorithm in its upper 16 bits,
    // above the flag bits.
    const u_int32 nid_md5rsa = static_cast<u_int32>(NID_md5WithRSAEncryption) << 16;
    const u_int32 R = CRYPTO_RESP;
    // The key comes first and the sequence number second, as the expected line "auto seq 10 key
    // 12345678" shows.
    const auto autoval = words({0x12345678, 10});
    const auto leapval = words({37, 3692217600u, ts + 86400});
    // The cookie under this host's own key (the test peer shares it).
    std::vector<u_char> ck(static_cast<size_t>(EVP_PKEY_get_size(host_pkey)));
    {
        size_t outlen = ck.size();
        // The cookie is encrypted in network order, so it reads back as c0ffee11 on any host.
        const u_int32 c = htonl(0xc0ffee11);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(host_pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        ASSERT_EQ(
            EVP_PKEY_encrypt(ctx, ck.data(), &outlen, reinterpret_cast<const u_char *>(&c), 4), 1);
        EVP_PKEY_CTX_free(ctx);
    }
    auto sig_auto = sign_bytes(ts, fs, autoval);
    auto bad_sig = sig_auto;
    // One flipped bit keeps the length valid, so the row fails in verification and not in the
    // length check.
    bad_sig[5] ^= 1;
    // Four octets fewer keep the padding unchanged but no longer fit the key size, which must be
    // caught before verification.
    std::vector<u_char> short_sig(sig_auto.begin(), sig_auto.end() - 4);
    // One name of 513 octets, used for the length refusal.
    std::string longname(513, 'h');

    // One packet and what must come of it. Rows run in order on the same peer, with its status
    // word, flags and stored value reset in between.
    struct Case {
        const char *what;
        int mode;
        // Rows for the steps after the association exchange start from 0x1, the others from 0.
        u_int32 crypto_before;
        std::vector<u_char> fld;
        int want;
        u_int32 want_bits;      // status bits that must be set afterwards
        const char *want_line;  // statistics line prefix, or none
        int trim;               // octets cut from the received length
    };
    // Some rows misstate a length. "field longer than arrived" claims 400 octets. "auto signature
    // beyond field" claims 40, of which header, value and signature length take 20 + 8 + 4 = 32,
    // leaving 8 for a 64-octet signature.
    std::vector<Case> cases = {
        {"no fields", MODE_SERVER, 0, {}, XEVNT_OK, 0, nullptr, 0},
        {"assoc response", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa | AK_ENABLED, text("beta"), {}), XEVNT_OK,
         AK_AUTOKEY | AK_LEAP | AK_ENABLED, "assoc 7 9 host beta md5WithRSAEncryption", 0},
        {"assoc name 513 octets", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa, text(longname.c_str()), {}), XEVNT_LEN, 0,
         nullptr, 0},
        {"assoc name with a NUL", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa, {'b', 0, 'c'}, {}), XEVNT_LEN, 0, nullptr, 0},
        {"assoc name with a newline", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa, text("be\nta"), {}), XEVNT_LEN, 0, nullptr, 0},
        {"assoc unknown digest", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, 0x7fff0000u, text("beta"), {}), XEVNT_MD, 0, nullptr, 0},
        {"assoc scheme in client mode", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa | AK_IFF, text("beta"), {}), XEVNT_OK, AK_IFF,
         nullptr, 0},
        {"assoc scheme in symmetric mode", MODE_ACTIVE, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa | AK_IFF, text("beta"), {}), XEVNT_KEY, 0,
         nullptr, 0},
        {"assoc again from another ID", MODE_SERVER, 0x1,
         field(CRYPTO_ASSOC | R, 8, ts, nid_md5rsa, text("beta"), {}), XEVNT_ERR, 0, nullptr, 0},
        {"field longer than arrived", MODE_SERVER, 0,
         field(CRYPTO_ASSOC | R, 9, ts, nid_md5rsa, text("beta"), {}, 400), XEVNT_LEN, 0, nullptr,
         0},
        {"version 1", MODE_SERVER, 0, bare(0x81010000u, 9, 28), XEVNT_ERR, 0, nullptr, 0},
        {"error response", MODE_SERVER, 0, bare(CRYPTO_AUTO | R | CRYPTO_ERROR, 7), XEVNT_ERR, 0,
         nullptr, 0},
        {"cert request without value", MODE_ACTIVE, 0, bare(CRYPTO_CERT, 9), XEVNT_LEN, 0, nullptr,
         0},
        {"auto response", MODE_SERVER, 0x1, field(CRYPTO_AUTO | R, 7, ts, fs, autoval, sig_auto),
         XEVNT_OK, AK_AUTOKEY, "auto seq 10 key 12345678", 0},
        {"auto time stamp 0", MODE_SERVER, 0x1, field(CRYPTO_AUTO | R, 7, 0, 0, autoval, sig_auto),
         XEVNT_TSP, 0, nullptr, 0},
        {"auto time stamp before file stamp", MODE_SERVER, 0x1,
         field(CRYPTO_AUTO | R, 7, fs, ts, autoval, sig_auto), XEVNT_TSP, 0, nullptr, 0},
        {"auto other association", MODE_SERVER, 0x1,
         field(CRYPTO_AUTO | R, 8, ts, fs, autoval, sig_auto), XEVNT_ERR, 0, nullptr, 0},
        {"auto signature length", MODE_SERVER, 0x1,
         field(CRYPTO_AUTO | R, 7, ts, fs, autoval, short_sig), XEVNT_SGL, 0, nullptr, 0},
        {"auto bad signature", MODE_SERVER, 0x1,
         field(CRYPTO_AUTO | R, 7, ts, fs, autoval, bad_sig), XEVNT_SIG, 0, nullptr, 0},
        {"auto unsigned", MODE_SERVER, 0x1, field(CRYPTO_AUTO | R, 7, ts, fs, autoval, {}),
         XEVNT_ERR, 0, nullptr, 0},
        {"auto one word", MODE_SERVER, 0x1,
         field(CRYPTO_AUTO | R, 7, ts, fs, words({1}), sign_bytes(ts, fs, words({1}))), XEVNT_LEN,
         0, nullptr, 0},
        {"auto signature beyond field", MODE_SERVER, 0x1,
         field(CRYPTO_AUTO | R, 7, ts, fs, autoval, sig_auto, 40), XEVNT_LEN, 0, nullptr, 0},
        {"auto value length 0", MODE_SERVER, 0x1, field(CRYPTO_AUTO | R, 7, ts, fs, {}, {}),
         XEVNT_LEN, 0, nullptr, 0},
        {"cookie", MODE_SERVER, 0x1, field(CRYPTO_COOK | R, 7, ts, fs, ck, sign_bytes(ts, fs, ck)),
         XEVNT_OK, AK_COOKIE, "cook c0ffee11", 0},
        {"cookie of the wrong size", MODE_SERVER, 0x1,
         field(CRYPTO_COOK | R, 7, ts, fs, autoval, sig_auto), XEVNT_CKY, 0, nullptr, 0},
        {"leap values", MODE_SERVER, 0x1,
         field(CRYPTO_LEAP | R, 7, ts, fs, leapval, sign_bytes(ts, fs, leapval)), XEVNT_OK, AK_LEAP,
         "leap TAI offset 37 at 3692217600", 0},
        {"certificate not installed", MODE_SERVER, 0x1,
         field(CRYPTO_CERT | R, 7, ts, fs, text("xx"), {}), XEVNT_CRT, 0, nullptr, 0},
        {"identity response without parameters", MODE_SERVER, 0x1,
         field(CRYPTO_IFF | R, 7, ts, fs, autoval, sig_auto), XEVNT_ID, 0, nullptr, 0},
        {"unknown response", MODE_SERVER, 0x1, bare(0x820f0000u, 7), XEVNT_ERR, 0, nullptr, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A value stored by an earlier row would have its stamps compared with this one's, so it
        // is dropped first.
        value_free(&peer.recval);
        peer.crypto = c.crypto_before;
        peer.flash = pkt_autokey;
        stats_lines.clear();
        if (c.fld.empty())
            packet(c.mode, {});
        else
            packet(c.mode, {c.fld}, c.trim);
        const int rval = crypto_recv(&peer, &rb);
        EXPECT_EQ(rval, c.want);
        if (rval == XEVNT_OK) {
            EXPECT_EQ(peer.crypto & c.want_bits, c.want_bits);
            if (c.want_line != nullptr) {
                // rfind with position 0 looks only at the start, which makes this a prefix test.
                EXPECT_EQ(last_stats().rfind(c.want_line, 0), 0u) << last_stats();
            }
        } else {
            // The failure line: opcode word, association ID, code, text.
            char want[120];
            // %04x is a minimum width, so the whole opcode word is printed with its length. The ID
            // is the one the field carried, not the peer's own.
            std::snprintf(want, sizeof want, "%04x %d %02x %s", get32(c.fld.data(), 0),
                          static_cast<int>(get32(c.fld.data(), 4)), c.want, eventstr(c.want));
            EXPECT_EQ(last_stats(), want);
        }
    }
    // The accepted cookie survives the rows behind it, among them the cookie of the wrong size.
    EXPECT_EQ(peer.pcookie, 0xc0ffee11u);
}

TEST_F(Engine, ReceiveStampsAgainstStoredValuesAndSeveralFields)
{
    const u_int32 ts = crypto_time();
    const u_int32 fs = ts - 100;
    const auto v = words({0x12345678, 10});
    peer.crypto = 0x1;
    // This first value is stored in recval, and the stamps below are measured against it.
    packet(MODE_SERVER, {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts, fs, v, sign_bytes(ts, fs, v))});
    ASSERT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
    // Equal passes; older time stamp 258; older file stamp 259.
    packet(MODE_SERVER, {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts, fs, v, sign_bytes(ts, fs, v))});
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
    // Each altered stamp gets its own signature, because the stamps are signed too. The refusal
    // then comes from the comparison and not from a bad signature.
    packet(MODE_SERVER,
           {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts - 1, fs, v, sign_bytes(ts - 1, fs, v))});
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_TSP);
    packet(MODE_SERVER,
           {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts, fs - 1, v, sign_bytes(ts, fs - 1, v))});
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_FSP);

    // A request kept, a second one dropped without error, then an AUTO.
    std::free(peer.cmmd);
    // Clearing the pointer lets the next request be stored and keeps TearDown from freeing the old
    // one twice.
    peer.cmmd = nullptr;
    packet(MODE_ACTIVE,
           {bare(CRYPTO_AUTO, 9), bare(CRYPTO_LEAP, 9),
            field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts + 1, fs, v, sign_bytes(ts + 1, fs, v))});
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
    ASSERT_NE(peer.cmmd, nullptr);
    // The stored request is the first of the two, AUTO, with its length of 8.
    EXPECT_EQ(get32(reinterpret_cast<u_char *>(peer.cmmd), 0), CRYPTO_AUTO | 8);
    // The new time stamp proves that the third field was still processed after the dropped
    // request.
    EXPECT_EQ(ntohl(peer.recval.tstamp), ts + 1);

    // Exactly 24 octets after a field are the MAC: nothing more is read.
    packet(MODE_SERVER, {bare(CRYPTO_LEAP, 9)}, -4);
    // The field ends at 48 + 8 = 56. Filled with ones, the octets behind it could not pass as a
    // field if the parser went on into them.
    std::memset(pkt_octets(&rb.recv_pkt) + 56, 0xff, 24);
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
}

TEST_F(Engine, AssocRequestIsKeptUnderOwnIdAndPrivateCertificatesAgree)
{
    const u_int32 ts = crypto_time();
    const u_int32 nid = static_cast<u_int32>(NID_md5WithRSAEncryption) << 16;
    packet(MODE_ACTIVE, {field(CRYPTO_ASSOC, 9, ts, nid, text("beta"), {})});
    ASSERT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
    ASSERT_NE(peer.cmmd, nullptr);
    // The request arrived with the remote's ID 9 and is stored with this side's 7.
    EXPECT_EQ(get32(reinterpret_cast<u_char *>(peer.cmmd), 4), 7u);
    EXPECT_STREQ(peer.subject, "beta");
    EXPECT_STREQ(peer.issuer, "beta");
    // With a certificate trail, another ASSOC request is a protocol error.
    peer.crypto |= AK_CERT;
    // The same packet was accepted above, so the status bit alone makes the difference.
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_ERR);

    // A private host certificate needs a private one on the other side.
    crypto_flags |= AK_PC;
    // The status word is cleared so that the ASSOC response is judged as a first one.
    peer.crypto = 0;
    packet(MODE_SERVER, {field(CRYPTO_ASSOC | CRYPTO_RESP, 9, ts, nid, text("beta"), {})});
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_KEY);
    packet(MODE_SERVER, {field(CRYPTO_ASSOC | CRYPTO_RESP, 9, ts, nid | AK_PC, text("beta"), {})});
    EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
    EXPECT_EQ(peer.crypto & 0x2300u, 0x2300u);
    // crypto_flags is a global of the host, so the bit is taken back for the tests that follow.
    crypto_flags &= ~AK_PC;
}

// ---- transmitting ----

struct Xmit : Engine {
    struct xmit_buf {
        pkt p;
        u_char spare[64];
    };
    xmit_buf out{};
    // The first field starts at octet 48, right behind the header. Its signed part starts at 56
    // and its value at 48 + 20 = 68.
    const u_char *at(int off) const { return pkt_octets(&out.p) + off; }

    // Sends the response to the request field req as the server reply does.
    int answer(const std::vector<u_char> &req, keyid_t cookie = 0)
    {
        // Builds the request in the receive buffer and sets the response bit there in place. The
        // engine is then called without a peer, so the answer depends on the request, the host's
        // own values and the cookie. The result is the octets added to the packet.
        packet(MODE_CLIENT, {req});
        auto *fld = reinterpret_cast<struct exten *>(pkt_octets(&rb.recv_pkt) + LEN_PKT_NOMAC);
        const u_int32 op = htonl(get32(reinterpret_cast<u_char *>(fld), 0) | CRYPTO_RESP);
        std::memcpy(fld, &op, 4);
        std::memset(&out, 0, sizeof out);
        return crypto_xmit(nullptr, &out.p, &rb, LEN_PKT_NOMAC, fld, cookie);
    }
};

TEST_F(Xmit, ResponsesWithoutAnAssociation)
{
    const u_int32 ts = crypto_time();
    // ASSOC: the host name and the status word.
    int len = answer(field(CRYPTO_ASSOC, 3, ts, 0, text("beta"), {}));
    // 24 fixed octets and the 5 of "alpha" make 29, rounded up to 32.
    EXPECT_EQ(len, 32);
    EXPECT_EQ(get32(at(48), 0), CRYPTO_ASSOC | CRYPTO_RESP | 32);
    EXPECT_EQ(get32(at(48), 4), 3u);
    // In an ASSOC field the file stamp position carries the host's status word.
    EXPECT_EQ(get32(at(48), 12), crypto_flags);
    EXPECT_EQ(get32(at(48), 16), 5u);
    EXPECT_EQ(std::memcmp(at(68), "alpha", 5), 0);
    EXPECT_NE(crypto_flags & AK_ENABLED, 0u);
    EXPECT_EQ(crypto_flags >> 16, static_cast<u_int32>(NID_md5WithRSAEncryption));

    // CERT: the DER of the host certificate, signed over header and value.
    len = answer(field(CRYPTO_CERT, 3, ts, 0, text("alpha"), {}));
    ASSERT_GT(len, 24);
    const u_int32 vallen = get32(at(48), 16);
    EXPECT_EQ(vallen, ntohl(cert_host->cert.vallen));
    EXPECT_EQ(std::memcmp(at(68), cert_host->cert.ptr, vallen), 0);
    // The signature length stands behind the padded value, and its size is that of the host's RSA
    // key.
    EXPECT_EQ(get32(at(48), 20 + pad4(vallen)), static_cast<u_int32>(EVP_PKEY_get_size(host_pkey)));
    // An unknown subject: the bare header, no error.
    len = answer(field(CRYPTO_CERT, 3, ts, 0, text("gamma"), {}));
    EXPECT_EQ(len, 8);
    EXPECT_EQ(get32(at(48), 0), CRYPTO_CERT | CRYPTO_RESP | 8);

    // COOK with the requester's RSA key in PKCS#1 and SPKI form: the cookie
    // decrypts to 4 octets with its private key.
    pkey_ptr client(keyfile_rsa_generate(512, 3, nullptr, nullptr));
    ASSERT_TRUE(client);
    for (int spki = 0; spki < 2; spki++) {
        u_char *der = nullptr;
        // Given a null pointer, the i2d functions allocate the buffer, which is why it is returned
        // with OPENSSL_free.
        const int dlen = spki ? i2d_PUBKEY(client.get(), &der) : i2d_PublicKey(client.get(), &der);
        ASSERT_GT(dlen, 0);
        std::vector<u_char> key(der, der + dlen);
        OPENSSL_free(der);
        len = answer(field(CRYPTO_COOK, 3, ts, 0, key, {}), 0x0badcafe);
        ASSERT_GT(len, 24) << spki;
        const u_int32 clen = get32(at(48), 16);
        // 512 bits are 64 octets, so the ciphertext follows the requester's key and not the
        // host's.
        EXPECT_EQ(clen, 64u);
        std::vector<u_char> plain(64);
        // Goes in as the room available and comes back as the length of the plain text, here 4.
        size_t plen = plain.size();
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(client.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plen, at(68), clen), 1);
        EVP_PKEY_CTX_free(ctx);
        ASSERT_EQ(plen, 4u);
        EXPECT_EQ(get32(plain.data(), 0), 0x0badcafeu);
        // Signed over the 12 header octets and the value.
        pkey_ctx_ptr v(EVP_PKEY_CTX_new(host_pkey, nullptr));
        EVP_MD_CTX *mctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(mctx, nullptr, EVP_md5(), nullptr, host_pkey), 1);
        // With 64 octets of value the signature length is at 68 + 64 = 132 and the signature at
        // 136. The signed data start at 56 and span 12 + 64 = 76 octets, so opcode and association
        // ID are not covered.
        EXPECT_EQ(EVP_DigestVerify(mctx, at(68 + pad4(clen) + 4), get32(at(68), pad4(clen)), at(56),
                                   12 + clen),
                  1);
        EVP_MD_CTX_free(mctx);
    }
    // LEAP: three words, signed.
    len = answer(bare(CRYPTO_LEAP, 3));
    EXPECT_EQ(get32(at(48), 16), 12u);
    // 24 fixed octets and 12 of value make 36 without a signature, so anything longer shows that
    // one is present.
    EXPECT_GT(len, 36);
}

TEST_F(Xmit, ErrorsAndLimits)
{
    const u_int32 ts = crypto_time();
    // Each refusal sends the bare 8-octet header with the error bit set and writes a statistics
    // line. The certificate row claims 24 octets, which cannot hold the header's 20 and a 5-octet
    // name.
    struct {
        const char *what;
        std::vector<u_char> req;
        int want_len;
        int want_code;  // 0: no failure line
    } cases[] = {
        {"null request", bare(CRYPTO_NULL, 3), 8, XEVNT_ERR},
        {"unknown code", bare(0x020f0000u, 3), 8, XEVNT_ERR},
        {"cookie from a garbage key", field(CRYPTO_COOK, 3, ts, 0, text("not a key"), {}), 8,
         XEVNT_PUB},
        {"cookie request without value", bare(CRYPTO_COOK, 3), 8, XEVNT_LEN},
        {"cert name beyond its field", field(CRYPTO_CERT, 3, ts, 0, text("alpha"), {}, 24), 8,
         XEVNT_LEN},
        {"auto for no association", bare(CRYPTO_AUTO, 3), 8, XEVNT_ERR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        stats_lines.clear();
        EXPECT_EQ(answer(c.req), c.want_len);
        if (c.want_code != 0) {
            EXPECT_NE(get32(at(48), 0) & CRYPTO_ERROR, 0u);
            char want[120];
            // The logged opcode word has the response and error bits added but keeps the length
            // the request claimed.
            std::snprintf(want, sizeof want, "%04x %d %02x %s",
                          get32(c.req.data(), 0) | CRYPTO_RESP | CRYPTO_ERROR, 3, c.want_code,
                          eventstr(c.want_code));
            EXPECT_EQ(last_stats(), want);
        }
    }
    // A DSA key for the cookie is refused as no usable public key.
    pkey_ptr params(keyfile_dsa_params(512, nullptr, nullptr));
    pkey_ptr dsa(keyfile_dsa_key(params.get()));
    ASSERT_TRUE(dsa);
    u_char *der = nullptr;
    // The key is encoded correctly, so decoding succeeds and the refusal has to come from its
    // type: DSA can sign but not encrypt.
    const int dlen = i2d_PUBKEY(dsa.get(), &der);
    std::vector<u_char> key(der, der + dlen);
    OPENSSL_free(der);
    EXPECT_EQ(answer(field(CRYPTO_COOK, 3, ts, 0, key, {})), 8);
    EXPECT_NE(last_stats().find(" 104 bad_or_missing_public_key"), std::string::npos)
        << last_stats();

    // A field that would end past octet 2096 is left out.
    std::memset(&out, 0, sizeof out);
    struct exten *ep = crypto_args(&peer, CRYPTO_ASSOC, 7, nullptr);
    // The field needs 32 octets, and 2088 + 32 = 2120 goes past the limit. The same template fits
    // at offset 48 in the next call.
    EXPECT_EQ(crypto_xmit(&peer, &out.p, nullptr, 2096 - 8, ep, 0), 0);
    EXPECT_EQ(crypto_xmit(&peer, &out.p, nullptr, 48, ep, 0), 32);
    // The remembered opcode keeps the template's length of 24, not the 32 octets sent.
    EXPECT_EQ(peer.opcode, CRYPTO_ASSOC | 24u);
    std::free(ep);

    // A SIGN request while the host certificate is not valid is not sent.
    stats_lines.clear();
    const uint64_t first = cert_host->first64;
    // A start after the end leaves no moment at which the certificate is valid, whatever the clock
    // says.
    cert_host->first64 = cert_host->last64 + 1;
    ep = crypto_args(&peer, CRYPTO_SIGN, 7, nullptr);
    EXPECT_EQ(crypto_xmit(&peer, &out.p, nullptr, 48, ep, 0), 0);
    // The low part 0018 is the template length of 24. The event code 10a is printed in
    // hexadecimal.
    EXPECT_EQ(last_stats(), "42060018 7 10a host_certificate_expired");
    // The certificate belongs to the host, so its start is put back. The same template then goes
    // out signed.
    cert_host->first64 = first;
    EXPECT_GT(crypto_xmit(&peer, &out.p, nullptr, 48, ep, 0), 24);
    std::free(ep);
}

TEST_F(Xmit, AutoResponseWithoutAssociationLeavesTheOfferAlone)
{
    ASSERT_EQ(make_keylist(&peer, &local), XEVNT_OK);
    // The offer must be pending at the start, otherwise finding it untouched later would prove
    // nothing.
    ASSERT_NE(peer.flags & FLAG_ASSOC, 0u);
    // The association the request names, as the server reply finds it.
    struct peer *saved = assoc_hash[peer.associd & 127];
    // Puts the fixture's peer at the head of its hash chain, where the low seven bits of the ID
    // select the chain. The old head is put back right after the call, because the peer does not
    // outlive the test.
    peer.aid_link = saved;
    assoc_hash[peer.associd & 127] = &peer;
    const int len = answer(bare(CRYPTO_AUTO, peer.associd));
    assoc_hash[peer.associd & 127] = saved;
    EXPECT_GT(len, 24);
    EXPECT_EQ(get32(at(48), 16), 8u);
    // A reply made without a peer may quote the key list values but must not mark them as
    // delivered.
    EXPECT_NE(peer.flags & FLAG_ASSOC, 0u);
    // Its own transmit path spends it.
    std::memset(&out, 0, sizeof out);
    struct exten *ep = crypto_args(&peer, CRYPTO_AUTO | CRYPTO_RESP, peer.assoc, nullptr);
    EXPECT_GT(crypto_xmit(&peer, &out.p, nullptr, 48, ep, 0), 24);
    // Sending through the association clears the flag, so the offer is made only once.
    EXPECT_EQ(peer.flags & FLAG_ASSOC, 0u);
    std::free(ep);
    key_expire(&peer);
}

TEST_F(Xmit, StoredRequestWhoseValueLeavesItsLength)
{
    // A request kept from an earlier packet claims more value than it has.
    auto req = field(CRYPTO_COOK, 9, crypto_time(), 0, text("0123456789abcdef"), {});
    // Overwrites only the value length. The field still says 20 + 16 + 4 = 40 octets in all, so
    // the two contradict each other.
    put32(req, 16, 400);
    packet(MODE_ACTIVE, {req});
    // The receive step accepts and stores this request, so the contradiction has to be caught when
    // the answer is built.
    ASSERT_EQ(crypto_recv(&peer, &rb), XEVNT_OK);
    ASSERT_NE(peer.cmmd, nullptr);
    // Turns the stored request into a response in place before it is handed to crypto_xmit.
    const u_int32 op = htonl(get32(reinterpret_cast<u_char *>(peer.cmmd), 0) | CRYPTO_RESP);
    std::memcpy(peer.cmmd, &op, 4);
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(crypto_xmit(&peer, &out.p, nullptr, 48, peer.cmmd, 0), 8);
    EXPECT_NE(last_stats().find(" 101 bad_field_format_or_length"), std::string::npos);
}

// A DSA sign key: the signature goes out with its own DER length, and a
// peer's padded to the key size verifies as well; longer is refused.
TEST_F(Engine, DsaSignaturesOfEveryLength)
{
    pkey_ptr params(keyfile_dsa_params(512, nullptr, nullptr));
    pkey_ptr dsa(keyfile_dsa_key(params.get()));
    ASSERT_TRUE(dsa);
    // The sign key, digest and size are globals. They are saved here because the replacement key
    // is freed at the end of this test.
    EVP_PKEY *const saved_key = sign_pkey;
    const EVP_MD *const saved_md = sign_digest;
    const u_int saved_len = sign_siglen;
    sign_pkey = dsa.get();
    sign_digest = EVP_sha1();
    // For DSA this is the largest size a signature can have. The DER form holds two integers whose
    // lengths vary, so a given signature may be shorter.
    sign_siglen = static_cast<u_int>(EVP_PKEY_get_size(dsa.get()));
    // The peer must verify with the same key and digest that sign_bytes now uses.
    peer.pkey = dsa.get();
    peer.digest = EVP_sha1();
    peer.crypto = 0x1;
    const u_int32 ts = crypto_time();
    const auto v = words({0x12345678, 10});
    int shorter = 0;
    for (int i = 0; i < 8; i++) {
        // The file stamp stays one second before the first time stamp, so the stamps are valid in
        // each round.
        auto sig = sign_bytes(ts + static_cast<u_int32>(i), ts - 1, v);
        ASSERT_FALSE(sig.empty());
        ASSERT_LE(sig.size(), sign_siglen);
        shorter += sig.size() < sign_siglen;
        packet(MODE_SERVER, {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts + i, ts - 1, v, sig)});
        EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_OK) << i;
        auto padded = sig;
        // resize fills up with zeros, which the check must tolerate behind the DER data.
        padded.resize(sign_siglen);
        // Drops the value just stored, so the next packet is judged on its signature and not
        // against the previous one.
        value_free(&peer.recval);
        packet(MODE_SERVER, {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts + i, ts - 1, v, padded)});
        EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_OK) << i;
        // Four octets beyond the largest possible size have to be refused for their length.
        padded.resize(sign_siglen + 4);
        value_free(&peer.recval);
        packet(MODE_SERVER, {field(CRYPTO_AUTO | CRYPTO_RESP, 7, ts + i, ts - 1, v, padded)});
        EXPECT_EQ(crypto_recv(&peer, &rb), XEVNT_SGL) << i;
        value_free(&peer.recval);
    }
    // Guards the test itself: if no signature came out short, the unpadded case was never tried.
    EXPECT_GT(shorter, 0) << "no signature shorter than the key size in 8 tries";
    sign_pkey = saved_key;
    sign_digest = saved_md;
    sign_siglen = saved_len;
}

// ---- an association's Autokey state when it goes ----

// Every Autokey hold an association can have, as the exchange leaves them:
// values with signatures, a stored request, the names, the remote's keys,
// a certificate of the trail and a signed key list.
static void fill_autokey_state(struct peer *p, endpt *local)
{
    // Gives a value a heap buffer of zeros and a signature, so that both allocations have to be
    // released with the association.
    auto value_of = [](struct value *v, size_t len) {
        v->tstamp = htonl(crypto_time());
        v->vallen = htonl(static_cast<u_int32>(len));
        v->ptr = static_cast<u_char *>(emalloc_zero(len));
        crypto_sign_value(v);
    };
    value_of(&p->recval, sizeof(struct autokey));
    value_of(&p->cookval, 4);
    value_of(&p->encrypt, 64);
    p->cmmd = static_cast<struct exten *>(emalloc_zero(32));
    p->subject = estrdup("beta");
    p->issuer = estrdup("alpha");
    // The association will drop a reference to this key when it goes. The extra one taken here
    // keeps the host's key alive.
    ASSERT_EQ(EVP_PKEY_up_ref(host_pkey), 1);
    p->pkey = host_pkey;
    p->grpkey = BN_new();
    p->iffval = BN_new();
    ASSERT_NE(cinfo, nullptr);
    // Certificates are counted by reference. The caller compares the count before and after, so
    // this hold has to be released exactly once.
    cert_hold(cinfo);
    p->xinfo = cinfo;
    p->pcookie = 0x11223344;
    ASSERT_EQ(make_keylist(p, local), XEVNT_OK);
    // The list is signed only while the system is synchronized, and without a signature there
    // would be nothing here to leak.
    ASSERT_NE(p->sndval.sig, nullptr);
}

TEST_F(Engine, RemovedAssociationLeavesNoAutokeyStateBehind)
{
    // Freed without a double free whether or not a restart came first, as
    // a timeout or a protocol error does; a sanitizer build sees any leak.
    static bool table_ready = false;
    // The peer table is set up once per process, however often the test is repeated.
    if (!table_ready) {
        init_peer();
        table_ready = true;
    }
    // The second round calls peer_clear first, so unpeer meets state that was already released and
    // must not release it again.
    for (const bool cleared_first : {false, true}) {
        SCOPED_TRACE(cleared_first ? "restarted, then removed" : "removed");
        sockaddr_u remote = addr("192.0.2.44");
        struct peer *p = newpeer(&remote, nullptr, &local, MODE_ACTIVE, NTP_VERSION, 6, 6,
                                 FLAG_SKEY, MDF_UCAST, 0, 0, nullptr);
        ASSERT_NE(p, nullptr);
        // Taken before the state is filled in, so it does not count the association's own hold.
        const u_int refs = cinfo->refs;
        // An ASSERT inside the helper returns only from the helper. This wrapper stops the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(fill_autokey_state(p, &local));
        // The key IDs are copied because the list itself is freed with the association. keynumber
        // is the last index, hence the + 1.
        const std::vector<keyid_t> keys(p->keylist, p->keylist + p->keynumber + 1);
        // Shows that the keys are really installed at this point; otherwise finding none at the
        // end would prove nothing.
        ASSERT_EQ(std::count_if(keys.begin(), keys.end(), authhavekey),
                  static_cast<long>(keys.size()));
        if (cleared_first)
            peer_clear(p, "CRYP");
        unpeer(p);
        // Its session keys no longer authenticate anything.
        const auto kept = std::count_if(keys.begin(), keys.end(), authhavekey);
        EXPECT_EQ(kept, 0) << "of " << keys.size() << " session keys";
        EXPECT_EQ(cinfo->refs, refs);
    }
}
