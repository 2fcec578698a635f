// The text forms of the support library and the string-buffer ring they
// return into.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lfp_of.h"
#include "isc/net.h"
#include "lib_strbuf.h"
#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_stdlib.h"

namespace {

// Local time is UTC unless a test says otherwise.
class LocalTimeUtc : public ::testing::Test {
protected:
    void SetUp() override { set_tz("UTC"); }
    // Resetting the zone here as well keeps a zone chosen inside a test, such as EST5, from
    // reaching later tests in the same process.
    void TearDown() override { set_tz("UTC"); }
    static void set_tz(const char *tz)
    {
        setenv("TZ", tz, 1);
        // Changing TZ alone may not be enough: localtime_r is not required to reread the variable,
        // so tzset makes the new zone take effect at once.
        tzset();
    }
};

// ---- the ring ----

TEST(StringRing, SeventeenthTakeReusesTheFirstBuffer)
{
    std::vector<char *> taken;
    for (int i = 0; i < LIB_NUMBUF; ++i) {
        char *buf = lib_getbuf();
        // Filling the whole buffer with a nonzero byte is what gives the last loop its force.
        // Without it, a buffer that was zero from the start would pass as cleared.
        std::memset(buf, 'x', LIB_BUFLENGTH);
        taken.push_back(buf);
    }
    EXPECT_EQ(std::set<char *>(taken.begin(), taken.end()).size(), size_t{LIB_NUMBUF});

    // The ring's starting position does not matter. After LIB_NUMBUF takes it has gone full
    // circle, wherever it stood before, so this take must meet the first one again.
    char *again = lib_getbuf();
    EXPECT_EQ(again, taken.front());
    for (int i = 0; i < LIB_BUFLENGTH; ++i)
        ASSERT_EQ(again[i], '\0') << "a taken buffer is cleared, byte " << i;
}

TEST(StringRing, ConversionOverwritesTheTextOfSixteenConversionsAgo)
{
    // The pointer leads into the ring, so its text can change under the caller. The std::string
    // copy on the next line keeps what it said at first.
    const char *first = numtoa(htonl(0x01020304));
    const std::string saved = first;
    for (int i = 0; i < LIB_NUMBUF - 1; ++i)
        numtoa(htonl(0x0A000000u + static_cast<u_int32>(i)));
    EXPECT_EQ(std::string(first), saved) << "still valid after 15 further conversions";
    // This is the sixteenth conversion after the first, so it lands in the same buffer, and the
    // old pointer now reads the new address.
    numtoa(htonl(0x05060708));
    EXPECT_EQ(std::string(first), "5.6.7.8");
}

TEST(StringRing, TwoThreadsNeverTakeTheSameBuffer)
{
    // Every take is one atomic step: over a whole number of turns each
    // buffer is handed out exactly equally often. A lost update hands one
    // buffer to both threads and leaves the counts uneven.
    constexpr int kTakesPerThread = 200000;
    std::atomic<int> ready{0};
    std::array<std::vector<int>, 2> counts;
    auto taker = [&](std::vector<int> &count) {
        count.assign(LIB_NUMBUF, 0);
        ready.fetch_add(1);
        // Both threads spin here until the other has also arrived, so that their takes overlap.
        // Allocating the counters before signalling keeps that work out of the contested stretch.
        while (ready.load() < 2) {}
        for (int i = 0; i < kTakesPerThread; ++i) {
            const char *buf = lib_getbuf();
            // The distance from the start of lib_stringbuf, divided by the buffer length, gives
            // the buffer's index. Each thread counts in its own vector, so the counters need no
            // lock.
            ++count[static_cast<size_t>((buf - lib_stringbuf[0]) / LIB_BUFLENGTH)];
        }
    };
    std::thread a(taker, std::ref(counts[0]));
    std::thread b(taker, std::ref(counts[1]));
    a.join();
    b.join();
    // How the turns fall between the threads is up to the scheduler, so just the sums are fixed.
    // With 16 buffers, 400000 takes make 25000 for each.
    for (int i = 0; i < LIB_NUMBUF; ++i)
        EXPECT_EQ(counts[0][static_cast<size_t>(i)] + counts[1][static_cast<size_t>(i)],
                  2 * kTakesPerThread / LIB_NUMBUF)
            << "buffer " << i;
}

// ---- fixed point to decimal ----

struct LfpText {
    // ui and uf hold a magnitude, with uf in units of 2^-32 of a second, and the sign comes
    // separately from neg. Thus 1 and 0x80000000 with neg set print as -1.500.
    u_int32 ui;
    u_int32 uf;
    int neg;
    short ndec;
    // Nonzero asks for milliseconds: the value is multiplied by 1000 before the digits are cut, so
    // 0x40000000, a quarter second, becomes 250.
    int msec;
    const char *text;
};

TEST(Dolfptoa, DigitsRoundingAndCarry)
{
    const LfpText cases[] = {
        {0, 0, 0, 0, 0, "0"},
        {0, 0, 0, 3, 0, "0.000"},
        {0, 0x80000000u, 0, 0, 0, "1"},  // half rounds up into the integer
        {0, 0x7FFFFFFFu, 0, 0, 0, "0"},
        {1, 0x80000000u, 0, 3, 0, "1.500"},
        {1, 0x80000000u, 1, 3, 0, "-1.500"},
        {0, 0x40000000u, 0, 1, 0, "0.3"},  // 0.25: the dropped 5 rounds up
        {0, 0x40000000u, 0, 2, 0, "0.25"},
        {0, 0x40000000u, 0, 6, 0, "0.250000"},   // exact: padded, no rounding
        {9, 0xFFFFFB4Au, 0, 6, 0, "10.000000"},  // 9.9999997 carries a digit in front
        {4294967295u, 0xFFFFFFFFu, 0, 3, 0, "4294967296.000"},
        {4294967295u, 0, 0, 0, 0, "4294967295"},
        {123, 0, 0, -5, 0, "123"},             // a negative count means no decimals
        {0, 1, 0, 20, 0, "0.00000000023283"},  // at most 14 decimals
        {0, 0x40000000u, 0, 0, 1, "250"},
        {0, 0x40000000u, 0, 2, 1, "250.00"},
        {1, 0, 0, 1, 1, "1000.0"},
        {0, 0x00418937u, 0, 0, 1, "1"},  // 0.001 s
        {0, 0, 0, 0, 1, "0"},
        {0, 0x80000000u, 1, 3, 1, "-500.000"},
        {0, 1, 0, 20, 1, "0.00000023283"},  // 11 decimals in milliseconds
    };
    for (const auto &c : cases)
        EXPECT_STREQ(dolfptoa(c.ui, c.uf, c.neg, c.ndec, c.msec), c.text)
            << std::hex << c.ui << "." << c.uf << std::dec << " ndec " << c.ndec << " msec "
            << c.msec;
}

TEST(Dolfptoa, SignedFormsNegateFirst)
{
    // The pair is a two's complement number: -1 in the integer plus 0.5 in the fraction. Negating
    // both words together gives 0 and 0x80000000, printed behind a minus sign.
    EXPECT_STREQ(mfptoa(0xFFFFFFFFu, 0x80000000u, 1), "-0.5");
    EXPECT_STREQ(mfptoms(0, 0x40000000u, 2), "250.00");
    EXPECT_STREQ(mfptoa(0xFFFFFFFFu, 0, 2), "-1.00");  // zero fraction: the carry completes
    // The most negative integer negates to itself in 32 bits. It still prints properly because the
    // magnitude is read as unsigned, giving 2147483648.
    EXPECT_STREQ(mfptoa(0x80000000u, 0, 0), "-2147483648");
    EXPECT_STREQ(mfptoa(0x7FFFFFFFu, 0, 0), "2147483647");
    EXPECT_STREQ(mfptoms(0xFFFFFFFFu, 0xFFFFFFFFu, 9), "-0.000000233");
    EXPECT_STREQ(mfptoms(0xFFFFFFFFu, 0xFFFFFFFFu, 6), "-0.000000");  // the sign stays
    const l_fp minus_quarter = lfp_of(0xFFFFFFFFu, 0xC0000000u);
    EXPECT_STREQ(lfptoa(&minus_quarter, 2), "-0.25");
    EXPECT_STREQ(lfptoms(&minus_quarter, 0), "-250");
}

// ---- seconds with a decimal fraction ----

TEST(FormatTimeFraction, FoldsTheFractionAndSignsTheMagnitude)
{
    const struct {
        time_t secs;
        // Counts units of the last decimal place, so at precision 6 it is microseconds. It may be
        // negative or exceed a second: 1 s with 2500000 gives 3.500000, and -2 s with 250000 gives
        // -1.750000.
        long frac;
        int prec;
        const char *text;
    } cases[] = {
        {5, -1, 6, "4.999999"},
        {-2, 250000, 6, "-1.750000"},
        {-1, 0, 6, "-1.000000"},
        {-1, 500000, 6, "-0.500000"},
        {0, 0, 6, "0.000000"},
        {1, 2500000, 6, "3.500000"},
        {0, -2500000, 6, "-2.500000"},
        {12, 5, 9, "12.000000005"},
        {3, 7, 1, "3.7"},
        {-1, 0, -6, "18446744073709551615.000000"},  // negative precision: unsigned seconds
        {-1, 250000, -6, "18446744073709551615.250000"},
        {0, 5, 18, "0.000000000000000005"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(format_time_fraction(c.secs, c.frac, c.prec), c.text)
            << c.secs << " " << c.frac << " " << c.prec;
}

TEST(FormatTimeFractionDeathTest, ZeroOrOverlongPrecisionIsAProgrammingError)
{
    EXPECT_DEATH(format_time_fraction(1, 0, 0), "prec != 0");
    // Eighteen digits is the longest precision accepted. The scale for nineteen, 10^19, would not
    // fit a signed 64-bit integer. The empty pattern accepts whatever message the dying process
    // prints.
    EXPECT_DEATH(format_time_fraction(1, 0, 19), "");
    // INT_MIN needs its own case because its magnitude cannot be represented in an int, so simply
    // negating it would not give a usable digit count.
    EXPECT_DEATH(format_time_fraction(1, 0, INT_MIN), "");
}

// ---- numbers, identifiers, clocks ----

TEST(Numtoa, OctetsFirstFirst)
{
    EXPECT_STREQ(numtoa(htonl(0x7F000001u)), "127.0.0.1");
    EXPECT_STREQ(numtoa(htonl(0xFFFFFFFFu)), "255.255.255.255");
    EXPECT_STREQ(numtoa(0), "0.0.0.0");
    EXPECT_STREQ(numtoa(htonl(0xC0A80107u)), "192.168.1.7");
}

u_int32 refid_of(const char (&text)[5])
{
    u_int32 id = 0;
    // Copying the bytes in memory order gives the same identifier layout on hosts of either byte
    // order. The array's fifth byte is left out.
    std::memcpy(&id, text, 4);
    return id;
}

TEST(RefidStr, CharactersAtLowStrataDottedQuadAbove)
{
    const char gps[5] = {'G', 'P', 'S', '\0', '\0'};
    EXPECT_STREQ(refid_str(refid_of(gps), 1), ".GPS.");
    EXPECT_STREQ(refid_str(refid_of(gps), 0), ".GPS.");
    // From stratum 2 the same four bytes are read as an address: G, P and S are 71, 80 and 83, and
    // the zero byte appears as the last octet.
    EXPECT_STREQ(refid_str(refid_of(gps), 2), "71.80.83.0");
    const char full[5] = "PPSX";
    EXPECT_STREQ(refid_str(refid_of(full), 1), ".PPSX.");
    // A zero byte ends the text even in first place, so the letters behind it must not show and
    // just the two dots remain.
    const char none[5] = {'\0', 'A', 'B', 'C', '\0'};
    EXPECT_STREQ(refid_str(refid_of(none), 1), "..");
    EXPECT_STREQ(refid_str(htonl(0x0A000001u), 3), "10.0.0.1");
}

TEST(ClockTypes, RowsStandAtTheirTypeNumbers)
{
    int rows = 0;
    for (const clktype *c = clktypes; c->code != -1; ++c, ++rows) {
        ASSERT_NE(c->clocktype, nullptr);
        ASSERT_NE(c->abbrev, nullptr);
        const std::string suffix = "(" + std::to_string(rows) + ")";
        const std::string desc = c->clocktype;
        EXPECT_EQ(desc.substr(desc.size() - suffix.size()), suffix) << desc;
        // Unused rows keep their place, so that a row's index still equals its type number, but
        // carry code 0. A search by code for 15 therefore finds nothing.
        if (rows == 15 || rows == 23 || rows == 24 || rows == 25) {
            EXPECT_EQ(c->code, 0);
            EXPECT_EQ(desc, "not used " + suffix);
            EXPECT_STREQ(c->abbrev, "NOT_USED");
        } else {
            EXPECT_EQ(c->code, rows);
        }
    }
    EXPECT_EQ(rows, 46);
    EXPECT_EQ(clktypes[46].clocktype, nullptr);
    EXPECT_STREQ(clktypes[26].clocktype, "HP 58503A GPS Time & Frequency Receiver (26)");
}

TEST(ClockTypes, ClocknameSearchesByCode)
{
    // Code 0 also stands in the unused rows, so a search for 0 must stop at the first match to
    // give UNKNOWN. Asking for -1, the end marker's code, must yield null.
    const std::map<int, const char *> names = {
        {0, "UNKNOWN"}, {1, "LOCAL"},      {20, "GPS_NMEA"}, {22, "PPS"},
        {28, "SHM"},    {45, "PCI_TSYNC"}, {15, nullptr},    {23, nullptr},
        {25, nullptr},  {46, nullptr},     {-1, nullptr},    {1000, nullptr},
    };
    for (const auto &[type, name] : names) {
        if (name == nullptr)
            EXPECT_EQ(clockname(type), nullptr) << type;
        else
            EXPECT_STREQ(clockname(type), name) << type;
    }
}

sockaddr_u ipv4(u_int32 host_order)
{
    sockaddr_u su{};
    su.sa4.sin_family = AF_INET;
    su.sa4.sin_addr.s_addr = htonl(host_order);
    su.sa4.sin_port = htons(123);
    return su;
}

TEST(Refnumtoa, ClockAddressesByNameOthersPlain)
{
    const struct {
        u_int32 addr;
        const char *text;
    } cases[] = {
        {0x7F7F1401u, "GPS_NMEA(1)"},     {0x7F7F0F00u, "REFCLK(15,0)"},
        {0x7F7F0003u, "UNKNOWN(3)"},      {0x7F7F2E00u, "REFCLK(46,0)"},
        {0x7F7FFFFFu, "REFCLK(255,255)"}, {0x7F7E1401u, "127.126.20.1"},
        {0x7F000001u, "127.0.0.1"},
    };
    for (const auto &c : cases) {
        const sockaddr_u su = ipv4(c.addr);
        EXPECT_STREQ(refnumtoa(&su), c.text) << std::hex << c.addr;
    }
    sockaddr_u v6{};
    v6.sa6.sin6_family = AF_INET6;
    v6.sa6.sin6_addr = in6addr_loopback;
    EXPECT_STREQ(refnumtoa(&v6), "::1");
}

// ---- dates and times ----

TEST_F(LocalTimeUtc, PrettydateLocalForm)
{
    // Stamps count seconds from 1900. 0xD66DD900 is 3597523200; less the 2208988800 seconds up to
    // 1970, it leaves 1388534400, midnight at the start of 2014.
    const struct {
        u_int32 ui;
        u_int32 uf;
        const char *text;
    } cases[] = {
        {0xD66DD900u, 0, "d66dd900.00000000  Wed, Jan  1 2014  0:00:00.000"},
        {0xE98AFF85u, 0x80000000u, "e98aff85.80000000  Thu, Feb 29 2024 13:05:09.500"},
        // 1000 ms become the next second; the stamp is shown unrounded.
        {0xBC17C1FFu, 0xFFFFFFFFu, "bc17c1ff.ffffffff  Sat, Jan  1 2000  0:00:00.000"},
        {0xBC17C1FFu, 0xFFFFF000u, "bc17c1ff.fffff000  Fri, Dec 31 1999 23:59:59.999"},
    };
    for (const auto &c : cases) {
        const l_fp ts = lfp_of(c.ui, c.uf);
        EXPECT_STREQ(prettydate(&ts), c.text);
    }
}

TEST_F(LocalTimeUtc, PrettydateFollowsTheLocalZone)
{
    // In POSIX notation EST5 is five hours behind UTC with no summer time, so midnight becomes
    // 19:00 of the day before. The hexadecimal stamp stays as it was.
    set_tz("EST5");
    const l_fp ts = lfp_of(0xD66DD900u, 0);
    EXPECT_STREQ(prettydate(&ts), "d66dd900.00000000  Tue, Dec 31 2013 19:00:00.000");
}

TEST_F(LocalTimeUtc, HumantimeAndItsFailure)
{
    EXPECT_STREQ(humantime(0), "00:00:00");
    EXPECT_STREQ(humantime(3661), "01:01:01");
    EXPECT_STREQ(humantime(1700000000), "22:13:20");
    // The year for this many seconds does not fit the int in struct tm, so the conversion fails
    // and dashes stand in for the time.
    EXPECT_STREQ(humantime(LLONG_MAX), "--:--:--");
    set_tz("EST5");
    EXPECT_STREQ(humantime(0), "19:00:00");
}

TEST_F(LocalTimeUtc, HumanlogtimeShape)
{
    // The text depends on the current time, so just its shape can be checked. The day is padded
    // with a blank, and the seconds pattern leaves room for a leap second, 60.
    const std::regex shape(
        "^[ 123][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]$");
    EXPECT_TRUE(std::regex_match(humanlogtime(), shape)) << humanlogtime();
}

TEST(DateNames, WeekdaysAndMonths)
{
    EXPECT_STREQ(daynames[0], "Sun");
    EXPECT_STREQ(daynames[6], "Sat");
    EXPECT_STREQ(months[0], "Jan");
    EXPECT_STREQ(months[11], "Dec");
}

// ---- decimal integers ----

TEST(Atoint, AcceptsTheSigned32BitRangeOnly)
{
    // Besides the two limits, 214748364 is tried because it is the upper limit without its last
    // digit. One more digit decides between 2147483647, which fits, and 2147483648, which does
    // not.
    const struct {
        const char *text;
        long value;
    } good[] = {{"0", 0},
                {"-0", 0},
                {"42", 42},
                {"-17", -17},
                {"007", 7},
                {"2147483647", 2147483647L},
                {"-2147483648", -2147483648L},
                {"214748364", 214748364L}};
    for (const auto &g : good) {
        long v = 99;
        EXPECT_EQ(atoint(g.text, &v), 1) << g.text;
        EXPECT_EQ(v, g.value) << g.text;
    }
    for (const char *bad : {"2147483648", "-2147483649", "21474836470", "", "-", "+1", " 1", "1a",
                            "1 ", "--1", "0x10", "99999999999999999999"}) {
        // The 99 is a marker: if it survives the call, a refused text has left the caller's
        // variable untouched.
        long v = 99;
        EXPECT_EQ(atoint(bad, &v), 0) << '"' << bad << '"';
        EXPECT_EQ(v, 99) << "nothing stored for \"" << bad << '"';
    }
}

// ---- initialisation ----

TEST(InitLib, ProbesOnceThenDoesNothing)
{
    // The flag belongs to the whole process, so this test depends on a runner that starts it
    // separately. An earlier init_lib in the same process would make it stop here.
    ASSERT_EQ(lib_inited, 0) << "each case runs in a process of its own";
    init_lib();
    EXPECT_EQ(lib_inited, 1);
    // The expected flag comes from probing the host again, where 0 means the family works. The
    // test thus also holds on a machine without one of the two families.
    EXPECT_EQ(ipv4_works, isc_net_probeipv4() == 0 ? 1 : 0);
    EXPECT_EQ(ipv6_works, isc_net_probeipv6() == 0 ? 1 : 0);

    // A second call (the digest set-up makes one) leaves the flags alone.
    ipv4_works = 7;
    init_lib();
    // The probe stores just 0 or 1, so a surviving 7 shows that no second probe took place.
    EXPECT_EQ(ipv4_works, 7);
}

}  // namespace
