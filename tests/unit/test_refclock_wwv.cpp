// The WWV/WWVH audio clock: the signal-to-noise and metric rules, the
// minute-pulse reach rule, the minute's program fed with crafted values
// per second (digits, alarms, carries, the miscellaneous bits, a leap
// second), the leap second and year roll over June and December in common
// and leap years, impossible decoded times, clipping and the gain; the
// generated broadcast through the whole path to a set clock and its
// samples, a second station, a codec's frequency error and a station that
// fades; and the start over the virtual codec: one unit per daemon, the
// radio's frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "log_capture.h"
#include "ntp_calendar.h"
#include "ntp_malloc.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_wwv.h"
#include "wwv_signal.h"

extern const struct refclock refclock_wwv;

using rcfake::Assoc;
using namespace wwv;

namespace {

// A type-36 association with a unit record but no devices.
struct Unit {
    Assoc a{36, 0};
    wwvunit *up = nullptr;
    Unit()
    {
        static const bool lib = (init_lib(), true);
        (void)lib;
        rcfake::reset();
        rcfake::peers.push_back(a.get());
        auto *pp = static_cast<refclockproc *>(emalloc_zero(sizeof(refclockproc)));
        pp->conf = &refclock_wwv;
        pp->io.fd = -1;
        a->procptr = pp;
        a->refclktype = 36;
        up = attach(a.get());
        wwv_newgame(a.get());
    }
    struct peer *peer() const { return a.get(); }
    refclockproc *pp() const { return a->procptr; }
};

TEST(WwvRules, SignalToNoise)
{
    const struct {
        double s, n, db;
    } cases[] = {
        {0, 5, 0},   {-3, 5, 0},     {7, 0, 40},   {7, -1, 40},    {1000, 1, 40},
        {10, 1, 20}, {2, 1, 6.0206}, {1, 10, -20}, {1, 1000, -60},  // no lower limit
    };
    for (const auto &c : cases)
        EXPECT_NEAR(wwv_snr(c.s, c.n), c.db, 1e-3) << c.s << "/" << c.n;
}

TEST(WwvRules, Metric)
{
    const struct {
        int count;
        double synmax, metric;
    } cases[] = {
        {6, 7000, (36000 + 5999) / 42000.0 * 100},
        {6, 6000, (36000 + 5999) / 42000.0 * 100},
        {6, 5999, (36000 + 5999) / 42000.0 * 100},
        {0, 0, 0},
        {3, 3000, (18000 + 3000) / 42000.0 * 100},
        {2, 6000, (12000 + 5999) / 42000.0 * 100},  // below the minute-sync 50
        {3, 2500, (18000 + 2500) / 42000.0 * 100},  // just above
    };
    for (const auto &c : cases) {
        struct sync s {};
        s.count = c.count;
        s.synmax = c.synmax;
        EXPECT_NEAR(wwv_metric(&s), c.metric, 1e-9) << c.count << " " << c.synmax;
    }
    struct sync s {};
    s.count = 2;
    s.synmax = 6000;
    EXPECT_LT(wwv_metric(&s), 50);
    s.count = 3;
    s.synmax = 2501;
    EXPECT_GE(wwv_metric(&s), 48.8);
}

}  // namespace

namespace {

// NTP seconds of a year, day of year and time, UTC.
l_fp ntp_time(int year, int yday, int hour, int minute, double second)
{
    const int64 days = int64{ntpcal_days_in_years(year - 1)} - (DAY_NTP_STARTS - 1) + yday - 1;
    const double secs = static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second;
    l_fp t{};
    t.l_ui = static_cast<u_int32>(static_cast<int64>(std::floor(secs)));
    t.l_uf = static_cast<u_int32>(std::ldexp(secs - std::floor(secs), 32));
    return t;
}

// Feeds generated audio in blocks of 320 samples, each stamped with the
// true time just after its last sample, until done() or a minute limit.
struct AudioFeed {
    wwvgen::signal gen;
    l_fp start;
    long fed = 0;
    explicit AudioFeed(const wwvgen::options &o)
        : gen(o), start(ntp_time(o.year, o.yday, o.hour, o.minute, o.start_second))
    {
    }
    template <class Done>
    bool run(struct peer *peer, double minutes, Done done)
    {
        const long blocks = static_cast<long>(minutes * 60 * 8000 / 320);
        for (long b = 0; b < blocks; b++) {
            recvbuf rb{};
            for (int i = 0; i < 320; i++)
                rb.recv_space.X_recv_octets[i] =
                    static_cast<char>(wwvgen::signal::encode(gen.next()));
            rb.recv_length = 320;
            rb.recv_peer = peer;
            l_fp at{};
            DTOLFP(gen.elapsed(), &at);
            L_ADD(&at, &start);
            rb.recv_time = at;
            wwv_receive(&rb);
            if (done())
                return true;
        }
        return false;
    }
};

TEST(WwvAudio, GeneratedBroadcastSetsTheClockAndGivesSamples)
{
    const struct {
        const char *what;
        bool wwvh, second_station;
        double ppm;
        const char *refid;
        int select;
    } cases[] = {
        {"WWV alone", false, false, 0, "WV2", SELV},
        // WWVH with WWV weaker and later, on a codec 25 PPM fast: the
        // stronger station is chosen and the frequency loop takes the error.
        {"WWVH over WWV, 25 PPM", true, true, 25, "WH2", SELH},
    };
    for (const auto &c : cases) {
        Unit u;
        wwvgen::options o;
        o.year = 2026;
        o.yday = 200;
        o.hour = 10;
        o.minute = 17;
        o.start_second = 23.4;
        o.noise = 150;
        o.dut1 = -3;
        o.dst = 3;
        o.wwvh = c.wwvh;
        o.second_station = c.second_station;
        o.ppm = c.ppm;
        AudioFeed feed(o);
        const bool set = feed.run(u.peer(), 40, [&] { return rcfake::samples.size() >= 3; });
        EXPECT_TRUE(set) << c.what << ": " << u.pp()->a_lastcode << " status " << std::hex
                         << u.up->status;
        ASSERT_FALSE(rcfake::samples.empty()) << c.what;
        // The audio's stamps are true time: the offsets are the detector's
        // own error, a few ms after the filter-delay fudge.
        for (const auto &s : rcfake::samples)
            EXPECT_NEAR(s.offset, 0, 0.005) << c.what;
        EXPECT_TRUE(u.up->status & SET);
        EXPECT_TRUE(u.up->status & SSYNC);
        // Without a radio every measurement is channel 0's (2.5 MHz).
        EXPECT_EQ(std::memcmp(&u.pp()->refid, c.refid, 4), 0) << c.what;
        EXPECT_EQ(u.up->sptr->select, c.select) << c.what;
        EXPECT_EQ(u.peer()->leap, LEAP_NOWARNING);
        // freq is in samples per second: 25 PPM of 8000 is 0.2.
        EXPECT_NEAR(u.up->freq, c.ppm * 8000e-6, 0.05) << c.what;
        std::string last = u.pp()->a_lastcode;
        EXPECT_EQ(last.substr(0, 2), " 0") << last;
        EXPECT_NE(last.find(" D -3 "), std::string::npos) << last;
    }
}

}  // namespace

namespace {

// The minute's program fed directly: per second a value of +v for a 1 (or
// a marker) and -v for a 0, from the generator's own bit layout; the
// second epoch is already found.
struct Program {
    Unit u;
    wwvgen::signal gen;
    explicit Program(const wwvgen::options &o) : gen(o)
    {
        u.up->status |= MSYNC | SSYNC;
        u.up->rsec = 0;
    }
    // One minute; flip names a second whose value is inverted.
    void minute(double v, int flip = -1)
    {
        const int n = gen.seconds_in_minute();
        for (int s = 0; s < n; s++) {
            const int b = gen.bits()[s];
            double value = (b == wwvgen::BIT1 || b == wwvgen::MARK) ? v : -v;
            if (s == flip)
                value = -value;
            if (s == n - 1) {
                // The sample of the minute's end is stamped with the next
                // minute's true start.
                wwvgen::signal next = gen;
                next.skip_minute();
                u.up->timestamp = ntp_time(next.year(), next.yday(), next.hour(), next.minute(), 0);
            }
            wwv_rsec(u.peer(), value);
        }
        gen.skip_minute();
    }
    std::string last() const { return u.pp()->a_lastcode; }
};

// The start of a last code that is set and without alarms.
std::string code_time(int year, int yday, int hour, int minute)
{
    char text[64];
    std::snprintf(text, sizeof text, " 0 %4d %03d %02d:%02d:00", year, yday, hour, minute);
    return text;
}

wwvgen::options at(int year, int yday, int hour, int minute)
{
    wwvgen::options o;
    o.year = year;
    o.yday = yday;
    o.hour = hour;
    o.minute = minute;
    return o;
}

// A leap second in the audio: announced all along, armed at the end of
// 23:58 on June 30 of a common year; the minute 23:59 has 61 seconds and
// the samples before and after it stay on time.
TEST(WwvAudio, LeapSecondKeepsTheMinuteInStep)
{
    Unit u;
    wwvgen::options o;
    o.year = 2026;
    o.yday = 181;
    o.hour = 23;
    o.minute = 28;
    o.start_second = 7.25;
    o.noise = 100;
    o.leap_warning = true;
    AudioFeed feed(o);
    bool armed = false;
    ASSERT_TRUE(feed.run(u.peer(), 40, [&] {
        armed |= (u.up->status & LEPSEC) != 0;
        return feed.gen.yday() == 182 && feed.gen.minute() == 3;
    }));
    EXPECT_TRUE(armed);
    ASSERT_GE(rcfake::samples.size(), 4u) << u.pp()->a_lastcode;
    // The audio's stamps here run on through the leap second, as a host
    // clock that ignored the warning would: the samples from 00:00 on are
    // one second behind them, the ones before on time.
    size_t before = 0;
    while (before < rcfake::samples.size() && std::fabs(rcfake::samples[before].offset) < 0.005)
        before++;
    EXPECT_GE(before, 1u);
    EXPECT_GE(rcfake::samples.size() - before, 3u);
    for (size_t i = before; i < rcfake::samples.size(); i++)
        EXPECT_NEAR(rcfake::samples[i].offset, -1.0, 0.005) << i;
    const std::string last = u.pp()->a_lastcode;
    EXPECT_EQ(last.rfind(" 0 2026 182 00:03:00 L", 0), 0u) << last;
    EXPECT_EQ(u.peer()->leap, LEAP_ADDSECOND);
}

// The station fades out after the clock was set: second sync goes (alarm
// 8, no samples), the reach and metric drop, and once no station is left
// the clock reports a bad signal.
TEST(WwvAudio, LostStationClearsSyncAndReportsABadSignal)
{
    Unit u;
    wwvgen::options o;
    o.start_second = 41.0;
    o.noise = 100;
    AudioFeed feed(o);
    ASSERT_TRUE(feed.run(u.peer(), 40, [&] { return !rcfake::samples.empty(); }))
        << u.pp()->a_lastcode;
    rcfake::events.clear();
    wwvgen::options quiet = o;
    quiet.tick_amp = quiet.minute_amp = quiet.data_high = quiet.data_low = 0;
    AudioFeed hiss(quiet);
    hiss.start = feed.start;
    const l_fp fed = lfp_from_double(feed.gen.elapsed());
    L_ADD(&hiss.start, &fed);
    // The averaged tick fades over a minute or two; then nothing more.
    hiss.run(u.peer(), 3, [] { return false; });
    const size_t samples = rcfake::samples.size();
    hiss.run(u.peer(), 7, [] { return false; });
    EXPECT_FALSE(u.up->status & SSYNC);
    EXPECT_FALSE(u.up->status & METRIC);
    EXPECT_EQ(rcfake::samples.size(), samples);
    EXPECT_LT(u.up->mitig[0].wwv.metric, 13);
    const std::string last = u.pp()->a_lastcode;
    EXPECT_TRUE(std::stoi(last.substr(1, 1), nullptr, 16) & SYNERR) << last;
    bool bad_signal = false;
    for (const auto &e : rcfake::events)
        bad_signal |= e.text == "clk_bad_signal";
    EXPECT_TRUE(bad_signal);
    EXPECT_EQ(u.pp()->currentstatus, CEVNT_PROP);
}

TEST(WwvProgram, DigitsConfirmThenTheClockIsSetAndSamplesFollow)
{
    Program p(at(2026, 200, 10, 3));
    int minutes = 0;
    while (!(p.u.up->status & SET) && minutes < 30) {
        p.minute(4000);
        minutes++;
        if (!(p.u.up->status & SET)) {
            EXPECT_TRUE(rcfake::samples.empty()) << p.last();
        }
    }
    ASSERT_TRUE(p.u.up->status & SET) << p.last();
    // Three agreeing decodes a digit, after the likelihoods have grown.
    EXPECT_GE(minutes, 4);
    EXPECT_EQ(p.last().rfind(code_time(2026, 200, 10, 3 + minutes) + "  S +0 0 ", 0), 0u)
        << p.last();
    ASSERT_EQ(rcfake::samples.size(), 1u);
    EXPECT_NEAR(rcfake::samples[0].offset, 0.00516, 1e-6);  // the filter-delay fudge
    for (int i = 0; i < 3; i++)
        p.minute(4000);
    EXPECT_EQ(rcfake::samples.size(), 4u);
    EXPECT_EQ(p.u.pp()->leap, LEAP_NOWARNING);

    // The station's time jumps three minutes ahead: the digits disagree
    // (alarm 1) until the likelihoods follow the new time.
    for (int i = 0; i < 3; i++)
        p.gen.skip_minute();
    size_t before = rcfake::samples.size();
    bool disagreed = false;
    for (int i = 0; i < 30; i++) {
        p.minute(4000);
        disagreed |= p.last()[1] == '1' || p.last()[1] == '5';
    }
    EXPECT_TRUE(disagreed);
    EXPECT_GT(rcfake::samples.size(), before);
    EXPECT_EQ(p.last().rfind(code_time(2026, 200, 10, p.gen.minute()) + " ", 0), 0u) << p.last();

    // Without second sync a minute gives no sample and shows alarm 8.
    before = rcfake::samples.size();
    p.u.up->status &= ~SSYNC;
    p.minute(4000);
    EXPECT_EQ(std::stoi(p.last().substr(1, 1), nullptr, 16) & SYNERR, SYNERR) << p.last();
    EXPECT_EQ(rcfake::samples.size(), before);
}

TEST(WwvProgram, WeakValuesNeverConfirmADigit)
{
    Program p(at(2026, 200, 10, 17));
    for (int m = 0; m < 12; m++) {
        p.minute(900);  // the averaged likelihoods stay below 1000
        EXPECT_FALSE(p.u.up->status & INSYNC);
        EXPECT_TRUE(p.u.up->status & BGATE);
        EXPECT_EQ(p.last().substr(0, 2), "?4") << p.last();
    }
    EXPECT_TRUE(rcfake::samples.empty());
}

TEST(WwvProgram, MiscellaneousBitsInTheLastCode)
{
    const struct {
        int dst, dut1;
        bool leap;
        const char *text;  // leap letter, daylight letter and DUT1
    } cases[] = {
        {3, 3, false, "  D +3 "},
        {1, -3, false, "  I -3 "},
        {2, 0, true, " LO +0 "},
        {0, -7, true, " LS -7 "},
    };
    for (const auto &c : cases) {
        wwvgen::options o = at(2026, 100, 8, 0);
        o.dst = c.dst;
        o.dut1 = c.dut1;
        o.leap_warning = c.leap;
        Program p(o);
        for (int m = 0; m < 16; m++)
            p.minute(4000);
        EXPECT_NE(p.last().find(c.text), std::string::npos) << p.last() << " | " << c.text;
        EXPECT_EQ(p.last()[0], ' ') << p.last();
        ASSERT_FALSE(rcfake::samples.empty());
        EXPECT_EQ(p.u.pp()->leap, c.leap ? LEAP_ADDSECOND : LEAP_NOWARNING);
        EXPECT_EQ(p.u.peer()->leap, c.leap ? LEAP_ADDSECOND : LEAP_NOWARNING);
    }
}

TEST(WwvProgram, MiscellaneousBitBetweenThresholdsIsUnreliable)
{
    Program p(at(2026, 100, 8, 0));
    // Second 3 (the leap warning) with an average that stays near zero:
    // the bit is unreliable, the decoded warning unchanged.
    for (int s = 0; s < 3; s++)
        wwv_rsec(p.u.peer(), -4000);
    p.u.up->status &= ~BGATE;
    wwv_rsec(p.u.peer(), 500);
    EXPECT_TRUE(p.u.up->status & BGATE);
    EXPECT_FALSE(p.u.up->misc & SECWAR);
}

// A leap-second minute through the program: armed at the end of 23:58 of
// the last day of June, the minute 23:59 has a second 60, and the clock
// is next set at 00:00 of July 1 with the warning still shown.
TEST(WwvProgram, LeapSecondMinuteHasSixtyOneSeconds)
{
    wwvgen::options o = at(2028, 182, 23, 40);
    o.leap_warning = true;
    Program p(o);
    while (!(p.gen.hour() == 23 && p.gen.minute() == 59))
        p.minute(4000);
    ASSERT_TRUE(p.u.up->status & SET) << p.last();
    EXPECT_TRUE(p.u.up->status & LEPSEC);
    EXPECT_EQ(p.gen.seconds_in_minute(), 61);
    const size_t before = rcfake::samples.size();
    p.minute(4000);
    EXPECT_FALSE(p.u.up->status & LEPSEC);
    EXPECT_EQ(p.last().rfind(" 0 2028 183 00:00:00 LS +0 ", 0), 0u) << p.last();
    EXPECT_EQ(rcfake::samples.size(), before + 1);
    EXPECT_NEAR(rcfake::samples.back().offset, 0.00516, 1e-6);
    p.minute(4000);
    EXPECT_EQ(p.last().rfind(" 0 2028 183 00:01:00 ", 0), 0u) << p.last();
}

TEST(WwvDigits, CarryRotatesTheLikelihoods)
{
    const struct {
        int radix, digit, next;
    } cases[] = {{10, 9, 0}, {10, 3, 4}, {6, 5, 0}, {3, 2, 0}, {4, 3, 0}};
    for (const auto &c : cases) {
        struct decvec d {};
        d.radix = c.radix;
        d.digit = c.digit;
        for (int i = 0; i < 10; i++)
            d.like[i] = 100 + i;
        EXPECT_EQ(carry(&d), c.next);
        EXPECT_EQ(d.digit, c.next);
        EXPECT_EQ(d.like[0], 100 + c.radix - 1) << c.radix;
        for (int i = 1; i < c.radix; i++)
            EXPECT_EQ(d.like[i], 100 + i - 1);
        for (int i = c.radix; i < 10; i++)
            EXPECT_EQ(d.like[i], 100 + i);  // beyond the radix untouched
    }
}

void set_digits(wwvunit *up, int year2, int day, int hour, int minute)
{
    const int v[9] = {minute % 10,   minute / 10, hour % 10,  hour / 10, day % 10,
                      day / 10 % 10, day / 100,   year2 % 10, year2 / 10};
    for (int i = 0; i < 9; i++)
        up->decvec[i].digit = v[i];
}

int day_of(const wwvunit *up)
{
    return up->decvec[DA].digit + 10 * up->decvec[DA + 1].digit + 100 * up->decvec[DA + 2].digit;
}

// The leap second is armed at 23:59 of the last day of June and of
// December: 181 and 365 in a common year, 182 and 366 in a leap year,
// the leap year told by the whole two-digit year.
TEST(WwvCalendar, LeapSecondArmsOnTheLastDayOfJuneAndDecember)
{
    const struct {
        int year2, day;
        bool armed;
    } cases[] = {
        {26, 180, false}, {26, 181, true},  {26, 182, false}, {26, 364, false}, {26, 365, true},
        {28, 181, false}, {28, 182, true},  {28, 183, false}, {28, 365, false}, {28, 366, true},
        {30, 181, true},  {30, 182, false}, {30, 365, true},  // units 0, a common year
        {32, 181, false}, {32, 182, true},  {32, 366, true},  // odd tens, a leap year
        {0, 182, true},   {0, 366, true},   {96, 182, true},  {98, 181, true},
    };
    for (const auto &c : cases) {
        Unit u;
        set_digits(u.up, c.year2, c.day, 23, 58);
        u.up->status = SET | INSYNC | MSYNC | SSYNC;
        u.up->misc = SECWAR;
        wwv_tsec(u.peer());
        EXPECT_EQ((u.up->status & LEPSEC) != 0, c.armed) << c.year2 << " day " << c.day;
    }
    // The warning, the clock state and the minute are all needed.
    const struct {
        int status, misc, hour, minute;
    } not_armed[] = {
        {SET | INSYNC, 0, 23, 58},
        {INSYNC, SECWAR, 23, 58},
        {SET | INSYNC, SECWAR, 23, 57},
        {SET | INSYNC, SECWAR, 22, 58},
    };
    for (const auto &c : not_armed) {
        Unit u;
        set_digits(u.up, 26, 181, c.hour, c.minute);
        u.up->status = c.status;
        u.up->misc = c.misc;
        wwv_tsec(u.peer());
        EXPECT_FALSE(u.up->status & LEPSEC) << std::hex << c.status << " " << c.misc;
    }
}

// The digits' radices let a decoded time leave the clock (minute tens 6,
// hour 29, day 0 or 399): such a minute gives no sample but a bad-time
// event at the next poll.
TEST(WwvCalendar, ImpossibleDecodedTimesGiveNoSample)
{
    const struct {
        int day, hour, minute;  // as decoded before the minute's end
        bool sample;
    } cases[] = {
        {100, 12, 4, true}, {100, 12, 64, false}, {100, 29, 4, false},
        {0, 12, 4, false},  {399, 12, 4, false},
    };
    for (const auto &c : cases) {
        Unit u;
        set_digits(u.up, 26, c.day, c.hour, c.minute);
        u.up->status = SET | SSYNC | INSYNC | MSYNC;
        u.up->rsec = 60;
        u.up->timestamp = ntp_time(2026, 100, 12, 5, 0);  // the valid case's next minute
        wwv_rsec(u.peer(), 0);
        EXPECT_EQ(rcfake::samples.size(), c.sample ? 1u : 0u)
            << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_EQ(u.up->errflg, c.sample ? 0 : CEVNT_BADTIME)
            << c.day << " " << c.hour << ":" << c.minute;
    }
}

TEST(WwvCalendar, DayAndYearRollAfterTheLastDay)
{
    const struct {
        int year2, day, year_after, day_after;
    } cases[] = {
        {26, 364, 26, 365}, {26, 365, 27, 1},   {28, 365, 28, 366}, {28, 366, 29, 1},
        {30, 365, 31, 1},   {32, 365, 32, 366}, {32, 366, 33, 1},   {19, 365, 20, 1},
        {99, 365, 0, 1},    {26, 181, 26, 182}, {26, 99, 26, 100},  {26, 199, 26, 200},
    };
    for (const auto &c : cases) {
        Unit u;
        set_digits(u.up, c.year2, c.day, 23, 59);
        u.up->status = INSYNC;
        wwv_tsec(u.peer());
        EXPECT_EQ(day_of(u.up), c.day_after) << c.year2 << " day " << c.day;
        EXPECT_EQ(u.up->decvec[YR].digit + 10 * u.up->decvec[YR + 1].digit, c.year_after)
            << c.year2 << " day " << c.day;
        EXPECT_EQ(u.up->decvec[HR].digit + 10 * u.up->decvec[HR + 1].digit, 0);
        EXPECT_EQ(u.up->decvec[MN].digit + 10 * u.up->decvec[MN + 1].digit, 0);
    }
    // Without a confirmed digit only the minute units move.
    Unit u;
    set_digits(u.up, 26, 365, 23, 59);
    wwv_tsec(u.peer());
    EXPECT_EQ(u.up->decvec[MN].digit, 0);
    EXPECT_EQ(u.up->decvec[MN + 1].digit, 5);
    EXPECT_EQ(day_of(u.up), 365);
}

}  // namespace

namespace {

// One minute of the minute-pulse search for a station whose 800-ms
// amplitude peaks (amp) at minute-sample position pos and is noise
// elsewhere; pos < 0: no pulse at all.
void search_minute(Unit &u, struct sync *sp, long pos, double amp, double noise = 10)
{
    for (long i = 1; i <= MINUTE; i++) {
        u.up->mphase = i % MINUTE;
        long epoch = u.up->mphase - 6400;
        if (epoch < 0)
            epoch += MINUTE;
        sp->amp = (pos >= 0 && epoch == pos) ? amp : noise;
        wwv_qrz(u.peer(), sp, 0);
    }
}

TEST(WwvMinutePulse, ReachCountsPulsesThatStayWithin20ms)
{
    const struct {
        const char *what;
        std::vector<long> pos;
        double amp;
        int reach, count;
        long mepoch;
    } cases[] = {
        {"steady", {120000, 120000, 120000}, 4000, 0b111, 3, 120000},
        {"drifting by 159", {1000, 1159, 1318, 1477}, 4000, 0b1111, 4, 1477},
        {"a jump of 160 restarts from the new place", {1000, 1160, 1170}, 4000, 0b101, 2, 1170},
        {"a jump backwards", {5000, 4840, 4841}, 4000, 0b101, 2, 4841},
        {"too weak", {1000, 1000, 1000}, 2500, 0, 0, 0},
        {"a missed minute", {2000, -1, 2000, 2000}, 4000, 0b1011, 3, 2000},
        {"six minutes at most", {7, 7, 7, 7, 7, 7, 7, 7}, 4000, 0xff, 6, 7},
    };
    for (const auto &c : cases) {
        Unit u;
        struct sync *sp = &u.up->mitig[0].wwv;
        for (long p : c.pos)
            search_minute(u, sp, p, c.amp);
        EXPECT_EQ(sp->reach, c.reach) << c.what;
        EXPECT_EQ(sp->count, c.count) << c.what;
        EXPECT_EQ(sp->mepoch, c.mepoch) << c.what;
        EXPECT_NEAR(sp->metric, (c.count * 6000 + c.amp) / 420, 1e-6) << c.what;
    }
    // Minutes after the last sync or sample beyond six: the metric is 0.
    Unit u;
    struct sync *sp = &u.up->mitig[0].wwv;
    u.up->watch = 7;
    search_minute(u, sp, 100, 4000);
    EXPECT_EQ(sp->count, 1);
    EXPECT_EQ(sp->metric, 0);
}

TEST(WwvSignal, ClippedSamplesStepTheGainDown)
{
    Unit u;
    EXPECT_EQ(u.up->gain, 127);
    const struct {
        u_char byte;  // mu-law: 0xff silence, 0x80 the positive maximum
        int gain_after;
    } seconds[] = {{0xff, 131}, {0xff, 135}, {0x80, 131}, {0x00, 127}, {0xff, 131}};
    for (const auto &s : seconds) {
        for (int b = 0; b < 25; b++) {
            recvbuf rb{};
            std::memset(rb.recv_space.X_recv_octets, s.byte, 320);
            rb.recv_length = 320;
            rb.recv_peer = u.peer();
            wwv_receive(&rb);
        }
        EXPECT_EQ(u.up->gain, s.gain_after) << std::hex << int(s.byte);
    }
    // The decoder's table: 0xff and 0x7f are zero, 0x80 and 0x00 the
    // extremes (7903, clipped), and the steps double every 16 codes.
    EXPECT_EQ(u.up->comp[0], 0);
    EXPECT_EQ(u.up->comp[128], 0);
    EXPECT_EQ(u.up->comp[16], 31);
    EXPECT_EQ(u.up->comp[17], 35);
    EXPECT_EQ(u.up->comp[127], 7903);
    EXPECT_EQ(u.up->comp[255], -7903);
    EXPECT_EQ(u.up->comp[129], -1);
}

TEST(WwvSignal, WithoutARadioTuningChangesNothing)
{
    Unit u;
    u.up->gain = 99;
    u.up->achan = 0;
    EXPECT_EQ(wwv_qsy(u.peer(), 3), 0);
    EXPECT_EQ(u.up->achan, 0);
    EXPECT_EQ(u.up->gain, 99);
    EXPECT_EQ(u.up->mitig[0].gain, 127);
}

}  // namespace

namespace {

wwvunit *unit_of_peer(struct peer *p) { return static_cast<wwvunit *>(p->procptr->unitptr); }

// The start over the virtual codec in a /dev of the test's own.
class WwvStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "no mount namespace of our own (needs CAP_SYS_ADMIN)";
        init_lib();
        rcfake::reset();
        audio_codec_reset();
        unlink("/dev/audio");
        unlink("/dev/audioctl");
        unlink("/dev/icom");
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
        const int fd = open("/dev/audioctl", O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override { audio_codec_reset(); }

    // A minute of silence through the receive routine.
    static void silent_minute(struct peer *p)
    {
        for (int b = 0; b < 1500; b++) {
            recvbuf rb{};
            std::memset(rb.recv_space.X_recv_octets, 0xff, 320);
            rb.recv_length = 320;
            rb.recv_peer = p;
            p->procptr->io.clock_recv(&rb);
        }
    }
};

TEST_F(WwvStart, OneUnitPerDaemonOnTheAudioDevice)
{
    log_capture log;
    Assoc a(36, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1) << log.text();
    EXPECT_EQ(a->precision, -10);
    EXPECT_STREQ(a->procptr->clockdesc, "WWV/H Audio Demodulator/Decoder");
    EXPECT_EQ(a->leap, LEAP_NOTINSYNC);
    // The start set the codec up: the play side, then the record gain of
    // the first second.
    const auto reqs = audio_request_log();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.front().find("record.buffer_size=320"), std::string::npos) << reqs.front();
    // A second without a clipped sample raises the codec's record gain by 4.
    for (int b = 0; b < 25; b++) {
        recvbuf rb{};
        std::memset(rb.recv_space.X_recv_octets, 0xff, 320);
        rb.recv_length = 320;
        rb.recv_peer = a.get();
        a->procptr->io.clock_recv(&rb);
    }
    EXPECT_EQ(audio_codec_info().record.gain, 131u);
    EXPECT_NE(audio_request_log().back().find("record.gain=131"), std::string::npos)
        << audio_request_log().back();

    // A second unit of the type shares nothing: it is refused.
    Assoc b(36, 1);
    EXPECT_EQ(refclock_newpeer(b.get()), 0);
    EXPECT_TRUE(log.has("audio: WWV(1) refused: the audio device already serves another clock"))
        << log.text();
    EXPECT_EQ(b->procptr, nullptr);

    // Once the first is gone the device is free again.
    refclock_unpeer(a.get());
    EXPECT_EQ(refclock_newpeer(b.get()), 1) << log.text();
    refclock_unpeer(b.get());

    // Without the audio device the start fails with the device's text.
    unlink("/dev/audio");
    Assoc c(36, 2);
    EXPECT_EQ(refclock_newpeer(c.get()), 0);
    EXPECT_TRUE(log.has("audio_init: /dev/audio")) << log.text();
}

// The CI-V set-frequency frame, built here from its layout: FF FE FE,
// the radio, the controller E0, command 05, the hertz as BCD pairs least
// significant first (4 bytes for radio 4, else 5), FD.
std::string frame(int radio, long hz)
{
    std::string f = "\xff\xfe\xfe";
    f += static_cast<char>(radio);
    f += "\xe0\x05";
    const int n = radio == 4 ? 4 : 5;
    for (int i = 0; i < n; i++) {
        const int pair = static_cast<int>(hz % 100);
        hz /= 100;
        f += static_cast<char>((pair / 10) << 4 | pair % 10);
    }
    f += "\xfd";
    return f;
}

TEST_F(WwvStart, RadioTunesFifteenMegahertzThenScans)
{
    const struct {
        unsigned mode;
        int radio;
    } cases[] = {{0x85, 5}, {0x04, 4}};
    for (const auto &c : cases) {
        audio_codec_reset();
        log_capture log;
        const int master = privdev::pty("icom");
        ASSERT_GE(master, 0);
        Assoc a(36, 0);
        a->ttl = c.mode;
        ASSERT_EQ(refclock_newpeer(a.get()), 1) << log.text();
        EXPECT_TRUE(log.has("icom: autotune enabled")) << log.text();
        // The start tunes 15 MHz, the restart's station search the same
        // channel; each silent minute moves to the next frequency.
        std::string want = frame(c.radio, 15000000) + frame(c.radio, 15000000);
        EXPECT_EQ(privdev::drain(master), want);
        for (long hz : {20000000L, 2500000L, 5000000L, 10000000L, 15000000L}) {
            silent_minute(a.get());
            EXPECT_EQ(privdev::drain(master), frame(c.radio, hz)) << c.mode << " " << hz;
        }
        refclock_unpeer(a.get());
        close(master);
    }
    // A radio line that takes no frame: the clock runs without one.
    {
        audio_codec_reset();
        log_capture log;
        Assoc a(36, 0);
        a->ttl = 0x05;
        unlink("/dev/icom");
        ASSERT_EQ(refclock_newpeer(a.get()), 1);
        EXPECT_FALSE(log.has("icom: autotune enabled"));
        EXPECT_EQ(unit_of_peer(a.get())->fd_icom, -1);
    }
}

}  // namespace
