// The NMEA receiver clock: sentence syntax and checksums, the field
// parsers and their limits, the year, day and week-era repairs against
// std::chrono's calendar, the pulse relation over a fake capture, the
// stream line assembly, and whole sentences through the receive path and
// the poll (events, tally, wiping, one sample per second, GPS time).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ntp_calendar.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "refclock_fakes.h"
#include "refclock_nmea.h"

// The driver's own table. Tests call its poll and control entries directly, and nmea_clock hangs
// it on the clock record as the configuration.
extern const struct refclock refclock_nmea;

using namespace std::chrono;
using rcfake::Assoc;

namespace {

// Seconds from 1 January 1900, where NTP time starts, to 1 January 1970: 25567 days of 86400
// seconds.
constexpr u_int32 kNtpUnix = 2208988800u;

// NTP seconds of a civil date and time, by std::chrono.
u_int32 ntp_of(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0)
{
    const sys_days day = year_month_day{year{y}, month{m}, std::chrono::day{d}};
    const auto secs =
        duration_cast<seconds>(day.time_since_epoch()).count() + hh * 3600 + mm * 60 + ss;
    // The sum is made in 64 bits and then cut to 32, so dates after the NTP era ends in February
    // 2036 wrap around as NTP stamps do. The 2046 date in the era test depends on this.
    return static_cast<u_int32>(static_cast<int64>(secs) + kNtpUnix);
}

// The checksum is the XOR of the characters between "$" and "*", neither included, written as two
// upper-case hex digits.
std::string with_cksum(const std::string &body)
{
    unsigned cs = 0;
    for (char c : body)
        cs ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", cs);
    return "$" + body + tail;
}

// The calendar's "now", pinned by the tests that unfold around it.
time_t g_now = 0;
// Answers as time() does, through the pointer when there is one and as the result.
time_t fixed_now(time_t *t)
{
    if (t)
        *t = g_now;
    return g_now;
}
// Pins the calendar for one scope. The time sits in a single global, so a second pin alive at once
// would change the first, and whichever ends first would unpin both.
struct pinned_now {
    explicit pinned_now(u_int32 ntp)
    {
        g_now = static_cast<time_t>(ntp - kNtpUnix);
        ntpcal_set_timefunc(fixed_now);
    }
    ~pinned_now() { ntpcal_set_timefunc(nullptr); }
};

// Pads the buffer to the full line size, then measures the text up to its first null, so the
// padding does not count towards the length. The caller keeps buf alive for as long as it reads
// fields through d.
int init(nmea::nmea_data *d, std::string &buf)
{
    buf.resize(nmea::kLineMax, '\0');
    const int len = static_cast<int>(std::strlen(buf.c_str()));
    return nmea::field_init(d, buf.data(), len);
}

TEST(NmeaFieldInit, SyntaxAndChecksums)
{
    const std::string good =
        with_cksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
    std::string lower = good;
    // A lower-case checksum digit where an upper-case one is due.
    for (size_t i = lower.size() - 2; i < lower.size(); i++)
        if (lower[i] >= 'A' && lower[i] <= 'F')
            lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
    std::string wrong = good;
    // The replacement is still a hex digit, so the line fails by the checksum's value and not by
    // its form.
    wrong[wrong.size() - 1] = wrong[wrong.size() - 1] == '0' ? '1' : '0';
    const std::string body79(73, 'X');  // "GPXXX," + 73 = 79 characters before "*"
    // The expected results are -1 for an empty line, 0 for bad syntax or a wrong checksum, 1 for a
    // good line without a checksum and 2 for one whose checksum matches.
    const struct {
        std::string line;
        int expect;
    } cases[] = {
        {"", -1},
        {good, 2},
        {good.substr(0, good.size() - 3), 1},  // no checksum
        {wrong, 0},
        {good.substr(1), 0},      // no "$"
        {"$gprmc,123519*00", 0},  // lower-case name
        {"$1PRMC,1", 0},          // name starts with a digit
        {"$GPRM,1,2", 0},         // name of four characters
        {"$GPRMC", 0},            // no comma
        {"$GP-MC,1", 0},
        {good.substr(0, good.size() - 1), 0},  // one checksum character
        {good + "0", 0},                       // three
        {good.substr(0, good.size() - 2) + "G0", 0},
        {with_cksum("GPXXX," + body79), 2},
        {with_cksum("GPXXX," + body79 + "X"), 0},  // 80 before "*"
        {"$GPZDA,1,2,3", 1},
    };
    // With a checksum of two decimal digits there would be no letter to lower, and both strings
    // would be the same valid line.
    bool lower_differs = lower != good;
    for (const auto &c : cases) {
        nmea::nmea_data d{};
        std::string buf = c.line;
        EXPECT_EQ(init(&d, buf), c.expect) << c.line;
    }
    if (lower_differs) {
        nmea::nmea_data d{};
        std::string buf = lower;
        EXPECT_EQ(init(&d, buf), 0) << lower;
    }
    // A negative length is an empty line.
    char text[] = "$GPGGA,1";
    nmea::nmea_data d{};
    EXPECT_EQ(nmea::field_init(&d, text, -5), -1);
}

TEST(NmeaFieldInit, FieldsForwardAndBack)
{
    nmea::nmea_data d{};
    std::string buf = "$GPGGA,aa,,ccc*00";
    ASSERT_EQ(init(&d, buf), 0);  // wrong checksum; the cursor still works
    buf = "$GPGGA,aa,,ccc";
    ASSERT_EQ(init(&d, buf), 1);
    // Field 0 is the sentence name, so "aa" is field 1 and the empty field is 2. The result is a
    // pointer into the line and runs on to its end; it is not cut at the next comma.
    EXPECT_EQ(std::string(nmea::field_parse(&d, 3)), "ccc");
    // Asking for an earlier field than the last one has to start again from the front of the line.
    EXPECT_EQ(std::string(nmea::field_parse(&d, 1)), "aa,,ccc");
    // An empty field points at the comma that closes it.
    EXPECT_EQ(*nmea::field_parse(&d, 2), ',');
    EXPECT_EQ(std::string(nmea::field_parse(&d, 0)), "GPGGA,aa,,ccc");
    EXPECT_EQ(*nmea::field_parse(&d, 20), '\0');  // past the end: the end
}

// Puts a name in front, so the first field of the body is field 1. The result of init is ignored
// on purpose: a body such as "010100*00" has a wrong checksum, yet its fields can still be read.
nmea::nmea_data parsed(std::string &buf, const std::string &body)
{
    buf = "$GPXXX," + body;
    nmea::nmea_data d{};
    init(&d, buf);
    return d;
}

TEST(NmeaParsers, Time)
{
    // Digits after the point are scaled by their place, so ".12" is 120000000 ns, and a point with
    // no digits is zero. Second 60 is let through at 23:59 for a leap second, while second 61,
    // minute 60 and hour 24 are refused.
    const struct {
        const char *field;
        bool ok;
        int h, m, s;
        long ns;
    } cases[] = {
        {"123456", true, 12, 34, 56, 0},
        {"123456.5", true, 12, 34, 56, 500000000},
        {"123456.12", true, 12, 34, 56, 120000000},
        {"235960.123", true, 23, 59, 60, 123000000},
        {"000000.", true, 0, 0, 0, 0},
        {"240000", false, 0, 0, 0, 0},
        {"236000", false, 0, 0, 0, 0},
        {"235961", false, 0, 0, 0, 0},
        {"12345", false, 0, 0, 0, 0},
        {"1234a6", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::string buf;
        // The extra field makes the time end at a comma, as it does inside a real sentence.
        nmea::nmea_data d = parsed(buf, std::string(c.field) + ",x");
        struct calendar jd {};
        long ns = -1;
        ASSERT_EQ(nmea::parse_time(&jd, &ns, &d, 1), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(jd.hour, c.h);
            EXPECT_EQ(jd.minute, c.m);
            EXPECT_EQ(jd.second, c.s);
            EXPECT_EQ(ns, c.ns) << c.field;
        }
    }
}

TEST(NmeaParsers, DateLayouts)
{
    // The one-field layout needs exactly six digits and leaves the year at two digits for a later
    // century repair: "311299" gives year 99. The three-field layout needs two, two and four
    // digits and ignores the fields behind them. A "*" ends a field as a comma does, and an
    // unknown layout is refused.
    const struct {
        const char *fields;
        nmea::date_fmt fmt;
        bool ok;
        int y, m, d;
    } cases[] = {
        {"311299", nmea::DATE_1_DDMMYY, true, 99, 12, 31},
        {"010100*00", nmea::DATE_1_DDMMYY, true, 0, 1, 1},
        {"001299", nmea::DATE_1_DDMMYY, false, 0, 0, 0},
        {"321299", nmea::DATE_1_DDMMYY, false, 0, 0, 0},
        {"011399", nmea::DATE_1_DDMMYY, false, 0, 0, 0},
        {"31129", nmea::DATE_1_DDMMYY, false, 0, 0, 0},
        {"3112999", nmea::DATE_1_DDMMYY, false, 0, 0, 0},
        {"26,12,2026", nmea::DATE_3_DDMMYYYY, true, 2026, 12, 26},
        {"26,12,2026,00,00", nmea::DATE_3_DDMMYYYY, true, 2026, 12, 26},
        {"6,12,2026", nmea::DATE_3_DDMMYYYY, false, 0, 0, 0},
        {"26,12,20261", nmea::DATE_3_DDMMYYYY, false, 0, 0, 0},
        {"26,12,206", nmea::DATE_3_DDMMYYYY, false, 0, 0, 0},
        {"26,00,2026", nmea::DATE_3_DDMMYYYY, false, 0, 0, 0},
        {"261226", static_cast<nmea::date_fmt>(7), false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::string buf;
        nmea::nmea_data d = parsed(buf, c.fields);
        struct calendar jd {};
        ASSERT_EQ(nmea::parse_date(&jd, &d, 1, c.fmt), c.ok) << c.fields;
        if (c.ok) {
            EXPECT_EQ(jd.year, c.y);
            EXPECT_EQ(jd.month, c.m);
            EXPECT_EQ(jd.monthday, c.d);
        }
    }
}

TEST(NmeaParsers, WeekDataAndQuality)
{
    // The week runs from 0 to 1023 and the second of the week from 0 to 604799, one less than 7 *
    // 86400. An empty leap count or one too large for the number type is refused, but a fraction
    // behind the seconds is tolerated.
    const struct {
        const char *fields;
        bool ok;
    } cases[] = {
        {"1023,604799,18", true}, {"0,0,0", true},    {"1024,0,18", false},
        {"5,604800,18", false},   {"5,-1,18", false}, {"x,1,18", false},
        {"5,1,", false},          {"5,1.5,18", true}, {"5,1,99999999999", false},
    };
    for (const auto &c : cases) {
        std::string buf;
        nmea::nmea_data d = parsed(buf, c.fields);
        nmea::gps_weektm wd{};
        EXPECT_EQ(nmea::parse_weekdata(&wd, &d, 1, 2, 3), c.ok) << c.fields;
    }
    std::string buf;
    // With the last argument true the field must differ from the given character: '0' fails and
    // 'V' passes. An empty field fails either way, so a missing status can't count as good.
    nmea::nmea_data d = parsed(buf, "A,,0,V");
    EXPECT_TRUE(nmea::parse_qual(&d, 1, 'A', false));
    EXPECT_FALSE(nmea::parse_qual(&d, 2, 'A', false));  // empty
    EXPECT_FALSE(nmea::parse_qual(&d, 2, '0', true));   // empty, inverted too
    EXPECT_FALSE(nmea::parse_qual(&d, 3, '0', true));
    EXPECT_TRUE(nmea::parse_qual(&d, 4, '0', true));
}

// Saves the two unfolding limits when made and puts them back at the end of the scope. They are
// globals, and a changed base would shift the dates of later tests.
struct base_guard {
    int32 base = nmea::g_gpsMinBase, year = nmea::g_gpsMinYear;
    ~base_guard()
    {
        nmea::g_gpsMinBase = base;
        nmea::g_gpsMinYear = year;
    }
};

TEST(NmeaUnfold, CenturyWindowFromArrival)
{
    base_guard keep;
    const u_int32 arrival = ntp_of(2014, 6, 1);
    const pinned_now now(arrival);
    nmea::g_gpsMinYear = 2014;
    // With the floor at 2014 the window is the hundred years 2014 to 2113. 14 is its first year,
    // and 13 lies before it and so moves on to 2113.
    for (auto [yy, want] : {std::pair{14, 2014}, {99, 2099}, {13, 2113}}) {
        struct calendar jd {};
        jd.year = static_cast<u_int16>(yy);
        ASSERT_TRUE(nmea::unfold_century(&jd, arrival));
        EXPECT_EQ(jd.year, want) << yy;
    }
    // Without the floor the window is 20 years back from the arrival.
    nmea::g_gpsMinYear = 1980;
    struct calendar jd {};
    // Twenty years before 2014 the window starts in 1994. 93 falls before that and becomes 2093,
    // while 95 is inside and becomes 1995.
    jd.year = 93;
    ASSERT_TRUE(nmea::unfold_century(&jd, arrival));
    EXPECT_EQ(jd.year, 2093);
    jd.year = 95;
    ASSERT_TRUE(nmea::unfold_century(&jd, arrival));
    EXPECT_EQ(jd.year, 1995);
}

TEST(NmeaUnfold, DayFromArrival)
{
    // The day chosen is the one that puts the sentence's time nearest to the arrival. 23:59:59
    // heard at 00:00:01 belongs to the day before. In the last row midnight is exactly 12 hours
    // away on both sides, and the earlier day wins.
    const struct {
        int hh, mm, ss;  // the sentence's time
        u_int32 arrival;
        year_month_day want;
    } cases[] = {
        {23, 59, 59, ntp_of(2026, 12, 27, 0, 0, 1), 2026y / 12 / 26},
        {0, 0, 1, ntp_of(2026, 12, 31, 23, 59, 59), 2027y / 1 / 1},
        {12, 0, 0, ntp_of(2024, 2, 29, 12, 0, 0), 2024y / 2 / 29},
        {0, 0, 0, ntp_of(2024, 2, 29, 12, 0, 0), 2024y / 2 / 29},
    };
    for (const auto &c : cases) {
        const pinned_now now(c.arrival);
        struct calendar jd {};
        jd.hour = static_cast<u_int8>(c.hh);
        jd.minute = static_cast<u_int8>(c.mm);
        jd.second = static_cast<u_int8>(c.ss);
        ASSERT_TRUE(nmea::unfold_day(&jd, c.arrival));
        EXPECT_EQ(jd.year, static_cast<int>(c.want.year()));
        EXPECT_EQ(jd.month, static_cast<unsigned>(c.want.month()));
        EXPECT_EQ(jd.monthday, static_cast<unsigned>(c.want.day()));
    }
}

// Whole weeks since 6 January 1980, modulo 1024 as receivers send them. 26 December 2026 is day
// 17156, which is week 2450 and is sent as 402.
int gps_week_of(year_month_day d)
{
    return static_cast<int>(((sys_days{d} - sys_days{1980y / 1 / 6}).count() / 7) % 1024);
}

TEST(NmeaUnfold, CenturyFromGpsWeek)
{
    // A Saturday: a leap-second shift past midnight is already next week.
    const year_month_day sat = 2026y / 12 / 26;
    ASSERT_EQ(weekday{sys_days{sat}}, Saturday);
    // The cached century is a starting guess and not an answer: from 0, from the right 20 and from
    // wrong values on both sides, the week has to lead to 20.
    for (u_short start : {u_short{0}, u_short{19}, u_short{20}, u_short{23}}) {
        struct calendar jd {};
        jd.year = 26;
        jd.month = 12;
        jd.monthday = 26;
        // Noon plus 18 leap seconds is still Saturday, so the week of the UTC date is the right
        // one here.
        jd.hour = 12;
        nmea::gps_weektm wd{};
        wd.wt_week = static_cast<u_short>(gps_week_of(sat));
        wd.wt_leap = 18;
        u_short cache = start;
        ASSERT_TRUE(nmea::gpsfix_century(&jd, &wd, &cache)) << start;
        EXPECT_EQ(jd.year, 2026);
        EXPECT_EQ(cache, 20);
    }
    struct calendar jd {};
    jd.year = 26;
    jd.month = 12;
    jd.monthday = 26;
    jd.hour = 23;
    jd.minute = 59;
    // 23:59:50 UTC plus 18 seconds is 00:00:08 on Sunday in GPS time, so the receiver already
    // sends the next week, 403. Comparing the week with the UTC date alone would refuse a good
    // sentence.
    jd.second = 50;
    nmea::gps_weektm wd{};
    wd.wt_leap = 18;  // GPS time is already Sunday
    wd.wt_week = static_cast<u_short>(gps_week_of(2026y / 12 / 27));
    u_short cache = 0;
    ASSERT_TRUE(nmea::gpsfix_century(&jd, &wd, &cache));
    EXPECT_EQ(jd.year, 2026);
    // Three weeks off fits no century, so the repair must fail instead of picking the closest one.
    wd.wt_week = static_cast<u_short>((gps_week_of(sat) + 3) % 1024);
    // The successful call above left 2026 here, so the two-digit year has to be set again.
    jd.year = 26;
    EXPECT_FALSE(nmea::gpsfix_century(&jd, &wd, &cache));
    EXPECT_EQ(jd.year, 26);  // the two-digit year comes back
}

// A clock association of type 20 with the unit record the driver's start
// makes, without a device.
struct nmea_clock {
    Assoc a{20, 0};
    nmea::nmeaunit *up;
    // The mode word travels in the association's ttl field, where the driver looks for its option
    // bits.
    nmea_clock(u_int32 mode = 0)
    {
        a->ttl = mode;
        a->refclktype = 20;
        a->procptr = static_cast<refclockproc *>(std::calloc(1, sizeof(refclockproc)));
        refclockproc *pp = a->procptr;
        pp->conf = &refclock_nmea;
        pp->io.fd = -1;
        up = refclock_unit_give(pp, refclock_unit_new<nmea::nmeaunit>());
        // All ones is a time that no sentence in these tests carries, so the first one can't be
        // taken for a repeat of the last.
        up->last_reftime = lfp_from_u64(~u_int64{0});
        // RMC needs a checksum from the start. The other sentences begin without that demand and
        // get it once one of their kind has come with a valid checksum.
        up->cksum_type[nmea::NMEA_GPRMC] = nmea::CHECK_VALID;
        up->ppsapi_fd = -1;
        // 2 to the power -9 is about 2 ms, the precision without pulses, to which the poll returns
        // when they stop.
        a->precision = -9;
    }
    refclockproc *pp() const { return a->procptr; }
    // The default fraction 0x20000000 is one eighth of 2^32, so a line arrives 0.125 s after the
    // second unless the test says otherwise.
    void line(const std::string &text, u_int32 arrival, u_int32 frac = 0x20000000u)
    {
        // The line is copied because the receive path may overwrite characters in it, as the
        // position wiping does; the caller's string stays as it was for comparing.
        char buf[nmea::kLineMax + 8];
        std::snprintf(buf, sizeof buf, "%s", text.c_str());
        l_fp stamp{};
        stamp.l_ui = arrival;
        stamp.l_uf = frac;
        nmea::process_line(a.get(), buf, static_cast<int>(std::strlen(buf)), stamp);
    }
    // Samples waiting in the ring. Adding MAXSTAGE keeps the difference positive after the write
    // index has wrapped round behind the read index.
    int ring() const { return (pp()->coderecv - pp()->codeproc + MAXSTAGE) % MAXSTAGE; }
    // The write index points at the last sample stored, so this is meaningful after ring() has
    // shown that there is one.
    double newest() const { return pp()->filter[pp()->coderecv]; }
};

TEST(NmeaEval, EraAndTrust)
{
    base_guard keep;
    log_capture log;
    ntp_syslogmask |= 0x100;
    nmea::set_unfolding_base(nullptr);  // no build date: the GPS epoch
    EXPECT_EQ(nmea::g_gpsMinYear, 1980);
    // 29224, the days from 1 January 1900 to 6 January 1980, where GPS weeks start.
    EXPECT_EQ(nmea::g_gpsMinBase, 722820 - 693596);

    const u_int32 arrival = ntp_of(2026, 12, 26, 12, 0, 0);
    const pinned_now now(arrival);
    nmea_clock c;
    l_fp rec{};
    rec.l_ui = arrival;
    struct calendar jd {};
    jd.year = 2026;
    jd.month = 12;
    jd.monthday = 26;
    jd.hour = 12;
    jd.second = 1;
    // ZDG: one second earlier, the nanoseconds in the fraction.
    l_fp t = nmea::eval_gps_time(c.a.get(), &jd, 500000000, -1, &rec);
    // 12:00:01.5 less one second is 12:00:00.5, so the seconds equal the arrival and the fraction
    // is half of 2^32.
    EXPECT_EQ(t.l_ui, arrival);
    EXPECT_EQ(t.l_uf, 0x80000000u);
    EXPECT_EQ(c.up->epoch_warp, 0);

    // A receiver that wrapped: 1024 weeks early, moved forward once.
    const year_month_day early{sys_days{2026y / 12 / 26} - days{7168}};
    // 7168 days before 26 December 2026 is 12 May 2007, the date that a receiver one week cycle
    // behind would send.
    jd.year = static_cast<u_int16>(static_cast<int>(early.year()));
    jd.month = static_cast<u_int8>(static_cast<unsigned>(early.month()));
    jd.monthday = static_cast<u_int8>(static_cast<unsigned>(early.day()));
    t = nmea::eval_gps_time(c.a.get(), &jd, 0, 0, &rec);
    EXPECT_EQ(t.l_ui, arrival + 1);
    EXPECT_EQ(c.up->epoch_warp, 1024);
    // The second call meets the same shift again, so the log still holds one message.
    t = nmea::eval_gps_time(c.a.get(), &jd, 0, 0, &rec);
    EXPECT_EQ(log.count("Changed GPS epoch warp to 1024 weeks"), 1);

    // Trusting the date: no unfolding.
    nmea_clock trust(0x2000000);
    // With this mode bit the same early date stands as sent, and the result stays in 2007.
    t = nmea::eval_gps_time(trust.a.get(), &jd, 0, 0, &rec);
    EXPECT_EQ(t.l_ui, ntp_of(static_cast<int>(early.year()), static_cast<unsigned>(early.month()),
                             static_cast<unsigned>(early.day()), 12, 0, 1));

    // A pinned build date raises the base: a date before it moves a cycle on.
    struct calendar build {};
    build.year = 2030;
    build.month = 1;
    build.monthday = 1;
    nmea::set_unfolding_base(&build);
    EXPECT_EQ(nmea::g_gpsMinYear, 2029);
    // The base goes back to the Sunday that begins the GPS week of the build date. 1 January 2030
    // is a Tuesday, so it is 30 December 2029, and the minimum year follows as 2029.
    EXPECT_EQ(nmea::g_gpsMinBase, (sys_days{2029y / 12 / 30} - sys_days{1900y / 1 / 1}).count());
    jd.year = 2026;
    jd.month = 12;
    jd.monthday = 26;
    t = nmea::eval_gps_time(c.a.get(), &jd, 0, 0, &rec);
    // 26 December 2026 now lies before the base, so it moves on by 1024 weeks to 11 August 2046.
    const year_month_day moved{sys_days{2026y / 12 / 26} + days{7168}};
    EXPECT_EQ(t.l_ui, ntp_of(static_cast<int>(moved.year()), static_cast<unsigned>(moved.month()),
                             static_cast<unsigned>(moved.day()), 12, 0, 1));
}

// ---- the pulse relation ----

nmea::pps_pulse g_pulse;
// When false, fake_fetch reports failure although it has still filled in the pulse, so the
// relation must heed the result and not the data.
bool g_pulse_ok;
bool fake_fetch(unsigned long, nmea::pps_pulse *out)
{
    *out = g_pulse;
    return g_pulse_ok;
}

TEST(NmeaPps, RelateTable)
{
    const u_int32 sec = ntp_of(2026, 12, 26, 12, 0, 0);
    const time_t usec = static_cast<time_t>(sec - kNtpUnix);
    const struct {
        const char *name;
        bool ok;
        int mode;
        long pulse_ns;   // the pulse, after the true second
        double arrival;  // the sentence's arrival after the second
        double ref;      // the sentence's time after the second
        u_char leap, sysleap;
        // The outcomes rise in steps. NONE leaves the arrival alone. EDGE replaces it with the
        // pulse's stamp. PHASE also needs a synchronized system clock and a sentence time that
        // agrees with the pulse's second, so a reference half a second off stays at EDGE.
        int expect;
    } cases[] = {
        {"phase", true, 1, 1000, 0.3, 0.0, 0, 0, nmea::PPS_RELATE_PHASE},
        {"no fetch", false, 1, 1000, 0.3, 0.0, 0, 0, nmea::PPS_RELATE_NONE},
        {"no edge", true, 0, 1000, 0.3, 0.0, 0, 0, nmea::PPS_RELATE_NONE},
        {"clock unsynced", true, 1, 1000, 0.3, 0.0, 3, 0, nmea::PPS_RELATE_NONE},
        {"system unsynced", true, 1, 1000, 0.3, 0.0, 0, 3, nmea::PPS_RELATE_EDGE},
        {"out of phase", true, 1, 1000, 0.5, 0.0, 0, 0, nmea::PPS_RELATE_NONE},
        {"next second", true, 1, 1000, 1.3, 1.0, 0, 0, nmea::PPS_RELATE_PHASE},
        {"too far", true, 1, 1000, 1.7, 0.0, 0, 0, nmea::PPS_RELATE_NONE},
        {"ref off", true, 1, 1000, 0.3, 0.5, 0, 0, nmea::PPS_RELATE_EDGE},
        {"clear edge", true, 2, 1000, 0.3, 0.0, 0, 0, nmea::PPS_RELATE_PHASE},
    };
    // sys_leap is a global that the rows overwrite, so it is put back after the loop.
    const u_char saved_leap = sys_leap;
    for (const auto &c : cases) {
        refclockproc pp{};
        pp.leap = c.leap;
        sys_leap = c.sysleap;
        g_pulse_ok = c.ok;
        g_pulse = {};
        // Bit 1 of the mode announces an assert edge and bit 2 a clear edge. The "no edge" row
        // fills a stamp but announces neither, and the stamp must then be ignored.
        g_pulse.mode = c.mode;
        const struct timespec ts {
            usec, c.pulse_ns
        };
        (c.mode & 1 ? g_pulse.assert_ts : g_pulse.clear_ts) = ts;
        nmea::pps_source src{1, fake_fetch};
        // Seconds go in the upper 32 bits and the fraction in the lower. The offset is added and
        // not merely placed in the low word, so that 1.3 carries into the next second.
        l_fp ref = lfp_from_u64((static_cast<u_int64>(sec) << 32) +
                                static_cast<u_int64>(std::llround(c.ref * 4294967296.0)));
        l_fp rd = lfp_from_u64((static_cast<u_int64>(sec) << 32) +
                               static_cast<u_int64>(std::llround(c.arrival * 4294967296.0)));
        const l_fp rd_before = rd;
        double fudge = 0.0;
        EXPECT_EQ(nmea::refclock_ppsrelate(&pp, &src, &ref, &rd, 0.0, &fudge), c.expect) << c.name;
        if (c.expect == nmea::PPS_RELATE_NONE) {
            EXPECT_EQ(lfp_to_u64(rd), lfp_to_u64(rd_before)) << c.name;
            EXPECT_EQ(fudge, 0.0) << c.name;
        } else {
            // The pulse is 1000 ns after the second, so its stamp has sec as its whole part even
            // when the sentence came 1.3 s later.
            EXPECT_EQ(rd.l_ui, sec) << c.name;  // the pulse's stamp
            // The fudge takes off the whole seconds between pulse and sentence. For "next second"
            // the reference is 1 s after the pulse and the fudge is -floor(1.8) = -1, so the two
            // cancel and leave the pulse's own offset.
            EXPECT_NEAR(fudge, -std::floor(c.arrival + 0.5), 1e-9) << c.name;
        }
    }
    sys_leap = saved_leap;
}

// ---- stream lines ----

TEST(NmeaLines, ReassembledAcrossReads)
{
    const std::string a = with_cksum("GPZDA,120000.00,26,12,2026,00,00");
    const std::string b = with_cksum("GPRMC,120000.00,A,4807.038,N,01131.000,E,0,0,261226,,,A");
    // Mixes line ends on purpose: CR LF, a bare LF, and an empty line, which must not reach the
    // callback.
    const std::string stream = a + "\r\n" + b + "\r\n\n" + a + "\n";
    // One byte at a time splits the stream at each possible place, also between CR and LF; the
    // last size delivers it in one read.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{40}, stream.size()}) {
        nmea::line_assembler lines;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += chunk)
            lines.feed(stream.data() + at, static_cast<int>(std::min(chunk, stream.size() - at)),
                       [&](const char *p, int n) { got.emplace_back(p, static_cast<size_t>(n)); });
        EXPECT_EQ(got, (std::vector<std::string>{a, b, a})) << chunk;
        EXPECT_EQ(lines.pending(), 0u);
    }
    // An over-long line is dropped whole; the next one comes through.
    nmea::line_assembler lines;
    std::vector<std::string> got;
    const std::string junk(300, 'x');
    // The last ten characters have no line end, so they must wait in the assembler and not be
    // delivered.
    const std::string in = junk + "\n" + a + "\n" + a.substr(0, 10);
    lines.feed(in.data(), static_cast<int>(in.size()),
               [&](const char *p, int n) { got.emplace_back(p, static_cast<size_t>(n)); });
    EXPECT_EQ(got, std::vector<std::string>{a});
    EXPECT_EQ(lines.pending(), 10u);
}

// ---- the TCP source ----

struct loopback_listener {
    // A local TCP listener. Its port is left at 0 when binding, so the system picks a free one,
    // and getsockname then reads back which it was.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    explicit loopback_listener(int backlog)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~loopback_listener() { close(fd); }
};

TEST(NmeaTcp, LinkTargetsAndBoundedConnect)
{
    char dir[] = "/tmp/nmea-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/gps0";
    // The link's target is not a file but the text "address:port", which nmead_open reads and
    // connects to. The old link has to go first, because symlink does not replace an existing
    // name.
    auto open_via = [&](const std::string &target) {
        unlink(link.c_str());
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
        return nmea::nmead_open(link.c_str());
    };
    loopback_listener ls(4);
    const int fd = open_via("127.0.0.1:" + std::to_string(ls.port));
    EXPECT_GE(fd, 1);
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(open_via("127.0.0.1"), -1);                          // no ":"
    EXPECT_EQ(open_via("127.0.0.1:" + std::string(70, '1')), -1);  // 80 characters
    EXPECT_EQ(nmea::nmead_open(dir), -1);                          // not a link
    {
        // Nobody listens: refused at once.
        loopback_listener gone(1);
        // Binding first yields a port that was free a moment ago; closing the listener then leaves
        // nobody on it.
        const std::string target = "127.0.0.1:" + std::to_string(gone.port);
        close(gone.fd);
        // The destructor closes fd again. Without the -1 it could hit a descriptor that was opened
        // later under the same number.
        gone.fd = -1;
        EXPECT_EQ(open_via(target), -1);
    }
    // A listener whose queue is full drops the handshake: the connect
    // gives up after its time-out instead of TCP's minutes.
    loopback_listener full(0);
    std::vector<int> fillers;
    // The fillers are non-blocking, so their connects return at once. Nobody accepts them, and
    // they stay open in order to keep the queue occupied.
    for (int i = 0; i < 4; i++) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(full.port));
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    // Gives the handshakes time to settle in the queue before the timed attempt starts.
    usleep(100000);
    const auto t0 = steady_clock::now();
    const int late = open_via("127.0.0.1:" + std::to_string(full.port));
    const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    if (late >= 0)
        close(late);  // the kernel let one more through: nothing to bound
    else
        EXPECT_LT(took, 10000);
    for (int s : fillers)
        close(s);
    unlink(link.c_str());
    rmdir(dir);
}

// ---- whole sentences ----

struct NmeaReceive : ::testing::Test {
    base_guard keep;
    u_int32 now_ntp = ntp_of(2026, 12, 26, 12, 0, 0);
    // Has to stay below now_ntp: members are built in the order of their declaration, and the pin
    // reads that value.
    pinned_now now{now_ntp};
    void SetUp() override
    {
        // The static makes the library start once in the process, however many tests use the
        // fixture.
        static const bool lib = (init_lib(), true);
        (void)lib;
        rcfake::reset();
        // Drops any limits left from before, so dates unfold from the GPS epoch; keep restores the
        // earlier values after the test.
        nmea::set_unfolding_base(nullptr);
    }
};

std::string rmc(const char *hms, const char *dmy, char status = 'A')
{
    return with_cksum(std::string("GPRMC,") + hms + "," + status +
                      ",4807.038,N,01131.000,E,000.0,000.0," + dmy + ",,,A");
}
// Returned without "$" and checksum, so a test can send it with either form. GGA carries no date,
// and its day has to come from the arrival.
std::string gga(const char *hms, const char *fix = "1")
{
    return std::string("GPGGA,") + hms + ",4807.038,N,01131.000,E," + fix +
           ",08,0.9,545.4,M,46.9,M,,";
}

TEST_F(NmeaReceive, OneSamplePerSecondAndOffset)
{
    nmea_clock c;
    // fudgetime2 corrects samples timed by the arrival of the sentence.
    c.pp()->fudgetime2 = 0.05;
    c.line(rmc("120000.00", "261226"), now_ntp, 0x40000000u);  // 0.25 s late
    c.line(with_cksum(gga("120000.00")), now_ntp, 0x40000000u);
    c.line(with_cksum("GPZDA,120000.00,26,12,2026,00,00"), now_ntp, 0x40000000u);
    // All three sentences name 12:00:00. The RMC comes first and gives the sample; the GGA and ZDA
    // for the same second are counted as filtered.
    EXPECT_EQ(c.ring(), 1);
    // The sample is the sentence's time less its arrival, plus the fudge: 0 - 0.25 + 0.05 = -0.20.
    EXPECT_NEAR(c.newest(), -0.25 + 0.05, 1e-6);
    EXPECT_EQ(c.up->tally.accepted, 1u);
    EXPECT_EQ(c.up->tally.filtered, 2u);
    EXPECT_EQ(c.pp()->leap, LEAP_NOWARNING);
    c.line(with_cksum(gga("120001.00")), now_ntp + 1, 0x40000000u);
    EXPECT_EQ(c.ring(), 2);
    EXPECT_EQ(std::string(c.pp()->a_lastcode), with_cksum(gga("120001.00")));
}

TEST_F(NmeaReceive, ChecksumDiscipline)
{
    nmea_clock c;
    std::string bad = rmc("120000", "261226");
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
    c.line(bad, now_ntp);
    EXPECT_EQ(c.pp()->badformat, 1u);
    // A line with a wrong checksum is dropped before the tally, so it shows in badformat alone.
    // The RMC without a checksum below gets further and is counted as malformed too.
    EXPECT_EQ(c.up->tally.total, 0u);
    const std::string plain = rmc("120000", "261226");
    c.line(plain.substr(0, plain.size() - 3), now_ntp);  // RMC without checksum
    EXPECT_EQ(c.pp()->badformat, 2u);
    EXPECT_EQ(c.up->tally.malformed, 1u);
    EXPECT_EQ(c.ring(), 0);
    // GGA without a checksum goes until one with a checksum came.
    c.line("$" + gga("120001"), now_ntp + 1);
    EXPECT_EQ(c.ring(), 1);
    c.line(with_cksum(gga("120002")), now_ntp + 2);
    EXPECT_EQ(c.ring(), 2);
    // The same form was accepted three seconds earlier. The valid checksum at 120002 has since
    // raised the demand for GGA, so this line is refused and adds no sample.
    c.line("$" + gga("120003"), now_ntp + 3);
    EXPECT_EQ(c.ring(), 2);
    EXPECT_EQ(c.up->tally.malformed, 2u);
    EXPECT_EQ(c.pp()->currentstatus, CEVNT_BADREPLY);
    EXPECT_FALSE(rcfake::events.empty());
}

TEST_F(NmeaReceive, SelectionByMode)
{
    // Bit 0x1 selects RMC alone, so the GGA is filtered before it can give a sample.
    nmea_clock rmc_only(0x1);
    rmc_only.line(with_cksum(gga("120000")), now_ntp);
    EXPECT_EQ(rmc_only.up->tally.filtered, 1u);
    EXPECT_EQ(rmc_only.ring(), 0);
    rmc_only.line(rmc("120001", "261226"), now_ntp + 1);
    EXPECT_EQ(rmc_only.ring(), 1);
    nmea_clock speed_only(0x30);  // a speed alone selects every kind
    speed_only.line(with_cksum(gga("120000")), now_ntp);
    EXPECT_EQ(speed_only.ring(), 1);
    // This bit writes how late each sentence came to the clock statistics; the fraction 0x80000000
    // is half a second.
    nmea_clock delay(0x80);
    delay.line(with_cksum(gga("120000")), now_ntp, 0x80000000u);
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    EXPECT_EQ(rcfake::clockstats[0], "delay 0.500000 GPGGA");
}

TEST_F(NmeaReceive, BadFieldsEventsAndLastCode)
{
    nmea_clock c;
    const struct {
        std::string line;
        int event;
        // A pointer to the tally member that the row should raise, so one loop can check different
        // counters.
        u_int nmea::nmea_tally::*count;
    } cases[] = {
        {rmc("126000", "261226"), CEVNT_BADTIME, &nmea::nmea_tally::malformed},
        {rmc("120000", "321226"), CEVNT_BADDATE, &nmea::nmea_tally::malformed},
        {rmc("120000", "261226", 'V'), CEVNT_BADREPLY, &nmea::nmea_tally::rejected},
        {with_cksum(gga("120000", "0")), CEVNT_BADREPLY, &nmea::nmea_tally::rejected},
        {with_cksum("GPGLL,4807.038,N,01131.000,E,120000,V"), CEVNT_BADREPLY,
         &nmea::nmea_tally::rejected},
    };
    for (const auto &k : cases) {
        // Cleared for each row, so that the expected count of 1 belongs to this line and not to
        // earlier ones.
        c.up->tally = {};
        c.line(k.line, now_ntp);
        EXPECT_EQ(c.pp()->currentstatus, k.event) << k.line;
        EXPECT_EQ(c.up->tally.*k.count, 1u) << k.line;
        // A refused sentence still becomes the last code, which lets an operator see what was
        // wrong with it.
        EXPECT_EQ(std::string(c.pp()->a_lastcode), k.line);
    }
    EXPECT_EQ(c.ring(), 0);
    // An unknown sentence is counted and dropped without an event.
    c.pp()->currentstatus = 0;
    // Its checksum is valid, so it is the sentence name alone that gets it dropped.
    c.line(with_cksum("GPGSV,3,1,11"), now_ntp);
    EXPECT_EQ(c.pp()->currentstatus, 0);
}

TEST_F(NmeaReceive, Flag4WipesPosition)
{
    nmea_clock c;
    c.pp()->sloppyclockflag = CLK_FLAG4;
    c.line(rmc("120000.00", "261226"), now_ntp);
    // Digits of the position become underscores while the points stay. RMC loses its hemisphere
    // letters as well, but GGA below keeps them. The checksum is wiped too, since it would no
    // longer fit the altered text.
    EXPECT_EQ(std::string(c.pp()->a_lastcode),
              "$GPRMC,120000.00,A,____.___,_,_____.___,_,000.0,000.0,261226,,,A*__");
    c.line(with_cksum(gga("120001.00")), now_ntp + 1);
    EXPECT_EQ(std::string(c.pp()->a_lastcode),
              "$GPGGA,120001.00,____.___,N,_____.___,E,1,08,0.9,545.4,M,46.9,M,,*__");
    // Also when the sentence is refused.
    c.line(rmc("120002.00", "261226", 'V'), now_ntp + 2);
    EXPECT_EQ(std::string(c.pp()->a_lastcode),
              "$GPRMC,120002.00,V,____.___,_,_____.___,_,000.0,000.0,261226,,,A*__");
    // Both good sentences gave a sample although flag 4 was set: wiping changes the stored text,
    // not the timing.
    EXPECT_EQ(c.ring(), 2);
}

TEST_F(NmeaReceive, GpsTimeAndGarminWeek)
{
    log_capture log;
    nmea_clock c;
    c.line(with_cksum("GPZDG,120001.00,26,12,2026,00,00,1"), now_ntp);
    ASSERT_EQ(c.ring(), 1);
    EXPECT_NEAR(c.newest(), -0.125, 1e-6);  // 12:00:01 taken as 12:00:00
    EXPECT_EQ(log.count("using GPS time as if it were UTC"), 1);
    // This second is new, but the clock already runs on GPS time from the ZDG. An RMC carries UTC,
    // and mixing the two would make the samples jump by the leap seconds between the scales, so it
    // is filtered.
    c.line(rmc("120001", "261226"), now_ntp + 1);
    EXPECT_EQ(c.ring(), 1);
    EXPECT_EQ(c.up->tally.filtered, 1u);

    nmea_clock g;
    const int week = gps_week_of(2026y / 12 / 26);
    // Saturday is day 6 of the GPS week. Noon UTC plus 18 leap seconds gives second 561618.
    const int sow = 6 * 86400 + 12 * 3600 + 18;
    char body[128];
    std::snprintf(body, sizeof body,
                  "PGRMF,%d,%d,261226,120000,18,4807.038,N,01131.000,E,A,2,0,0,1,1", week, sow);
    g.line(with_cksum(body), now_ntp);
    EXPECT_EQ(g.ring(), 1);
    // The two-digit year 26 and the week together settle the century, which is kept for later
    // sentences.
    EXPECT_EQ(g.up->century_cache, 20);
    std::snprintf(body, sizeof body,
                  "PGRMF,%d,%d,261226,120001,18,4807.038,N,01131.000,E,A,2,0,0,1,1",
                  (week + 1) % 1024, sow);
    g.line(with_cksum(body), now_ntp + 1);
    // One week too many contradicts the date. The century cached a moment ago does not let the
    // sentence skip this check.
    EXPECT_EQ(g.pp()->currentstatus, CEVNT_BADDATE);
}

TEST_F(NmeaReceive, PollLinesAndTimeout)
{
    // This mode bit appends the tally to the line that each poll writes to the clock statistics.
    nmea_clock c(0x10000);
    refclock_nmea.clock_poll(0, c.a.get());
    EXPECT_EQ(c.pp()->currentstatus, CEVNT_TIMEOUT);
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    // Nothing has been received yet, so the poll reports a time-out, and a placeholder stands
    // where the last sentence would be.
    EXPECT_EQ(rcfake::clockstats[0], "(none)  0 0 0 0 0 0");
    c.line(rmc("120000", "261226"), now_ntp);
    c.line(with_cksum(gga("120000")), now_ntp);
    c.line("$GPGGA,junk*00", now_ntp);
    refclock_nmea.clock_poll(0, c.a.get());
    ASSERT_EQ(rcfake::clockstats.size(), 2u);
    // Two sentences were counted: the RMC accepted (second number), the GGA filtered (fifth). The
    // junk line fails its checksum and is in none of the six. The text is still the RMC, because a
    // filtered sentence does not replace the last code.
    EXPECT_EQ(rcfake::clockstats[1], rmc("120000", "261226") + "  2 1 0 0 1 0");
    EXPECT_EQ(rcfake::samples.size(), 1u);
    // The poll clears the tally, so each line covers one poll interval.
    EXPECT_EQ(c.up->tally.total, 0u);

    nmea_clock plain;
    plain.line(rmc("120000", "261226"), now_ntp);
    refclock_nmea.clock_poll(0, plain.a.get());
    EXPECT_EQ(rcfake::clockstats.back(), rmc("120000", "261226"));
}

TEST_F(NmeaReceive, PulsePhaseSetsPrecisionFlagAndTally)
{
    const u_char saved = sys_leap;
    // The pulse reaches PHASE only while the system clock counts as synchronized; the old value
    // goes back at the end.
    sys_leap = LEAP_NOWARNING;
    nmea_clock c(0x10000);
    c.pp()->fudgetime1 = 0.002;
    c.pp()->fudgetime2 = 0.1;
    // Marks pulses as in use without opening a device; the fake capture then supplies them.
    c.up->ppsapi_lit = 1;
    c.up->pps = {1, fake_fetch};
    g_pulse_ok = true;
    g_pulse = {};
    g_pulse.mode = 1;
    // The pulse 0.2 s after the true second by the clock (it runs 0.2 ahead).
    g_pulse.assert_ts = {static_cast<time_t>(now_ntp - kNtpUnix), 200000000};
    c.line(rmc("120000", "261226"), now_ntp, 0x4ccccccdu);  // 0.3 s
    ASSERT_EQ(c.ring(), 1);
    // The sample comes from the pulse stamp 0.2 s after the second, with fudgetime1. Had the
    // arrival been used, it would be -0.3 + 0.1.
    EXPECT_NEAR(c.newest(), -0.2 + 0.002, 1e-6);  // the pulse and time1
    // 2 to the power -20 is about a microsecond, which suits a pulse and not a serial line.
    EXPECT_EQ(c.a->precision, -20);
    EXPECT_NE(c.a->flags & FLAG_PPS, 0u);
    EXPECT_EQ(c.up->tally.pps_used, 1u);
    refclock_nmea.clock_poll(0, c.a.get());
    EXPECT_EQ(c.a->precision, -20);  // a pulse came in this interval
    // An interval without a related pulse: back to the sentence's precision.
    g_pulse_ok = false;
    c.line(rmc("120001", "261226"), now_ntp + 1, 0x4ccccccdu);
    // Without a pulse the sample falls back at once to the arrival and fudgetime2. Precision and
    // flag wait for the next poll, which finds an interval without pulses.
    EXPECT_NEAR(c.newest(), -0.3 + 0.1, 1e-6);
    refclock_nmea.clock_poll(0, c.a.get());
    EXPECT_EQ(c.a->precision, -9);
    EXPECT_EQ(c.a->flags & FLAG_PPS, 0u);
    EXPECT_EQ(rcfake::clockstats.back(), rmc("120001", "261226") + "  1 1 0 0 0 0");
    sys_leap = saved;
}

TEST_F(NmeaReceive, ControlWithoutPulsesGoesOn)
{
    log_capture log;
    nmea_clock c;
    c.pp()->sloppyclockflag = CLK_FLAG1;
    refclock_nmea.clock_control(0, nullptr, nullptr, c.a.get());
    // The failed attempt is remembered. There is no device here, so the pulse interface can't be
    // opened.
    EXPECT_EQ(c.up->ppsapi_tried, 1);
    EXPECT_EQ(log.count("flag1 1 but PPSAPI fails"), 1);
    // Losing the pulses must not stop the clock: the sentence still gives a sample, at the plain
    // precision.
    c.line(rmc("120000", "261226"), now_ntp);
    EXPECT_EQ(c.ring(), 1);
    EXPECT_EQ(c.a->precision, -9);
    c.pp()->sloppyclockflag = 0;
    // Set by hand, as if pulses had been running, so the next control call has something to clear.
    c.a->flags |= FLAG_PPS;
    refclock_nmea.clock_control(0, nullptr, nullptr, c.a.get());
    // Turning flag1 off also forgets the attempt, so setting it again later can try once more.
    EXPECT_EQ(c.up->ppsapi_tried, 0);
    EXPECT_EQ(c.up->ppsapi_fd, -1);
    EXPECT_EQ(c.a->flags & FLAG_PPS, 0u);
}

}  // namespace
