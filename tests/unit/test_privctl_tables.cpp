// privctl's configuration items and statistics displays without a server:
// the items each change command builds (against octets scapy encoded from
// the same values), the refusals that build nothing, the word tables, and
// the displays of crafted records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lfp_of.h"
#include "ntp_request.h"
#include "ntp_restrict_flags.h"
#include "ntp_shortfp.h"
#include "ntp_stdlib.h"
#include "output_capture.h"
#include "privctl.h"

using namespace privctl;

namespace {

// A command line converted as the shell converts it for its row.
parse cmdline(const char *keyword, const std::vector<std::string> &words)
{
    static std::deque<std::string> keep;
    const xcmd *row = nullptr;
    for (const xcmd *x = opcmds; x->keyword != nullptr; x++)
        if (std::strcmp(x->keyword, keyword) == 0)
            row = x;
    EXPECT_NE(row, nullptr) << keyword;
    parse p{};
    p.keyword = keyword;
    for (const std::string &w : words) {
        keep.push_back(w);
        const int code = p.nargs < size_t(MAXARGS) ? row->arg[p.nargs] : (OPT | NTP_STR);
        EXPECT_EQ(getarg(keep.back().c_str(), code, &p.argval[p.nargs]), 1) << w;
        p.nargs++;
    }
    return p;
}

std::string hex(const query_items &q)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u_char c : q.data) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string zeros(size_t octets) { return std::string(octets * 2, '0'); }

struct Captured {
    std::string out, err;
    bool built = false;
    query_items q;
};

template <class F>
Captured capture(F build)
{
    Captured c;
    c.out = output_capture::written([&](FILE *fp) {
        testing::internal::CaptureStderr();
        c.built = build(fp, &c.q);
        c.err = testing::internal::GetCapturedStderr();
    });
    return c;
}

template <class R>
std::string encoded(const std::vector<R> &recs, size_t size)
{
    std::string data(recs.size() * size, '\0');
    for (size_t i = 0; i < recs.size(); i++)
        encode(recs[i], reinterpret_cast<u_char *>(&data[i * size]), size);
    return data;
}

std::string show(int reqcode, const std::string &data, size_t items, size_t size,
                 int impl = PRIV_IMPL_CURRENT, const parse *pcmd = nullptr)
{
    static parse none{};
    return output_capture::written([&](FILE *fp) {
        show_stats_reply(reqcode, pcmd ? pcmd : &none, fp, items, size, data.data(), impl);
    });
}

class PrivctlTables : public testing::Test {
protected:
    void SetUp() override
    {
        init_lib();
        showhostnames = 0;
    }
};

}  // namespace

// ---- items against scapy's encoding ----

TEST_F(PrivctlTables, ConfPeerItems)
{
    const std::string peer_tail = zeros(128 + 4 + 4 + 16);
    struct {
        const char *cmd;
        std::vector<std::string> words;
        int mode;
        bool refc;
        int impl;
        std::string golden;  // from scapy's NTPConfPeer
    } cases[] = {
        {"addserver",
         {"192.0.2.7", "iburst", "minpoll", "4", "maxpoll", "6"},
         3,
         false,
         3,
         "c00002070303040608000000"
         "00000000" +
             peer_tail},
        {"addpeer",
         {"2001:db8::9", "5", "4"},
         1,
         false,
         3,
         "000000000104060a01000000"
         "00000005" +
             zeros(128) +
             "00000001"
             "00000000"
             "20010db8000000000000000000000009"},
        // The legacy form stops before v6_flag.
        {"addpeer",
         {"192.0.2.7", "prefer", "burst", "keyid", "0", "version", "2"},
         1,
         false,
         2,
         "c0000207010206"
         "0a"
         "06"
         "000000"
         "00000000" +
             zeros(128)},
        // The clock mode travels in ttl.
        {"addrefclock",
         {"127.127.1.0", "1", "prefer"},
         3,
         true,
         3,
         "7f7f0100"
         "0303060a"
         "02"
         "01"
         "0000"
         "00000000" +
             peer_tail},
        {"broadcast",
         {"192.0.2.255"},
         5,
         false,
         3,
         "c00002ff"
         "0503060a"
         "00"
         "00"
         "0000"
         "00000000" +
             peer_tail},
    };
    for (const auto &c : cases) {
        const parse p = cmdline(c.cmd, c.words);
        const Captured r = capture([&](FILE *fp, query_items *q) {
            return conf_peer_items(&p, fp, c.mode, c.refc, c.impl, q);
        });
        EXPECT_TRUE(r.built) << c.cmd << r.out << r.err;
        EXPECT_EQ(r.q.count, 1u);
        EXPECT_EQ(r.q.size, c.impl == 3 ? 168u : 144u);
        EXPECT_EQ(hex(r.q), c.golden) << c.cmd;
    }
}

TEST_F(PrivctlTables, ConfPeerRefusals)
{
    struct {
        const char *cmd;
        std::vector<std::string> words;
        bool refc;
        const char *out, *err;
    } cases[] = {
        {"addpeer", {"192.0.2.7", "5", "4", "3"}, false, "*** '3' not understood\n", ""},
        {"addpeer",
         {"192.0.2.7", "minpoll", "2"},
         false,
         "***min/max-poll must be within 3..17\n",
         ""},
        {"addpeer",
         {"192.0.2.7", "maxpoll", "18"},
         false,
         "***min/max-poll must be within 3..17\n",
         ""},
        {"addpeer",
         {"192.0.2.7", "minpoll", "12"},
         false,
         "***min/max-poll must be within 3..17\n",
         ""},
        {"addpeer", {"192.0.2.7", "version", "5"}, false, "***invalid version number: 5\n", ""},
        {"addpeer", {"192.0.2.7", "version", "0"}, false, "***invalid version number: 0\n", ""},
        {"addserver", {"192.0.2.7", "fast"}, false, "*** 'fast' not understood\n", ""},
        {"addserver", {"192.0.2.7", "-3"}, false, "", "*** Value '-3' should be unsigned\n"},
        // keyid and version are no words of addrefclock.
        {"addrefclock", {"127.127.1.0", "1", "keyid"}, true, "*** 'keyid' not understood\n", ""},
        {"addrefclock", {"127.127.1.0", "1", "2"}, true, "*** '2' not understood\n", ""},
    };
    for (const auto &c : cases) {
        const parse p = cmdline(c.cmd, c.words);
        const Captured r = capture(
            [&](FILE *fp, query_items *q) { return conf_peer_items(&p, fp, 1, c.refc, 3, q); });
        EXPECT_FALSE(r.built) << c.words.back();
        EXPECT_EQ(r.q.count, 0u);
        EXPECT_EQ(r.out, c.out) << c.words.back();
        EXPECT_EQ(r.err, c.err) << c.words.back();
    }
    // An IPv6 address for an implementation-2 server.
    const parse p = cmdline("addserver", {"2001:db8::9"});
    const Captured r =
        capture([&](FILE *fp, query_items *q) { return conf_peer_items(&p, fp, 3, false, 2, q); });
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.err, "***Server doesn't understand IPv6 addresses\n");
    // The shell already refuses a word in the clock-mode position.
    arg_v a;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getarg("prefer", opcmds[13].arg[1], &a), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "***Illegal integer value prefer\n");
    EXPECT_STREQ(opcmds[13].keyword, "addrefclock");
}

TEST_F(PrivctlTables, UnpeerRestrictTrapItems)
{
    // unconfig and preset: one item per address.
    parse p = cmdline("unconfig", {"192.0.2.7", "2001:db8::9"});
    query_items q;
    ASSERT_TRUE(unpeer_items(&p, 3, &q));
    EXPECT_EQ(hex(q),
              "c00002070000000000000000000000000000000000000000"
              "000000000000000120010db8000000000000000000000009");
    q = {};
    p = cmdline("preset", {"192.0.2.7"});
    ASSERT_TRUE(unpeer_items(&p, 2, &q));
    EXPECT_EQ(hex(q), "c0000207");

    struct {
        const char *cmd;
        int req;
        std::vector<std::string> words;
        int impl;
        std::string golden;  // from scapy's NTPConfRestrict
    } rcases[] = {
        {"restrict",
         REQ_RESADDFLAGS,
         {"10.0.0.0", "255.0.0.0", "noquery", "nomodify", "ntpport"},
         3,
         "0a000000ff00000000c02000"
         "00000000" +
             zeros(32)},
        {"restrict",
         REQ_RESADDFLAGS,
         {"2001:db8::", "ffff:ffff::", "ignore"},
         3,
         "0000000000000000"
         "00010000"
         "00000001"
         "20010db8000000000000000000000000"
         "ffffffff000000000000000000000000"},
        // The default entry: any mask is sent as 0.
        {"unrestrict",
         REQ_RESSUBFLAGS,
         {"0.0.0.0", "255.0.255.0", "kod", "flake"},
         3,
         "0000000000000000"
         "14000000"
         "00000000" +
             zeros(32)},
        {"delrestrict",
         REQ_UNRESTRICT,
         {"192.0.2.1", "255.255.255.255", "ntpport"},
         2,
         "c0000201ffffffff00002000"},
    };
    for (const auto &c : rcases) {
        p = cmdline(c.cmd, c.words);
        const Captured r = capture(
            [&](FILE *fp, query_items *qq) { return restrict_items(&p, fp, c.req, c.impl, qq); });
        EXPECT_TRUE(r.built) << r.out << r.err;
        EXPECT_EQ(r.q.size, c.impl == 3 ? 48u : 12u);
        EXPECT_EQ(hex(r.q), c.golden) << c.words[0];
    }
    struct {
        const char *cmd;
        int req;
        std::vector<std::string> words;
        const char *out, *err;
    } refused[] = {
        {"restrict",
         REQ_RESADDFLAGS,
         {"10.0.0.0", "255.0.255.0", "noquery"},
         "Invalid mask 255.0.255.0\n",
         ""},
        {"restrict",
         REQ_RESADDFLAGS,
         {"10.0.0.0", "0.0.0.255", "noquery"},
         "Invalid mask 0.0.0.255\n",
         ""},
        {"restrict",
         REQ_RESADDFLAGS,
         {"10.0.0.0", "255.0.0.0", "nothing"},
         "Unknown flag nothing\n",
         ""},
        // The older names of the help text are not accepted words.
        {"restrict",
         REQ_RESADDFLAGS,
         {"10.0.0.0", "255.0.0.0", "lowpriotrap"},
         "Unknown flag lowpriotrap\n",
         ""},
        {"delrestrict",
         REQ_UNRESTRICT,
         {"10.0.0.0", "255.0.0.0", "ignore"},
         "Flag ignore inappropriate\n",
         ""},
        {"restrict",
         REQ_RESADDFLAGS,
         {"10.0.0.0", "ffff::", "ignore"},
         "",
         "***Cannot mix IPv4 and IPv6 addresses\n"},
    };
    for (const auto &c : refused) {
        p = cmdline(c.cmd, c.words);
        const Captured r = capture(
            [&](FILE *fp, query_items *qq) { return restrict_items(&p, fp, c.req, 3, qq); });
        EXPECT_FALSE(r.built);
        EXPECT_EQ(r.q.count, 0u);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }

    // Traps, against scapy's NTPConfTrap.
    q = {};
    p = cmdline("addtrap", {"192.0.2.9"});
    ASSERT_TRUE(trap_items(&p, 3, &q));
    EXPECT_EQ(hex(q),
              "00000000c0000209480f0000"
              "00000000" +
                  zeros(32));
    q = {};
    p = cmdline("clrtrap", {"2001:db8::2", "66535", "2001:db8::1"});
    ASSERT_TRUE(trap_items(&p, 3, &q));
    EXPECT_EQ(hex(q),
              "000000000000000003e700000000000120010db800000000000000000000000120010db8000000000000"
              "000000000002");
    q = {};
    p = cmdline("addtrap", {"192.0.2.9", "1234", "10.0.0.1"});
    ASSERT_TRUE(trap_items(&p, 2, &q));
    EXPECT_EQ(hex(q), "0a000001c000020904d20000");
    p = cmdline("addtrap", {"192.0.2.9", "1234", "2001:db8::1"});
    const Captured r = capture([&](FILE *, query_items *qq) { return trap_items(&p, 3, qq); });
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.err, "***Cannot mix IPv4 and IPv6 addresses\n");
}

TEST_F(PrivctlTables, FlagKeyResetAndFudgeItems)
{
    parse p = cmdline("enable", {"monitor", "stats", "auth"});
    Captured r = capture([&](FILE *fp, query_items *q) { return sysflag_items(&p, fp, q); });
    ASSERT_TRUE(r.built);
    EXPECT_EQ(hex(r.q), "00000070");
    // "pll" is in the help text, not in the table.
    p = cmdline("disable", {"monitor", "pll"});
    r = capture([&](FILE *fp, query_items *q) { return sysflag_items(&p, fp, q); });
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.out, "Unknown flag pll\n");

    p = cmdline("reset", {"io", "ctl", "allpeers"});
    r = capture([&](FILE *fp, query_items *q) { return reset_items(&p, fp, q); });
    ASSERT_TRUE(r.built);
    EXPECT_EQ(hex(r.q), "00000043");
    p = cmdline("reset", {"io", "peers", "disk"});
    r = capture([&](FILE *fp, query_items *q) { return reset_items(&p, fp, q); });
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.out, "Flag peers unknown\nFlag disk unknown\nNot done due to errors\n");

    query_items q;
    p = cmdline("trustedkey", {"1", "4294967296", "3", "4"});
    ASSERT_TRUE(trustkey_items(&p, &q));
    EXPECT_EQ(q.size, 8u);
    EXPECT_EQ(hex(q),
              "0000000000000001"
              "0000000100000000"
              "0000000000000003"
              "0000000000000004");
    // Only four slots: the ids left over are named and nothing is built.
    p = cmdline("untrustedkey", {"1", "2", "3", "4", "5", "6"});
    r = capture([&](FILE *, query_items *qq) { return trustkey_items(&p, qq); });
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.q.count, 0u);
    EXPECT_EQ(r.err, "***At most 4 key ids fit one request; nothing sent, left over: 5 6\n");

    q = {};
    p = cmdline("requestkey", {"65535"});
    ASSERT_TRUE(changekey_items(&p, &q));
    EXPECT_EQ(hex(q), "0000ffff");

    struct {
        std::vector<std::string> words;
        bool ok;
        std::string golden;
        const char *err;
    } fudges[] = {
        {{"127.127.1.0", "flags", "ff"},
         true,
         "7f7f0100"
         "00000005"
         "0000000000000000"
         "0000000f",
         ""},
        {{"127.127.1.0", "time1", "-0.5"},
         true,
         "7f7f0100"
         "00000001"
         "ffffffff80000000"
         "00000000",
         ""},
        {{"127.127.1.0", "val1", "-2"},
         true,
         "7f7f0100"
         "00000003"
         "0000000000000000"
         "fffffffe",
         ""},
        {{"127.127.1.0", "val2", "7"},
         true,
         "7f7f0100"
         "00000004"
         "0000000000000000"
         "00000007",
         ""},
        {{"127.127.1.0", "time1", "1.2.3"}, false, "", "Unknown fudge parameter 1.2.3\n"},
        {{"127.127.1.0", "flags", "xyz"}, false, "", "Unknown fudge parameter xyz\n"},
        {{"127.127.1.0", "time3", "1"}, false, "", "What fudge is time3?\n"},
    };
    for (const auto &f : fudges) {
        p = cmdline("fudge", f.words);
        r = capture([&](FILE *, query_items *qq) { return fudge_items(&p, qq); });
        EXPECT_EQ(r.built, f.ok) << f.words[2];
        EXPECT_EQ(hex(r.q), f.golden) << f.words[2];
        EXPECT_EQ(r.err, f.err);
    }
}

TEST_F(PrivctlTables, WordTables)
{
    // The current table is the daemon's own bits.
    const std::pair<const char *, u_int32> v3[] = {
        {"ignore", RES_IGNORE},   {"noserve", RES_NOSERVE},   {"notrust", RES_NOTRUST},
        {"noquery", RES_NOQUERY}, {"nomodify", RES_NOMODIFY}, {"nopeer", RES_NOPEER},
        {"notrap", RES_NOTRAP},   {"lptrap", RES_LPTRAP},     {"limited", RES_LIMITED},
        {"version", RES_VERSION}, {"kod", RES_KOD},           {"flake", RES_FLAKE}};
    size_t n = 0;
    for (const flag_name *f = resflagsV3; *f->str; f++, n++) {
        EXPECT_STREQ(f->str, v3[n].first);
        EXPECT_EQ(f->bit, v3[n].second);
    }
    EXPECT_EQ(n, 12u);
    const u_int32 v2[] = {0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080, 0x100};
    n = 0;
    for (const flag_name *f = resflagsV2; *f->str; f++, n++)
        EXPECT_EQ(f->bit, v2[n]) << f->str;
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(flag_of(resmflags, "ntpport"), 0x2000u);
    EXPECT_EQ(flag_of(resmflags, "interface"), 0x1000u);
    EXPECT_EQ(flag_of(resmflags, "source"), 0x4000u);
    EXPECT_EQ(flag_of(sysoption_words, "auth"), 0x40u);
    EXPECT_EQ(flag_of(sysoption_words, "bclient"), 0x01u);
    EXPECT_EQ(flag_of(sysoption_words, "calibrate"), 0x80u);
    EXPECT_EQ(flag_of(sysoption_words, "kernel"), 0x08u);
    EXPECT_EQ(flag_of(sysoption_words, "ntp"), 0x04u);
    EXPECT_EQ(flag_of(sysoption_words, "pps"), 0x02u);
    EXPECT_EQ(flag_of(sysoption_words, "pll"), 0u);
    EXPECT_EQ(flag_of(sreset, "timer") | flag_of(sreset, "mem") | flag_of(sreset, "auth") |
                  flag_of(sreset, "sys"),
              0x10u | 0x08u | 0x20u | 0x04u);
    EXPECT_EQ(flag_of(fudge_words, "time2"), 2u);
    EXPECT_EQ(flag_of(fudge_words, "val2"), 4u);

    // The flag text: match names first, then the access names in table order.
    EXPECT_EQ(restrict_flag_text(0, 0, 3), "none");
    EXPECT_EQ(restrict_flag_text(0x2000, 0x0041, 3), "ntpport, ignore, noquery");
    EXPECT_EQ(restrict_flag_text(0, 0x0008, 3), "version");
    EXPECT_EQ(restrict_flag_text(0, 0x0008, 2), "noquery");
    EXPECT_EQ(restrict_flag_text(0x4000 | 0x1000, 0x0200, 3), "interface, source, lptrap");
    // Bits no table names give "none".
    EXPECT_EQ(restrict_flag_text(0x0800, 0x2000, 3), "none");
}

// ---- displays from crafted records ----

TEST_F(PrivctlTables, KerninfoWithAndWithoutShift)
{
    info_kernel k{};
    k.offset = -1500;
    k.freq = 0x00018000;  // 1.5 ppm
    k.maxerror = 16000;
    k.esterror = 250;
    k.status = 0x0001 | 0x0040 | 0x1000;
    k.constant = 4;
    k.precision = 1;
    k.tolerance = 500 << 16;
    k.ppsfreq = 0x00004000;
    k.stabil = 0x00020000;
    k.jitter = 20;
    k.calcnt = 3;
    k.jitcnt = 4;
    k.stbcnt = 5;
    k.errcnt = 6;
    const std::string head =
        "pll offset:           -0.0015 s\n"
        "pll frequency:        1.500 ppm\n"
        "maximum error:        0.016 s\n"
        "estimated error:      0.00025 s\n"
        "status:               1041  pll unsync clockerr\n"
        "pll time constant:    4\n"
        "precision:            1e-06 s\n"
        "frequency tolerance:  500 ppm\n";
    EXPECT_EQ(show(REQ_GET_KERNEL, encoded<info_kernel>({k}, 60), 1, 60), head);
    k.shift = 2;
    EXPECT_EQ(show(REQ_GET_KERNEL, encoded<info_kernel>({k}, 60), 1, 60),
              head +
                  "pps frequency:        0.250 ppm\n"
                  "pps stability:        2.000 ppm\n"
                  "pps jitter:           2e-05 s\n"
                  "calibration interval: 4 s\n"
                  "calibration cycles:   3\n"
                  "jitter exceeded:      4\n"
                  "stability exceeded:   5\n"
                  "calibration errors:   6\n");
    // A shift no int can hold is shown, not shifted.
    k.shift = 40;
    EXPECT_NE(show(REQ_GET_KERNEL, encoded<info_kernel>({k}, 60), 1, 60)
                  .find("calibration interval: 2^40 s\n"),
              std::string::npos);
    // Two items where one is expected; a wrong size.
    EXPECT_EQ(show(REQ_GET_KERNEL, encoded<info_kernel>({k, k}, 60), 2, 60),
              "Expected one item in response, got 2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(show(REQ_GET_KERNEL, encoded<info_kernel>({k}, 56), 1, 56), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***Incorrect item size returned by remote host (56 should be 60)\n");
}

TEST_F(PrivctlTables, ClkbugValuesAndTimes)
{
    info_clkbug cb{};
    cb.clockadr = 0x7f7f0100;
    cb.nvalues = 20;
    cb.svalues = 0x0002;
    for (int i = 0; i < 16; i++)
        cb.values[i] = u_int32(i == 1 ? -7 : i * 1000);
    cb.ntimes = 5;
    cb.stimes = 0x0002 | 0x0010;
    for (int i = 0; i < 5; i++)
        cb.times[i] = lfp_of(u_int32(3786825600u + i), 0x80000000u);
    cb.times[1] = lfp_of(0, 0x40000000u);
    cb.times[4] = lfp_of(0xffffffffu, 0xc0000000u);
    const std::string out = show(REQ_GET_CLKBUGINFO, encoded<info_clkbug>({cb, cb}, 332), 2, 332);
    // The layout, line by line: 16 values in four rows; five times in
    // rows of two, one.
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 2u * 10 + 1);
    EXPECT_EQ(lines[0], "clock address:        127.127.1.0");
    EXPECT_EQ(lines[1], "values: 20");
    EXPECT_EQ(lines[2], "           0          -7        2000        3000");
    EXPECT_EQ(lines[5], "       12000       13000       14000       15000");
    EXPECT_EQ(lines[6], "times: 5");
    // An unsigned time: 37 wide with 2 blanks after; a signed one 17 wide
    // with 22 after.
    const std::string u0 = uglydate(&cb.times[0]);
    EXPECT_EQ(lines[7], std::string(37 - u0.size(), ' ') + u0 + "  " + "         0.250000");
    const std::string u2 = uglydate(&cb.times[2]), u3 = uglydate(&cb.times[3]);
    EXPECT_EQ(lines[8],
              std::string(37 - u2.size(), ' ') + u2 + "  " + std::string(37 - u3.size(), ' ') + u3);
    EXPECT_EQ(lines[9], "        -0.250000");
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], lines[0]);
}

TEST_F(PrivctlTables, MemstatsLayoutAndCounters)
{
    info_mem_stats ms{};
    ms.timereset = 77;
    ms.totalpeermem = 15;
    ms.freepeermem = 9;
    ms.findpeer_calls = 1234;
    ms.allocations = 6;
    ms.demobilizations = 0;
    for (int i = 0; i < REQ_HASH_SIZE; i++)
        ms.hashcount[i] = u_int8(i % 3);
    const std::string out = show(REQ_MEM_STATS, encoded<info_mem_stats>({ms}, 148), 1, 148);
    std::string counts = "hash table counts:   ";
    for (int i = 0; i < REQ_HASH_SIZE; i++) {
        char b[8];
        std::snprintf(b, sizeof b, "%4d", i % 3);
        counts += b;
        if (i % 8 == 7 && i != REQ_HASH_SIZE - 1)
            counts += "\n" + std::string(21, ' ');
    }
    EXPECT_EQ(out,
              "time since reset:     77\n"
              "total peer memory:    15\n"
              "free peer memory:     9\n"
              "calls to findpeer:    1234\n"
              "new peer allocations: 6\n"
              "peer demobilizations: 0\n" +
                  counts + "\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6 + 16);

    info_timer_stats ts{5, 6, 7, 8};
    EXPECT_EQ(
        show(REQ_TIMER_STATS, encoded<info_timer_stats>({ts}, 16), 1, 16),
        "time since reset:  5\nalarms handled:    6\nalarm overruns:    7\ncalls to transmit: 8\n");
    EXPECT_EQ(show(REQ_IO_STATS, "", 0, 40), "No data returned in response to query\n");
}

TEST_F(PrivctlTables, TrapsPriorities)
{
    info_trap a{}, b{}, c{};
    a.trap_address = 0xc0000209;
    a.trap_port = 18447;
    a.flags = TRAP_INFO_CONFIGURED | TRAP_INFO_LOWPRIO;
    a.origtime = 100;
    a.settime = 3;
    a.sequence = 9;
    a.resets = 1;
    b = a;
    b.local_address = 0x0a000001;
    b.flags = TRAP_INFO_LOWPRIO;
    c = a;
    c.flags = 0;
    c.v6_flag = 1;
    c.local_address = 1;  // an interface, shown by its IPv6 address
    c.trap_address6[0] = 0x20;
    c.trap_address6[1] = 0x01;
    c.trap_address6[15] = 2;
    c.local_address6[15] = 1;
    EXPECT_EQ(show(REQ_TRAPS, encoded<info_trap>({a, b, c}, 64), 3, 64),
              "address 192.0.2.9, port 18447\n"
              "interface: wildcard, configured\n"
              "set for 100 secs, last set 3 secs ago\n"
              "sequence 9, number of resets 1\n"
              "\n"
              "address 192.0.2.9, port 18447\n"
              "interface: 10.0.0.1, low priority\n"
              "set for 100 secs, last set 3 secs ago\n"
              "sequence 9, number of resets 1\n"
              "\n"
              "address 2001::2, port 18447\n"
              "interface: ::1, normal priority\n"
              "set for 100 secs, last set 3 secs ago\n"
              "sequence 9, number of resets 1\n");
    // The older record of 28 octets.
    EXPECT_EQ(show(REQ_TRAPS, encoded<info_trap>({b}, 28), 1, 28).substr(0, 30),
              "address 192.0.2.9, port 18447\n");
}

TEST_F(PrivctlTables, ReslistTablesAndFilter)
{
    info_restrict def{}, host{}, net{}, six{};
    host.addr = 0xc0000201;
    host.mask = 0xffffffff;
    host.count = 12;
    host.mflags = 0x2000;
    host.flags = 0x0041;
    net.addr = 0x0a000000;
    net.mask = 0xff000000;
    net.flags = 0x0008;
    six.v6_flag = 1;
    six.addr6[0] = 0x20;
    six.mask6[0] = 0xff;
    six.flags = 0x0400;
    const std::string data = encoded<info_restrict>({def, host, net, six}, 56);
    const std::string head =
        "   address          mask            count        flags\n"
        "=====================================================================\n";
    EXPECT_EQ(show(REQ_GET_RESTRICT, data, 4, 56),
              head +
                  "0.0.0.0         0.0.0.0                 0  none\n"
                  "192.0.2.1       255.255.255.255        12  ntpport, ignore, noquery\n"
                  "10.0.0.0        255.0.0.0               0  version\n"
                  "2000::          ff00::                  0  kod\n");
    // The older table against an implementation-2 server.
    const std::string v2 = encoded<info_restrict>({net}, 16);
    EXPECT_EQ(show(REQ_GET_RESTRICT, v2, 1, 16, PRIV_IMPL_LEGACY),
              head + "10.0.0.0        255.0.0.0               0  noquery\n");
    parse only6{};
    only6.nargs = 1;
    only6.argval[0].ival = 6;
    EXPECT_EQ(show(REQ_GET_RESTRICT, data, 4, 56, 3, &only6),
              head + "2000::          ff00::                  0  kod\n");
}

TEST_F(PrivctlTables, MonlistLayouts)
{
    info_monitor_1 m1{};
    m1.addr = 0xc0000203;
    m1.daddr = 0x0a000001;
    m1.port = 123;
    m1.count = 40;
    m1.mode = 3;
    m1.version = 4;
    m1.restr = 0x1c0;
    m1.avg_int = 64;
    m1.last_int = 5;
    const std::string head1 =
        "remote address          port local address      count m ver rstr avgint  lstint\n" +
        std::string(79, '=') + "\n";
    const std::string row1 =
        "192.0.2.3                123 10.0.0.1              40 3 4    1c0     64       5\n";
    EXPECT_EQ(show(REQ_MON_GETLIST_1, encoded<info_monitor_1>({m1}, 72), 1, 72), head1 + row1);
    EXPECT_EQ(show(REQ_MON_GETLIST_1, encoded<info_monitor_1>({m1}, 32), 1, 32), head1 + row1);

    info_monitor m{};
    m.addr = 0xc0000203;
    m.port = 5000;
    m.count = 7;
    m.mode = 4;
    m.version = 3;
    m.restr = 0xff;
    m.avg_int = 1;
    m.last_int = 2;
    const std::string head =
        "     address               port     count mode ver rstr avgint  lstint\n" +
        std::string(79, '=') + "\n";
    const std::string row =
        "192.0.2.3                  5000         7    4  3        ff         1         2\n";
    EXPECT_EQ(show(REQ_MON_GETLIST, encoded<info_monitor>({m, m}, 48), 2, 48), head + row + row);
    EXPECT_EQ(show(REQ_MON_GETLIST, encoded<info_monitor>({m}, 24), 1, 24), head + row);

    old_info_monitor o{};
    o.addr = 0xc0000203;
    o.port = 123;
    o.count = 99;
    o.mode = 1;
    o.version = 2;
    o.lasttime = 10;
    o.firsttime = 1000;
    EXPECT_EQ(show(REQ_MON_GETLIST, encoded<old_info_monitor>({o}, 40), 1, 40),
              "     address          port     count  mode version  lasttime firsttime\n" +
                  std::string(70, '=') + "\n" +
                  "192.0.2.3              123        99    1     2        10      1000\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(show(REQ_MON_GETLIST, std::string(44, '\0'), 1, 44), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***Incorrect item size returned by remote host (44 should be 48)\n");
}

TEST_F(PrivctlTables, ClockstatAndIflist)
{
    info_clock cl{};
    cl.clockadr = 0x7f7f0100;
    cl.type = 1;
    cl.flags = 0x5;
    cl.lastevent = 2;
    cl.currentstatus = 3;
    cl.polls = 10;
    cl.noresponse = 1;
    cl.badformat = 2;
    cl.baddata = 3;
    cl.timestarted = 600;
    cl.fudgetime1 = lfp_of(0, 0x80000000u);
    cl.fudgetime2 = lfp_of(0xffffffffu, 0);
    cl.fudgeval1 = -1;
    cl.fudgeval2 = 0x4c434c1b;  // "LCL" and an escape octet
    info_clock unknown = cl;
    unknown.type = 250;
    const std::string out = show(REQ_GET_CLOCKINFO, encoded<info_clock>({cl, unknown}, 52), 2, 52);
    const std::string body =
        "last event:           2\n"
        "current status:       3\n"
        "number of polls:      10\n"
        "no response to poll:  1\n"
        "bad format responses: 2\n"
        "bad data responses:   3\n"
        "running time:         600\n"
        "fudge time 1:         0.500000\n"
        "fudge time 2:         -1.000000\n"
        "stratum:              -1\n"
        "reference ID:         LCL.\n"
        "fudge flags:          0x5\n";
    EXPECT_EQ(out,
              "clock address:        127.127.1.0\n"
              "clock type:           Undisciplined local clock (1)\n" +
                  body + "\n" +
                  "clock address:        127.127.1.0\n"
                  "clock type:           unknown type (250)\n" +
                  body);

    info_if_stats v4{}, v6{};
    const u_char a4[4] = {192, 0, 2, 1}, m4[4] = {255, 255, 255, 0}, b4[4] = {192, 0, 2, 255};
    std::memcpy(v4.unaddr, a4, 4);
    std::memcpy(v4.unmask, m4, 4);
    std::memcpy(v4.unbcast, b4, 4);
    std::memcpy(v4.name, "eth\x1b[2J", 7);  // a terminal sequence in the name
    v4.flags = 0x20 | 0x1;
    v4.ifnum = 3;
    v4.action = 2;
    v4.received = 10;
    v4.uptime = 60;
    v6 = v4;
    v6.v6_flag = 1;
    std::memset(v6.unaddr, 0, 16);
    v6.unaddr[0] = 0xfe;
    v6.unaddr[1] = 0x80;
    v6.unaddr[15] = 1;
    std::memset(v6.unmask, 0xff, 8);
    std::memcpy(v6.name, "lo", 3);
    v6.ignore_packets = 1;
    v6.action = 9;  // unknown action
    const std::string ifs = show(REQ_IF_STATS, encoded<info_if_stats>({v4, v6}, 136), 2, 136);
    char expect[2048];
    std::snprintf(expect, sizeof expect,
                  "%2s %c %48s %c %c %12.12s %3s %3s %2s %5s %5s %5s %2s %3s %7s\n%s\n"
                  "%2d %c %48s %c %c %12.12s %03lx %3lu %2lu %5lu %5lu %5lu %2lu %3lu %7lu\n"
                  "     %48s %c\n     %48s %c\n"
                  "%2d %c %48s %c %c %12.12s %03lx %3lu %2lu %5lu %5lu %5lu %2lu %3lu %7lu\n"
                  "     %48s %c\n",
                  "#", 'A', "Address/Mask/Broadcast", 'T', 'E', "IF name", "Flg", "TL", "#M",
                  "recv", "sent", "drop", "S", "PC", "uptime", std::string(114, '=').c_str(), 3,
                  '+', "192.0.2.1", 'A', 'E', "eth^[[2J", 0x21ul, 0ul, 0ul, 10ul, 0ul, 0ul, 0ul,
                  0ul, 60ul, "255.255.255.0", 'M', "192.0.2.255", 'B', 3, '?', "fe80::1", 'A', 'D',
                  "lo", 0x21ul, 0ul, 0ul, 10ul, 0ul, 0ul, 0ul, 0ul, 60ul,
                  "ffff:ffff:ffff:ffff::", 'M');
    EXPECT_EQ(ifs, expect);
}
