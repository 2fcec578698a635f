// clockprobe's packet checks: the request, one table of crafted replies
// through process_pkt, the offset on exact stamps, and handle_pkt's result
// line, digits and single adjustment of the clock.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clockprobe.h"
#include "clockprobe_crypto.h"
#include "clockprobe_test_support.h"
#include "kod_management.h"
#include "log_capture.h"
#include "networking.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"
#include "output_capture.h"
#include "simclock.h"
#include "utilities.h"

namespace {

// Builds replies octet by octet and runs them through the packet code in two stages: process_pkt
// decides whether a reply is acceptable, and handle_pkt turns that verdict into a log line, a
// stored kiss code or a clock change. Digests are computed here directly with OpenSSL, so the MAC
// code is checked against an independent result. Settings, key list, adjustment flags and
// simulated clock are program-wide; the fixture resets them before each test, and tests that loop
// over cases reset what they change.
constexpr u_int32 kJan1970 = 2208988800u;
constexpr u_int32 kXmtSec = 0xe0000000u;  // the request's transmit stamp
constexpr u_int32 kXmtFrac = 0x12345678u;

// The keyed digest is the plain hash of the secret followed by the data, not an HMAC.
std::vector<u_char> digest_of(const EVP_MD *md, const std::string &secret,
                              const std::vector<u_char> &data)
{
    std::vector<u_char> all(secret.begin(), secret.end());
    all.insert(all.end(), data.begin(), data.end());
    u_char out[EVP_MAX_MD_SIZE];
    u_int len = 0;
    EVP_Digest(all.data(), all.size(), out, &len, md, nullptr);
    return {out, out + len};
}

const std::string kMd5Secret = "0123456789";
// The two secrets are 10 and 20 octets long; the key_len values in SetUp must agree with these
// lengths.
const std::string kSha1Secret = "abcdefghijklmnopqrst";

// Stores v in network byte order. There is no bounds check: b must already hold at least at + 4
// octets.
void put32(std::vector<u_char> &b, size_t at, u_int32 v)
{
    const u_int32 n = htonl(v);
    std::memcpy(b.data() + at, &n, 4);
}

// A reply to the request of the fixture: server mode, version 4, stratum
// 2, precision -20, origin = the request's transmit stamp.
struct reply {
    std::vector<u_char> b = std::vector<u_char>(48, 0);
    reply()
    {
        // Leap, version and mode share one octet: 0, 4 and 4 give 0x24.
        b[0] = (0 << 6) | (4 << 3) | 4;
        b[1] = 2;
        // Precision is a signed power of two in seconds, so -20 is stored as the octet 0xec.
        b[3] = static_cast<u_char>(-20);
        std::memcpy(b.data() + 12, "GPS\0", 4);
        // The origin stamp takes octets 24 to 31. It has to echo the request's transmit stamp, or
        // the reply is refused.
        put32(b, 24, kXmtSec);
        put32(b, 28, kXmtFrac);
    }
    reply &li_vn_mode(int li, int vn, int mode)
    {
        b[0] = static_cast<u_char>((li << 6) | (vn << 3) | mode);
        return *this;
    }
    reply &stratum(int s)
    {
        b[1] = static_cast<u_char>(s);
        return *this;
    }
    reply &refid(const char *code)
    {
        // Copies exactly four octets, so code must have at least that many; no terminator is
        // stored.
        std::memcpy(b.data() + 12, code, 4);
        return *this;
    }
    reply &bad_origin()
    {
        // Only the seconds change. The fraction still matches the request, which is why the log
        // shows 11111111.12345678.
        put32(b, 24, 0x11111111);
        return *this;
    }
    reply &length(size_t n)
    {
        // Shortens as well as lengthens, filling with zeros. Applied after mac() it cuts the
        // digest: 72 octets with SHA1 become 68, leaving 16 of its 20 octets.
        b.resize(n, 0);
        return *this;
    }
    reply &word(size_t index, u_int32 v)
    {
        // index counts 32-bit words behind the header, so word 0 is at octet 48. The packet grows
        // to hold the word but is never shortened.
        if (b.size() < 48 + 4 * index + 4)
            b.resize(48 + 4 * index + 4, 0);
        put32(b, 48 + 4 * index, v);
        return *this;
    }
    // Appends a key identifier and a digest over everything so far; extra
    // octets lengthen the digest field, wrong spoils its first octet.
    reply &mac(u_int32 keyid, const EVP_MD *md, const std::string &secret, size_t extra = 0,
               bool wrong = false)
    {
        // The digest covers the reply as it stands now, so header changes and extension words must
        // come before mac() in a chain.
        std::vector<u_char> d = digest_of(md, secret, b);
        if (wrong)
            d[0] ^= 0xff;
        d.resize(d.size() + extra, 0x5a);
        const size_t at = b.size();
        b.resize(at + 4 + d.size());
        put32(b, at, keyid);
        std::memcpy(b.data() + at + 4, d.data(), d.size());
        return *this;
    }
};

// Holds two keys, the request that replies must answer and the sender's address. The request
// carries only a transmit stamp, the field the origin check compares.
class PacketTest : public ::testing::Test {
protected:
    key md5_key{};
    key sha1_key{};
    pkt request{};
    sockaddr_u sender{};

    void SetUp() override
    {
        init_lib();
        cp_test::log_every_line();
        simclock::reset();
        kod_reset();
        // The secret is copied in afterwards as raw octets; its length is given by the third
        // value.
        md5_key = key{nullptr, 1, 10, "M", {}};
        std::memcpy(md5_key.key_seq, kMd5Secret.data(), kMd5Secret.size());
        sha1_key = key{nullptr, 2, 20, "SHA1", {}};
        std::memcpy(sha1_key.key_seq, kSha1Secret.data(), kSha1Secret.size());
        // The list runs from the MD5 key to the SHA1 key. Both are members of the fixture, so
        // key_ptr must be cleared in TearDown before they go away.
        md5_key.next = &sha1_key;
        key_ptr = &md5_key;
        probe_settings = clockprobe_settings{};
        time_adjusted = 0;
        time_derived = 0;
        steplimit = 0;
        std::memset(&request, 0, sizeof request);
        request.xmt.l_ui = htonl(kXmtSec);
        request.xmt.l_uf = htonl(kXmtFrac);
        AF(&sender) = AF_INET;
        inet_pton(AF_INET, "192.0.2.7", &sender.sa4.sin_addr);
        SET_PORT(&sender, 123);
        // A value inherited from the environment would change the time that handle_pkt reports and
        // keep it from setting the clock.
        unsetenv("CLOCKPROBE_PRETEND_TIME");
    }
    void TearDown() override { key_ptr = nullptr; }

    int check(const std::vector<u_char> &b)
    {
        // With a buffer of exactly the received size, a read beyond the packet leaves the
        // allocation, where a memory checker can see it.
        std::vector<u_char> copy = b;  // exactly the received octets
        return process_pkt(reinterpret_cast<const pkt *>(copy.data()), &sender,
                           static_cast<int>(copy.size()), MODE_SERVER, &request, "sock_cb");
    }
};

TEST_F(PacketTest, RequestLayout)
{
    ntpver = 4;
    pkt x{};
    // These seconds already count from 1900, the NTP epoch, which lies kJan1970 seconds before the
    // Unix one. Half a second becomes the fraction 0x80000000.
    struct timeval tv = {static_cast<time_t>(kJan1970) + 1000, 500000};
    EXPECT_EQ(generate_pkt(&x, &tv, -1, nullptr), 48);
    const u_char *o = pkt_octets(&x);
    // Leap 3 (not synchronised), version 4 and mode 3 (client) make 0xe3.
    EXPECT_EQ(o[0], (3 << 6) | (4 << 3) | 3);
    EXPECT_EQ(o[1], 0);
    EXPECT_EQ(o[2], 8);
    EXPECT_EQ(pkt_get_u32(&x, 40), kJan1970 + 1000);
    EXPECT_EQ(pkt_get_u32(&x, 44), 0x80000000u);
    for (int i = 3; i < 40; i++)
        EXPECT_EQ(o[i], 0) << i;

    // With a key: key identifier at 48, the digest of (secret, header) behind it.
    EXPECT_EQ(generate_pkt(&x, &tv, 1, &md5_key), 68);
    EXPECT_EQ(pkt_get_u32(&x, 48), 1u);
    // o points into x, so this copies the header just generated. The digest covers these 48 octets
    // but not the key identifier.
    const std::vector<u_char> head(o, o + 48);
    const std::vector<u_char> want = digest_of(EVP_md5(), kMd5Secret, head);
    EXPECT_EQ(std::vector<u_char>(o + 52, o + 68), want);
    EXPECT_EQ(generate_pkt(&x, &tv, 2, &sha1_key), 72);

    // A key that makes no digest: the request goes without one.
    key none{nullptr, 3, 3, "NOSUCH", "abc"};
    EXPECT_EQ(generate_pkt(&x, &tv, 3, &none), 48);

    // Version 0 is sent as asked; out-of-range values are clamped.
    ntpver = 0;
    generate_pkt(&x, &tv, -1, nullptr);
    EXPECT_EQ(o[0], (3 << 6) | 3);
    // Leap 5 becomes 3, version 9 becomes 4 and mode 12 becomes 3.
    set_li_vn_mode(&x, 5, 9, 12);
    EXPECT_EQ(o[0], (3 << 6) | (4 << 3) | 3);
    // ntpver is program-wide and SetUp does not reset it.
    ntpver = 4;
}

TEST_F(PacketTest, ReplyChecks)
{
    struct tc {
        const char *what;
        std::vector<u_char> data;
        bool auth;
        int rc;           // 0: the length
        const char *log;  // expected in the log, or null
        const char *out;  // expected on standard output, or null
    };
    const EVP_MD *md5 = EVP_md5();
    const EVP_MD *sha1 = EVP_sha1();
    // A bare word behind the header counts as a crypto-NAK whatever its value, 0 or 7. Like an
    // unknown key it is only reported unless authentication is required; a known key with a wrong
    // digest fails either way. The kiss-code cases also fix the order of the checks: DENY with a
    // bad MAC gives -3 and with a wrong origin -2, so neither reaches the -4 of a genuine refusal.
    const std::vector<tc> cases = {
        {"plain 48", reply().b, false, 0, nullptr, nullptr},
        {"44 octets", reply().length(44).b, false, -2,
         "sock_cb: Incredible packet length: 44.  Discarding.", nullptr},
        {"50 octets", reply().length(50).b, false, -2, "Incredible packet length: 50", nullptr},
        {"crypto-NAK", reply().word(0, 0).b, false, 0, nullptr, "Crypto NAK = 0x00000000\n"},
        {"crypto-NAK, -a", reply().word(0, 7).b, true, -3, nullptr, "Crypto NAK = 0x00000007\n"},
        {"unknown key", reply().mac(99, md5, kMd5Secret).b, false, 0, nullptr,
         "unrecognized key ID = 0x00000063\n"},
        {"unknown key, -a", reply().mac(99, md5, kMd5Secret).b, true, -3, nullptr,
         "unrecognized key ID"},
        {"MD5 good", reply().mac(1, md5, kMd5Secret).b, false, 0, nullptr, nullptr},
        {"MD5 good, -a", reply().mac(1, md5, kMd5Secret).b, true, 0, nullptr, nullptr},
        {"MD5 wrong", reply().mac(1, md5, kMd5Secret, 0, true).b, false, -3, nullptr, nullptr},
        {"MD5 in a 20-octet field", reply().mac(1, md5, kMd5Secret, 4).b, true, 0, nullptr,
         nullptr},
        {"SHA1 good", reply().mac(2, sha1, kSha1Secret).b, true, 0, nullptr, nullptr},
        {"SHA1 in a 16-octet field", reply().mac(2, sha1, kSha1Secret).length(68).b, true, -3,
         nullptr, nullptr},
        {"SHA1 with the MD5 key", reply().mac(1, sha1, kMd5Secret).b, false, -3, nullptr, nullptr},
        {"two words", reply().length(56).b, false, -2, "Incredible packet length: 56", nullptr},
        {"three words", reply().length(60).b, false, -2, "Incredible packet length: 60", nullptr},
        {"four words", reply().length(64).b, false, -2, "Incredible packet length: 64", nullptr},
        // 132 octets: a field of (56 + 7) / 4 = 15 words leaves a key and a 20-octet digest ...
        {"extension 56 + SHA1", reply().word(0, 56).length(108).mac(2, sha1, kSha1Secret).b, true,
         0, nullptr, nullptr},
        // ... one of (60 + 7) / 4 = 16 words a key and a 16-octet digest.
        {"extension 60 + MD5", reply().word(0, 60).length(112).mac(1, md5, kMd5Secret).b, true, 0,
         nullptr, nullptr},
        {"extension too short", reply().word(0, 8).length(132).b, false, -2,
         "Incredible packet length: 132", nullptr},
        {"extension too long", reply().word(0, 400).length(132).b, false, -2,
         "Incredible packet length: 132", nullptr},
        {"version 0", reply().li_vn_mode(0, 0, 4).b, false, -1,
         "sock_cb: Packet shows wrong version (0)", nullptr},
        {"version 5", reply().li_vn_mode(0, 5, 4).b, false, -1, "Packet shows wrong version (5)",
         nullptr},
        {"version 1", reply().li_vn_mode(0, 1, 4).b, false, 0, nullptr, nullptr},
        {"symmetric passive", reply().li_vn_mode(0, 4, 2).b, false, 0, nullptr, nullptr},
        {"broadcast mode", reply().li_vn_mode(0, 4, 5).b, false, -1, "sock_cb: mode 5 stratum 2",
         nullptr},
        {"DENY", reply().li_vn_mode(3, 4, 4).stratum(0).refid("DENY").b, false, -4, nullptr,
         nullptr},
        {"RSTR", reply().li_vn_mode(3, 4, 4).stratum(0).refid("RSTR").b, false, -4, nullptr,
         nullptr},
        {"RATE", reply().li_vn_mode(3, 4, 4).stratum(0).refid("RATE").b, false, -5, nullptr,
         nullptr},
        {"DENY, wrong origin", reply().li_vn_mode(3, 4, 4).stratum(0).refid("DENY").bad_origin().b,
         false, -2, "192.0.2.7 response org expected to match sent xmt", nullptr},
        {"RATE, wrong origin", reply().li_vn_mode(3, 4, 4).stratum(0).refid("RATE").bad_origin().b,
         false, -2, "sent xmt: e0000000.12345678", nullptr},
        {"DENY, bad MAC with -a",
         reply().li_vn_mode(3, 4, 4).stratum(0).refid("DENY").mac(1, md5, kMd5Secret, 0, true).b,
         true, -3, nullptr, nullptr},
        {"X code", reply().li_vn_mode(3, 4, 4).stratum(0).refid("XDEN").b, false, -1,
         "sock_cb: 192.0.2.7 not in sync, skipping this server", nullptr},
        {"INIT", reply().li_vn_mode(3, 4, 4).stratum(0).refid("INIT").b, false, -1, "not in sync",
         nullptr},
        {"leap 3", reply().li_vn_mode(3, 4, 4).b, false, -1, "not in sync", nullptr},
        {"origin mismatch", reply().bad_origin().b, false, -2, "resp org: 11111111.12345678",
         nullptr},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        probe_settings.authenticate = c.auth;
        log_capture log;
        testing::internal::CaptureStdout();
        const int rc = check(c.data);
        // Capturing ends before the checks below, so that their own failure messages are not
        // swallowed.
        const std::string out = testing::internal::GetCapturedStdout();
        // An accepted packet returns its length, which the table writes as 0.
        EXPECT_EQ(rc, c.rc == 0 ? static_cast<int>(c.data.size()) : c.rc);
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        } else {
            // A null log entry demands silence, whereas a null out entry leaves standard output
            // unchecked.
            EXPECT_EQ(log.text(), "");
        }
        if (c.out != nullptr) {
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
        }
    }
}

TEST_F(PacketTest, OffsetOnExactStamps)
{
    const u_int32 s = 0xe1000000u;
    reply r;
    // Root delay and dispersion are 16.16 fixed point: 0x18000 / 65536 = 1.5 and 0x4000 / 65536 =
    // 0.25.
    put32(r.b, 4, 0x00018000);  // root delay 1.5 s
    put32(r.b, 8, 0x00004000);  // root dispersion 0.25 s
    r.b[3] = static_cast<u_char>(-10);
    put32(r.b, 24, s);  // origin
    put32(r.b, 28, 0);
    put32(r.b, 32, s + 1);  // receive: origin + 1.5 s
    put32(r.b, 36, 0x80000000u);
    put32(r.b, 40, s + 2);  // transmit: origin + 2 s
    put32(r.b, 44, 0);
    const auto *p = reinterpret_cast<const pkt *>(r.b.data());

    struct tc {
        struct timeval dst;
        double offset;
    };
    // The offset is the mean of t21 = receive - origin and t34 = transmit - arrival. With t21 =
    // 1.5 and arrival at origin + 1 s, t34 is 2 - 1 = 1 and the offset is (1.5 + 1) / 2 = 1.25.
    // Arrival times are Unix times, so kJan1970 is taken off.
    const tc cases[] = {
        {{static_cast<time_t>(s - kJan1970) + 1, 0}, 1.25},       // t34 = 1.0
        {{static_cast<time_t>(s - kJan1970) + 3, 500000}, -0.0},  // t34 = -1.5
        {{static_cast<time_t>(s - kJan1970) + 4, 0}, -0.25},      // t34 = -2.0
    };
    for (const tc &c : cases) {
        double offset, precision, dist;
        offset_calculation(p, 48, &c.dst, &offset, &precision, &dist);
        const double t21 = 1.5;
        // The same formula solved for t34, so the table needs to list only the offset.
        const double t34 = 2.0 * c.offset - t21;
        EXPECT_DOUBLE_EQ(offset, c.offset);
        EXPECT_DOUBLE_EQ(precision, 1.0 / 1024);
        EXPECT_DOUBLE_EQ(dist, (std::fabs(t21 + t34) + 1.5) / 3.0 + 0.25 + 1.5e-5);
    }
}

// A usable reply to the simulated clock's now: offset 0.375 s exactly.
std::vector<u_char> usable_now(int precision)
{
    // Whole seconds only: the offset is exact while the simulated clock stands on a full second
    // and is not moved before the reply is handled. Then t21 = 0.5, t34 = 0.25 and their mean is
    // 0.375.
    const int64_t now_s = simclock::sim_ns() / 1000000000;
    const u_int32 sec = static_cast<u_int32>(now_s) + kJan1970;
    reply r;
    r.b[3] = static_cast<u_char>(precision);
    put32(r.b, 24, sec - 1);  // origin now - 0.25
    put32(r.b, 28, 0xc0000000u);
    put32(r.b, 32, sec);  // receive now + 0.25
    put32(r.b, 36, 0x40000000u);
    put32(r.b, 40, sec);  // transmit now + 0.25
    put32(r.b, 44, 0x40000000u);
    return r.b;
}

TEST_F(PacketTest, ResultLineAndDigits)
{
    // A finer precision shows more decimals, up to six: 0.375 appears as 0.4 with one digit and as
    // 0 with none, which is what a precision of a second or more gives.
    const struct {
        int precision;
        const char *offset;
    } cases[] = {
        {-6, "+0.4 "},       {-10, "+0.375 "}, {-20, "+0.375000 "},
        {-25, "+0.375000 "}, {0, "+0 "},       {3, "+0 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.precision);
        const std::vector<u_char> b = usable_now(c.precision);
        log_capture log;
        EXPECT_EQ(handle_pkt(48, reinterpret_cast<const pkt *>(b.data()), &sender, "ntp.example"),
                  0);
        const std::string text = log.text();
        EXPECT_NE(text.find("]: 2026-01-01 00:00:00.000000 (+0000) "), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(" ") + c.offset + "+/- "), std::string::npos) << text;
        EXPECT_NE(text.find(" ntp.example 192.0.2.7 s2\n"), std::string::npos) << text;
    }
    // Still 1 after six usable replies: it is a flag, not a count.
    EXPECT_EQ(time_derived, 1);
    // SetUp leaves both step and slew off, so results are reported without touching the clock.
    EXPECT_TRUE(simclock::calls().empty());

    // Stratum 0 is shown as 16; a name that is the address shows it once.
    std::vector<u_char> b = usable_now(-20);
    b[1] = 0;
    log_capture log;
    handle_pkt(48, reinterpret_cast<const pkt *>(b.data()), &sender, "192.0.2.7");
    EXPECT_NE(log.text().find(" 192.0.2.7 s16\n"), std::string::npos) << log.text();
}

TEST_F(PacketTest, SetsTheClockOnce)
{
    const std::vector<u_char> b = usable_now(-20);
    const auto *p = reinterpret_cast<const pkt *>(b.data());
    struct tc {
        bool step, slew;
        double limit;
        const char *call;
    };
    const tc cases[] = {
        {true, false, 0.0, "clock_settime"}, {false, true, 0.0, "adjtime"},
        {true, true, 0.5, "adjtime"},        // within the limit: slewed
        {true, true, 0.375, "adjtime"},      // exactly the limit: slewed
        {true, true, 0.2, "clock_settime"},  // beyond it: stepped
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.call);
        // Puts the clock back to its start, for which the reply in b was built; after an
        // adjustment the offset would no longer be 0.375. It also empties the list of recorded
        // calls.
        simclock::reset();
        time_adjusted = 0;
        sys_residual = 0;
        probe_settings.step = c.step;
        probe_settings.slew = c.slew;
        steplimit = c.limit;
        log_capture log;
        EXPECT_EQ(handle_pkt(48, p, &sender, "a"), 0);
        // The second reply finds time_adjusted set, so it is logged with " [excess]" and makes no
        // further clock call.
        EXPECT_EQ(handle_pkt(48, p, &sender, "b"), 0);
        const auto calls = simclock::calls();
        // An assertion that ends the test on failure, because calls[0] is read next.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(simclock::call_name(calls[0].kind), c.call);
        EXPECT_EQ(time_adjusted, 1);
        EXPECT_EQ(log.count(" [excess]"), 1) << log.text();
    }

    // A failed adjustment: 1, and a later reply may try again.
    simclock::reset();
    // The simulated clock now refuses changes with EPERM. time_adjusted has to stay 0, or the
    // retry below would be treated as excess.
    simclock::set_faults(simclock::kFaultEperm);
    time_adjusted = 0;
    probe_settings.step = true;
    probe_settings.slew = false;
    {
        log_capture log;
        EXPECT_EQ(handle_pkt(48, p, &sender, "a"), 1);
        EXPECT_EQ(time_adjusted, 0);
        EXPECT_NE(log.text().find("step-systime: Operation not permitted"), std::string::npos);
    }
    simclock::set_faults(0);
    EXPECT_EQ(handle_pkt(48, p, &sender, "a"), 0);
    EXPECT_EQ(time_adjusted, 1);

    // A pretend time: the line for that second, the clock left alone.
    simclock::reset();
    // Stepping is still enabled and no adjustment is on record, so the empty call list below can
    // only be due to the pretend time.
    time_adjusted = 0;
    setenv("CLOCKPROBE_PRETEND_TIME", "1500000000", 1);
    log_capture log;
    EXPECT_EQ(handle_pkt(48, p, &sender, "a"), 0);
    EXPECT_TRUE(simclock::calls().empty());
    EXPECT_NE(log.text().find("]: 2017-07-14 02:40:00.000000 (+0000) "), std::string::npos)
        << log.text();
    unsetenv("CLOCKPROBE_PRETEND_TIME");
}

TEST_F(PacketTest, HandleResults)
{
    reply r;
    r.li_vn_mode(3, 4, 4).stratum(0).refid("DENY");
    const auto *p = reinterpret_cast<const pkt *>(r.b.data());
    log_capture log;
    // A refusal is stored under the sender's numeric address, not the host name, so that is the
    // key for the search below.
    EXPECT_EQ(handle_pkt(RC_KOD_DENY, p, &sender, "ntp.example"), 1);
    EXPECT_NE(log.text().find("KOD code DENY from 192.0.2.7 ntp.example"), std::string::npos);
    kod_entry *e = nullptr;
    ASSERT_EQ(search_entry("192.0.2.7", &e), 1);
    EXPECT_STREQ(e->type, "DENY");
    std::free(e);
    EXPECT_EQ(handle_pkt(RC_KOD_RATE, p, &sender, "x"), 1);
    EXPECT_EQ(handle_pkt(RC_AUTH_FAILED, p, &sender, "x"), 1);
    EXPECT_EQ(handle_pkt(RC_PACKET_UNUSABLE, p, &sender, "x"), 1);
    EXPECT_EQ(handle_pkt(0, p, &sender, "x"), 1);
    // A code outside the known set, like a length of 0, ends as 1, the general failure result.
    EXPECT_EQ(handle_pkt(-9, p, &sender, "x"), 1);
    // The one result that gives -1, which lets a caller tell an unusable server from the other
    // failures.
    EXPECT_EQ(handle_pkt(RC_SERVER_UNUSABLE, p, &sender, "x"), -1);
    EXPECT_EQ(time_derived, 0);
}

}  // namespace

namespace {

TEST(TextForms, HostTextAndDump)
{
    sockaddr_u a{};
    AF(&a) = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &a.sa6.sin6_addr);
    SET_SCOPE(&a, 3);
    // The given name equals the printed address, including the scope "%3", so it is not shown
    // twice.
    EXPECT_STREQ(hostnameaddr("fe80::1%3", &a), "fe80::1%3");
    EXPECT_STREQ(hostnameaddr("ntp.example", &a), "ntp.example fe80::1%3");
    const std::string longname(120, 'n');
    // 120 + 1 + 9 characters and the terminator do not fit 128 octets.
    EXPECT_STREQ(hostnameaddr(longname.c_str(), &a), "hostnameaddr ERROR have 128 (131 needed)");

    const u_char octets[10] = {0, 1, 2, 3, 4, 5, 6, 7, 0xab, 0xff};
    const std::string dash(80, '-');
    // Eight octets go on a row, each as a decimal index and an unpadded hex value, so the ten here
    // fill one row and start a second. Each entry ends in a tab, even the last of a row.
    EXPECT_EQ(output_capture::written([&](FILE *f) { pkt_output(octets, 10, f); }),
              dash +
                  "\n0: 0 \t1: 1 \t2: 2 \t3: 3 \t4: 4 \t5: 5 \t6: 6 \t7: 7 \t\n8: ab \t9: ff \t\n" +
                  dash + "\n");
}

}  // namespace
