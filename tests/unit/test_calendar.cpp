// Calendar conversions checked against std::chrono's civil-date arithmetic,
// plus the era windows, the ISO week dates, the build date and the year
// completion of reference-clock time codes.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "ntp_calendar.h"

namespace {

using namespace std::chrono;

// Compares the calendar conversions with std::chrono, in both directions. The common currency is
// the day number RD, where day 1 is 0001-01-01: the oracle functions turn it into a civil or ISO
// week date, and matches() and check_day() hold the library's records against that. Long loops
// cover ranges of days and seconds, while tables fix the edges. A 32-bit NTP second needs a pivot
// to pick its era; without one it is unfolded around the replaceable time source, which is shared
// by the process, so tests that replace it put the old one back. The build date setting is read
// once per process and is therefore tested in forked children.
constexpr int64 NTP_UNIX = 2208988800LL;
// Half and whole of the 32-bit NTP circle, kept as signed 64-bit values so that instants before
// 1970 can be added and compared without unsigned wrap.
constexpr int64 TWO31 = 0x80000000LL;
constexpr int64 TWO32 = 0x100000000LL;

// ---- the oracle ----

struct civil {
    int64 year;
    int month, monthday, yearday, weekday;  // weekday 0 = Sunday
};

// chrono counts days from 1970-01-01 as 0, so the RD of that day is subtracted here and added
// again in sys_to_rd.
sys_days rd_to_sys(int64 rd) { return sys_days{days{rd - DAY_UNIX_STARTS}}; }

int64 sys_to_rd(sys_days d) { return d.time_since_epoch().count() + DAY_UNIX_STARTS; }

// Good only for the years chrono can represent, -32767 to 32767; callers beyond that first shift
// the day by whole 400-year cycles.
civil oracle_civil(int64 rd)
{
    const sys_days sd = rd_to_sys(rd);
    const year_month_day ymd{sd};
    const sys_days jan1{ymd.year() / January / 1};
    // The difference is 0 on 1 January, hence the 1 added below to make yearday start at 1.
    return {int{ymd.year()}, static_cast<int>(unsigned{ymd.month()}),
            static_cast<int>(unsigned{ymd.day()}), static_cast<int>((sd - jan1).count() + 1),
            static_cast<int>(weekday{sd}.c_encoding())};
}

struct isoweek {
    int64 year;
    int week, weekday;  // weekday 1 = Monday
};

isoweek oracle_iso(int64 rd)
{
    const sys_days sd = rd_to_sys(rd);
    const int wd = static_cast<int>(weekday{sd}.iso_encoding());
    // An ISO week belongs to the year that holds its Thursday. 2021-01-01 is a Friday, weekday 5:
    // going back 4 days gives Monday 2020-12-28, and 3 on gives Thursday 2020-12-31. The year is
    // therefore 2020, and 365 / 7 + 1 makes week 53.
    const sys_days thursday = sd - days{wd - 1} + days{3};
    const year y = year_month_day{thursday}.year();
    const int week = static_cast<int>((thursday - sys_days{y / January / 1}).count() / 7 + 1);
    return {int{y}, week, wd};
}

// RD of the Monday that starts ISO year y.
int64 oracle_iso_year_start(int y)
{
    // 4 January always lies in week 1, so the Monday on or before it starts the ISO year. In 2015
    // it is a Sunday, and going back 6 days gives 2014-12-29.
    const sys_days jan4{year{y} / January / 4};
    const int wd = static_cast<int>(weekday{jan4}.iso_encoding());
    return sys_to_rd(jan4 - days{wd - 1});
}

// The % operator takes the sign of the dividend, so -1 % 86400 is -1; adding the modulus gives
// 86399, the last second of the day before. The modulus m must be positive.
int64 floor_mod(int64 a, int64 m)
{
    const int64 r = a % m;
    return r < 0 ? r + m : r;
}

// Values are narrowed to the field widths but not checked, so tests can build month 13 or day 32
// on purpose. yearday and weekday stay 0, which matters to caltontp, since it goes by yearday when
// that is set.
calendar make_date(int year, int month, int mday, int hour = 0, int minute = 0, int second = 0)
{
    calendar jd{};
    jd.year = static_cast<u_int16>(year);
    jd.month = static_cast<u_int8>(month);
    jd.monthday = static_cast<u_int8>(mday);
    jd.hour = static_cast<u_int8>(hour);
    jd.minute = static_cast<u_int8>(minute);
    jd.second = static_cast<u_int8>(second);
    return jd;
}

// Compares a record with the oracle's date of rd (and the time of day).
::testing::AssertionResult matches(const calendar &jd, int64 rd, int daysec = -1)
{
    const civil c = oracle_civil(rd);
    // The year field has 16 bits. A year outside 0 to 65535 is expected as 0, while the other
    // fields must still be right.
    const u_int16 year = (c.year >= 0 && c.year <= 0xFFFF) ? static_cast<u_int16>(c.year) : 0;
    if (jd.year != year || jd.month != c.month || jd.monthday != c.monthday ||
        jd.yearday != c.yearday || jd.weekday != c.weekday)
        return ::testing::AssertionFailure()
               << "RD " << rd << ": got " << jd.year << "-" << int{jd.month} << "-"
               << int{jd.monthday} << " yd " << jd.yearday << " wd " << int{jd.weekday} << ", want "
               << c.year << "-" << c.month << "-" << c.monthday << " yd " << c.yearday << " wd "
               << c.weekday;
    // The default of -1 leaves the time of day unchecked. Otherwise the second of the day is taken
    // apart: 45296 gives hour 12, minute 754 % 60 = 34 and second 56.
    if (daysec >= 0 &&
        (jd.hour != daysec / 3600 || jd.minute != daysec / 60 % 60 || jd.second != daysec % 60))
        return ::testing::AssertionFailure()
               << "RD " << rd << ": time " << int{jd.hour} << ":" << int{jd.minute} << ":"
               << int{jd.second} << ", want second " << daysec << " of the day";
    return ::testing::AssertionSuccess();
}

// Every day from 1600 to 2500; sampled days across chrono's whole range
// (years -32767..32767) and beyond it, where the 400-year period stands in.
constexpr int64 RD_1600 = 584023;  // 1600-01-01
// Used as an exclusive end, so the last day the loops visit is 2500-12-31.
constexpr int64 RD_2501 = 913107;  // 2501-01-01

// ---- the vint64 views ----

TEST(Calendar, Vint64ViewsNameHalvesBySignificance)
{
    vint64 v;
    // Eight different octets, so a view that names the wrong half or quarter shows a wrong value.
    // The top bit is set to make the signed views of the upper part negative.
    v.Q_s = 0x8102030405060708ULL;
    EXPECT_EQ(v.D_s.hi, 0x81020304u);
    EXPECT_EQ(v.D_s.lo, 0x05060708u);
    EXPECT_EQ(v.d_s.hi, static_cast<int32>(0x81020304u));
    EXPECT_LT(v.d_s.hi, 0);
    EXPECT_EQ(v.W_s.hh, 0x8102);
    EXPECT_EQ(v.W_s.hl, 0x0304);
    EXPECT_EQ(v.W_s.lh, 0x0506);
    EXPECT_EQ(v.W_s.ll, 0x0708);
    EXPECT_LT(v.w_s.hh, 0);
    // Writing the signed view must show through all the others, since they share the same storage.
    v.q_s = -2;
    EXPECT_EQ(vint64_to_time(&v), -2);
    EXPECT_EQ(v.D_s.hi, 0xFFFFFFFFu);
    EXPECT_EQ(v.D_s.lo, 0xFFFFFFFEu);
}

// ---- unfolding ----

TEST(Calendar, UnfoldingEraBoundaries)
{
    struct Case {
        u_int32 ntp;
        int64 pivot;
        int64 want_time;  // POSIX
    };
    // The lower end of the window belongs to it and the upper end does not. For pivot 0, NTP_UNIX
    // - 2^31 and NTP_UNIX + 2^31 are the same 32-bit value, 61505152, and both rows therefore
    // expect -2^31.
    const Case cases[] = {
        // NTP 0 from any pivot in 1970..2100 is 2036-02-07 06:28:16 (era 1).
        {0, 0, 2085978496},
        {0, 2085978496, 2085978496},
        {0, 4102444800, 2085978496},  // 2100-01-01
        // ... and around 1900 it is the NTP epoch itself.
        {0, -NTP_UNIX, -NTP_UNIX},
        // The window is [pivot - 2^31, pivot + 2^31): its two ends.
        {static_cast<u_int32>(NTP_UNIX - TWO31), 0, -TWO31},
        {static_cast<u_int32>(NTP_UNIX + TWO31 - 1), 0, TWO31 - 1},
        {static_cast<u_int32>(NTP_UNIX + TWO31), 0, -TWO31},
        // The POSIX epoch, and the last second of NTP era 0.
        {static_cast<u_int32>(NTP_UNIX), 0, 0},
        {0xFFFFFFFFu, 2085978496, 2085978495},
        // Pivots at the signed 32-bit POSIX limits: 1901-12-13 and 2038-01-19.
        {static_cast<u_int32>(NTP_UNIX + INT32_MIN), INT32_MIN, INT32_MIN},
        {static_cast<u_int32>(NTP_UNIX + INT32_MAX), INT32_MAX, INT32_MAX},
    };
    for (const Case &c : cases) {
        const time_t pivot = c.pivot;
        const vint64 t = ntpcal_ntp_to_time(c.ntp, &pivot);
        EXPECT_EQ(t.q_s, c.want_time) << "ntp " << c.ntp << " pivot " << c.pivot;
        // Names the same instant, counted from 1900 in 64 bits, so the two results differ by
        // exactly NTP_UNIX.
        const vint64 n = ntpcal_ntp_to_ntp(c.ntp, &pivot);
        EXPECT_EQ(n.q_s, c.want_time + NTP_UNIX) << "ntp " << c.ntp << " pivot " << c.pivot;
    }

    calendar jd{};
    const time_t zero = 0;
    // The return value tells leap years: 1 for 2036 here, 0 for 1900 below, which is divisible by
    // 100 but not by 400.
    EXPECT_EQ(ntpcal_ntp_to_date(&jd, 0, &zero), 1);
    EXPECT_TRUE(matches(jd, 743306 /* 2036-02-07 */, 6 * 3600 + 28 * 60 + 16));
    const time_t t1900 = -NTP_UNIX;
    EXPECT_EQ(ntpcal_ntp_to_date(&jd, 0, &t1900), 0);
    EXPECT_TRUE(matches(jd, DAY_NTP_STARTS, 0));
}

TEST(Calendar, UnfoldingLandsInTheWindowForAnyPivot)
{
    // Pivots across several centuries and at the 2^31 windows of 1968/2104,
    // against values all around the NTP circle.
    const int64 pivots[] = {-NTP_UNIX - 5 * TWO32,
                            -NTP_UNIX,
                            -TWO31,
                            -1,
                            0,
                            1,
                            TWO31 - 1,
                            TWO31,
                            4294967296LL,
                            2085978496,
                            1700000000,
                            50LL * TWO32 + 12345};
    for (int64 p : pivots) {
        const time_t pivot = p;
        // The counter is 64 bits wide because a 32-bit one could never reach 2^32 and end the
        // loop.
        for (u_int64 x = 0; x < TWO32; x += 0x01234567u) {
            for (u_int32 delta : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
                // Wraps modulo 2^32 on purpose: NTP seconds form a circle, and the deltas reach
                // the direct neighbours and the opposite side of it.
                const u_int32 ntp = static_cast<u_int32>(x) + delta;
                const int64 t = ntpcal_ntp_to_time(ntp, &pivot).q_s;
                // The window is exactly 2^32 seconds long, so lying inside it and agreeing with
                // ntp modulo 2^32 leave just one possible answer. This loop therefore needs no
                // table of results.
                ASSERT_TRUE(p - TWO31 <= t && t < p + TWO31) << "pivot " << p << " ntp " << ntp;
                ASSERT_EQ(floor_mod(t + NTP_UNIX - ntp, TWO32), 0);
                ASSERT_EQ(ntpcal_ntp_to_ntp(ntp, &pivot).q_s, t + NTP_UNIX);
            }
        }
    }
}

// Keeps the contract of time(): the value is returned, and also stored when the pointer is not
// null. In NTP seconds it is 1388534400 + 2208988800 = 3597523200.
time_t fixed_now(time_t *tloc)
{
    const time_t now = 1388534400;  // 2014-01-01
    if (tloc != nullptr)
        *tloc = now;
    return now;
}

TEST(Calendar, NowComesFromTheTimeSource)
{
    // The setter returns the function it replaces, which is kept so that later tests get their
    // time source back.
    const systime_func_ptr old = ntpcal_set_timefunc(&fixed_now);
    // 2014-01-01 as NTP seconds unfolds into 2014 around "now", not 2150.
    EXPECT_EQ(ntpcal_ntp_to_time(3597523200u, nullptr).q_s, 1388534400);
    calendar jd{};
    caljulian(3597523200u + 86399, &jd);
    EXPECT_TRUE(matches(jd, 735234 /* 2014-01-01 */, 86399));
    isodate id{};
    EXPECT_TRUE(isocal_ntp_to_date(&id, 3597523200u, nullptr));
    EXPECT_EQ(id.year, 2014);
    // Putting the old source back returns the one that was in force, which proves that fixed_now
    // was installed until now.
    EXPECT_EQ(ntpcal_set_timefunc(old), &fixed_now);

    // The default source is the system clock.
    ntpcal_set_timefunc(nullptr);
    const int64 now = time(nullptr);
    const int64 t = ntpcal_ntp_to_time(static_cast<u_int32>(now + NTP_UNIX), nullptr).q_s;
    // The clock is read twice, here and inside the conversion, so a few seconds of difference are
    // allowed.
    EXPECT_LE(std::llabs(t - now), 5);
    ntpcal_set_timefunc(old);
}

TEST(Calendar, PeriodicExtend)
{
    struct Case {
        int32 pivot, value, cycle, want;
    };
    // A positive cycle asks for the first number at or above the pivot that differs from the value
    // by whole cycles, a negative one for the last at or below it: pivot 10 and value 4 give 11
    // for cycle 7 and 4 for cycle -7. Cycles of -1, 0 and 1 return the pivot. In the row with
    // pivot INT32_MIN + 1, value minus pivot is 2^31, one more than 32 signed bits hold.
    const Case cases[] = {
        {10, 4, 7, 11},
        {10, 4, -7, 4},
        {10, 3, 7, 10},
        {10, 3, -7, 10},
        {10, 4, 1, 10},
        {10, 4, 0, 10},
        {10, 4, -1, 10},
        {-10, 4, 7, -10},
        {-10, 5, 7, -9},
        {-10, 5, -7, -16},
        {0, -1, 7, 6},
        {2000, 1999, 400, 2399},
        {INT32_MAX - 1, 0, 7, INT32_MAX - 1},
        {INT32_MIN + 1, 1, 7, INT32_MIN + 3},
        {5, 5, INT32_MIN, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ntpcal_periodic_extend(c.pivot, c.value, c.cycle), c.want)
            << c.pivot << " " << c.value << " " << c.cycle;
    // Against a search, for small cycles of both signs.
    for (int32 cycle = -12; cycle <= 12; ++cycle) {
        // Cycle 0 would make floor_mod divide by zero; this and the cycles of size one are covered
        // in the table above.
        if (cycle >= -1 && cycle <= 1)
            continue;
        for (int32 pivot = -30; pivot <= 30; ++pivot)
            for (int32 value = -30; value <= 30; ++value) {
                int32 want = pivot;
                const int32 step = cycle > 0 ? 1 : -1;
                // Walks from the pivot in the direction of the cycle's sign until the distance to
                // the value is a whole number of cycles, which takes at most 11 steps here.
                while (floor_mod(int64{want} - value, std::abs(cycle)) != 0)
                    want += step;
                ASSERT_EQ(ntpcal_periodic_extend(pivot, value, cycle), want)
                    << pivot << " " << value << " " << cycle;
            }
    }
}

// ---- splitting and joining: small cases around month and year ends ----

TEST(Calendar, SplitAndJoinSmallCases)
{
    struct YD {
        int32 eyd;
        int leap;
        int32 month, mday;
    };
    // Day, month and day of month all count from 0. Day 59 is 1 March in a common year, so {2, 0},
    // but 29 February in a leap year, so {1, 28}. A day outside the year, such as 365 in a common
    // one, gives -1 for both.
    for (const YD &c : {YD{59, 0, 2, 0}, YD{59, 1, 1, 28}, YD{365, 0, -1, -1}, YD{365, 1, 11, 30},
                        YD{0, 0, 0, 0}, YD{-1, 1, -1, -1}, YD{366, 1, -1, -1}, YD{364, 0, 11, 30},
                        YD{31, 0, 1, 0}, YD{30, 1, 0, 30}}) {
        const ntpcal_split s = ntpcal_split_yeardays(c.eyd, c.leap);
        EXPECT_EQ(s.hi, c.month) << c.eyd << "/" << c.leap;
        EXPECT_EQ(s.lo, c.mday) << c.eyd << "/" << c.leap;
    }

    struct DM {
        int32 months, hi, lo;
    };
    // The result is whole years plus days, chosen so that the length of February never matters.
    // One month is 31 days, but two months are one year less 306 days, the sum of March to
    // December, which is the same in each year. Likewise -10 months leads back to 1 March, 306
    // days before the year starts.
    for (const DM &c :
         {DM{13, 1, 31}, DM{-1, 0, -31}, DM{2, 1, -306}, DM{0, 0, 0}, DM{1, 0, 31}, DM{11, 1, -31},
          DM{12, 1, 0}, DM{-12, -1, 0}, DM{-10, 0, -306}, DM{-11, -1, 31}, DM{-13, -1, -31}}) {
        const ntpcal_split s = ntpcal_days_in_months(c.months);
        EXPECT_EQ(s.hi, c.hi) << c.months;
        EXPECT_EQ(s.lo, c.lo) << c.months;
    }

    struct YY {
        int32 y, m, d, want;
    };
    // Day, month and result count from 1 here. Month 13 runs on past the year's end, so 2000-13-01
    // is day 367 of a 366-day year, and the 31st of month 0 is day 0.
    for (const YY &c : {YY{2000, 3, 1, 61}, YY{1900, 3, 1, 60}, YY{2001, 3, 1, 60},
                        YY{2000, 12, 31, 366}, YY{1999, 12, 31, 365}, YY{2000, 1, 1, 1},
                        YY{2004, 2, 29, 60}, YY{2000, 13, 1, 367}, YY{2000, 0, 31, 0}}) {
        EXPECT_EQ(ymd2yd(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
    }

    // Months 0 and 13 roll into the neighbouring years; yearday and weekday are ignored.
    calendar jd = make_date(2000, 0, 15);
    // Deliberately wrong: ntpcal_date_to_rd must go by month and monthday, unlike caltontp, which
    // prefers a yearday that is set.
    jd.yearday = 200;
    jd.weekday = 5;
    EXPECT_EQ(ntpcal_date_to_rd(&jd), 730103);  // 1999-12-15
    jd = make_date(2000, 13, 15);
    EXPECT_EQ(ntpcal_date_to_rd(&jd), 730500);  // 2001-01-15

    // Seconds: floor division, so a negative count borrows a day.
    struct DS {
        int64 secs;
        int32 days, sec;
    };
    // -1 second is the last second of the day before, {-1, 86399}, and -86401 is already two days
    // back. The second of the day is therefore never negative, and ntpcal_dayjoin must restore the
    // original count.
    for (const DS &c : {DS{0, 0, 0}, DS{86399, 0, 86399}, DS{86400, 1, 0}, DS{-1, -1, 86399},
                        DS{-86400, -1, 0}, DS{-86401, -2, 86399}}) {
        vint64 v;
        v.q_s = c.secs;
        const ntpcal_split s = ntpcal_daysplit(&v);
        EXPECT_EQ(s.hi, c.days) << c.secs;
        EXPECT_EQ(s.lo, c.sec) << c.secs;
        EXPECT_EQ(ntpcal_dayjoin(s.hi, s.lo).q_s, c.secs);
        calendar t{};
        // Puts the time of day into the record and returns the whole days that do not fit into it,
        // negative for negative seconds.
        EXPECT_EQ(ntpcal_daysec_to_date(&t, static_cast<int32>(c.secs)), c.days);
        EXPECT_EQ(ntpcal_date_to_daysec(&t), c.sec);
    }
    // The product is far beyond 32 bits, so the days must be widened before they are multiplied.
    EXPECT_EQ(ntpcal_dayjoin(INT32_MAX, 86399).q_s, int64{INT32_MAX} * 86400 + 86399);
    // Fields outside their usual ranges are simply added up: 90000 - 60 + 61 = 90001 seconds.
    EXPECT_EQ(ntpcal_etime_to_seconds(25, -1, 61), 25 * 3600 - 60 + 61);
    EXPECT_EQ(ntpcal_days_in_years(-1), -366);  // year 0 is a leap year
    // 400 years of 365 days and 97 leap days. The number is also 7 * 20871, so weekdays repeat
    // with the same period.
    EXPECT_EQ(ntpcal_days_in_years(400), 146097);
    EXPECT_EQ(ntpcal_year_to_ystart(1), 1);
    EXPECT_EQ(ntpcal_year_to_ystart(1900), DAY_NTP_STARTS);
    EXPECT_EQ(ntpcal_year_to_ystart(1970), DAY_UNIX_STARTS);
}

// ---- every day against the oracle ----

void check_day(int64 rd)
{
    const civil c = oracle_civil(rd);
    calendar jd{};
    // The answer is 1 for a leap year, 0 for a common one and -1 when the year does not fit its
    // 16-bit field.
    const int ret = ntpcal_rd_to_date(&jd, static_cast<int32>(rd));
    ASSERT_TRUE(matches(jd, rd));
    const bool leap = year_month_day{rd_to_sys(rd)}.year().is_leap();
    const bool fits = c.year >= 0 && c.year <= 0xFFFF;
    ASSERT_EQ(ret, fits ? (leap ? 1 : 0) : -1) << "RD " << rd;

    int isleap = -1;
    // This group of functions counts elapsed units, so RD 1 is elapsed day 0 and year, month and
    // day all go in or come out one lower than on the calendar.
    const ntpcal_split ey = ntpcal_split_eradays(static_cast<int32>(rd - 1), &isleap);
    ASSERT_EQ(ey.hi, c.year - 1) << "RD " << rd;
    ASSERT_EQ(ey.lo, c.yearday - 1) << "RD " << rd;
    ASSERT_EQ(isleap, leap ? 1 : 0) << "RD " << rd;

    // Taken from the oracle and not from jd.year, which is 0 for years that do not fit.
    const int32 y = static_cast<int32>(c.year);
    ASSERT_EQ(ntpcal_edate_to_eradays(y - 1, c.month - 1, c.monthday - 1), rd - 1);
    ASSERT_EQ(ntpcal_edate_to_yeardays(y - 1, c.month - 1, c.monthday - 1), c.yearday - 1);
    ASSERT_EQ(ymd2yd(y, c.month, c.monthday), c.yearday);
    // When the year did not fit, the record holds 0 instead and can no longer lead back to the
    // same day.
    if (fits) {
        ASSERT_EQ(ntpcal_date_to_rd(&jd), rd);
    }
    // On 1 January the day number is also the start of its year, and the days of all elapsed years
    // are one less.
    if (c.yearday == 1) {
        ASSERT_EQ(ntpcal_year_to_ystart(y), rd);
        ASSERT_EQ(ntpcal_days_in_years(y - 1), rd - 1);
    }
}

TEST(Calendar, EveryDayFrom1600To2500MatchesTheOracle)
{
    // A failed ASSERT leaves only check_day, so the wrapper is needed to stop the loop at the
    // first bad day instead of reporting thousands that follow from it.
    for (int64 rd = RD_1600; rd < RD_2501; ++rd)
        ASSERT_NO_FATAL_FAILURE(check_day(rd));
}

TEST(Calendar, SampledDaysOverManyErasMatchTheOracle)
{
    const int64 lo = sys_to_rd(sys_days{year{-32767} / January / 1});
    const int64 hi = sys_to_rd(sys_days{year{32767} / December / 31});
    // The step shares no factor with 7 or with 146097, so the samples keep moving through the
    // weekdays and through the 400-year cycle.
    for (int64 rd = lo; rd <= hi; rd += 997)
        ASSERT_NO_FATAL_FAILURE(check_day(rd));
    // Cycle ends inside one 400-year period, around year 0 and 1.
    for (int64 rd = -800; rd < 800; ++rd)
        ASSERT_NO_FATAL_FAILURE(check_day(rd));
}

TEST(Calendar, DaysBeyondTheOraclesRangeFollowThe400YearPeriod)
{
    // Past the years chrono knows, a day and its shift by whole 400-year
    // cycles differ only in the year: up to 65535, and then the year is 0.
    const int64 span = int64{INT32_MAX} - 1;
    // Both ends leave room for rd - 1, which is also passed as a 32-bit value below.
    for (int64 rd = -span; rd <= span; rd += 7919 * 97) {
        // Rounds the number of cycles down, so base always falls in the years 1600 to 1999. For
        // the day before 1600 the difference is -1, cycles becomes -1 and base is 1999-12-31.
        const int64 cycles = (rd - RD_1600 - floor_mod(rd - RD_1600, 146097)) / 146097;
        const int64 base = rd - cycles * 146097;
        const civil c = oracle_civil(base);
        const int64 want_year = c.year + 400 * cycles;
        calendar jd{};
        const int ret = ntpcal_rd_to_date(&jd, static_cast<int32>(rd));
        const bool fits = want_year >= 0 && want_year <= 0xFFFF;
        // Only the year gives way when it does not fit; month, day, yearday and weekday below must
        // still match.
        ASSERT_EQ(jd.year, fits ? want_year : 0) << "RD " << rd;
        ASSERT_EQ(ret == -1, !fits) << "RD " << rd;
        ASSERT_EQ(jd.month, c.month);
        ASSERT_EQ(jd.monthday, c.monthday);
        ASSERT_EQ(jd.yearday, c.yearday);
        // The weekday needs no correction, because a 400-year cycle is a whole number of weeks.
        ASSERT_EQ(jd.weekday, c.weekday);
        // The split carries the year in 32 bits, so it is exact even where the record's year is 0.
        // The leap flag is optional and is left out here.
        const ntpcal_split ey = ntpcal_split_eradays(static_cast<int32>(rd - 1), nullptr);
        ASSERT_EQ(ey.hi, want_year - 1);
        ASSERT_EQ(
            ntpcal_edate_to_eradays(static_cast<int32>(want_year - 1), c.month - 1, c.monthday - 1),
            rd - 1);
    }
    // The extreme day numbers convert without fault.
    calendar jd{};
    EXPECT_EQ(ntpcal_rd_to_date(&jd, INT32_MIN), -1);
    EXPECT_EQ(jd.year, 0);
    EXPECT_EQ(ntpcal_rd_to_date(&jd, INT32_MAX), -1);
    EXPECT_EQ(jd.year, 0);
    // The last day that fits 16 bits, and the next.
    const int32 last = ntpcal_year_to_ystart(65536) - 1;
    EXPECT_GE(ntpcal_rd_to_date(&jd, last), 0);
    EXPECT_EQ(jd.year, 65535);
    // 65535 is not divisible by 4, so its last day is number 365.
    EXPECT_EQ(jd.yearday, 365);
    EXPECT_EQ(ntpcal_rd_to_date(&jd, last + 1), -1);
    EXPECT_EQ(jd.year, 0);
}

// ---- time stamps to dates and back ----

TEST(Calendar, SecondsToDatesAndBackMatchTheOracle)
{
    // Every 7 hours 13 minutes 7 seconds from 1890 to 2150, through the NTP
    // and the POSIX forms, unfolded around the instant itself and around
    // pivots up to 60 years away.
    const int64 start = (sys_to_rd(sys_days{year{1890} / January / 1}) - DAY_UNIX_STARTS) * 86400;
    const int64 end = (sys_to_rd(sys_days{year{2150} / January / 1}) - DAY_UNIX_STARTS) * 86400;
    // The step is 25987 seconds, which has no factor in common with 86400, so the time of day
    // shifts with each sample.
    for (int64 t = start; t < end; t += 7 * 3600 + 13 * 60 + 7) {
        // Rounds down for instants before 1970 as well: t = -1 gives (-1 - 86399) / 86400 = -1,
        // the day before the epoch.
        const int64 rd = (t - floor_mod(t, 86400)) / 86400 + DAY_UNIX_STARTS;
        const int daysec = static_cast<int>(floor_mod(t, 86400));
        // The cast keeps the value modulo 2^32 and so drops the era, which the pivots below have
        // to bring back.
        const u_int32 ntp = static_cast<u_int32>(t + NTP_UNIX);

        calendar jd{};
        vint64 v;
        v.q_s = t;
        ASSERT_GE(ntpcal_time_to_date(&jd, &v), 0);
        ASSERT_TRUE(matches(jd, rd, daysec));
        ASSERT_EQ(ntpcal_date_to_time(&jd), t);
        ASSERT_EQ(ntpcal_date_to_ntp(&jd), ntp);
        // Without a yearday caltontp has to work from month and monthday, so the next check covers
        // that path.
        jd.yearday = 0;
        ASSERT_EQ(caltontp(&jd), ntp);

        // Puts the pivot on alternating sides from day to day. The distance of 60 * 365 days is
        // 1892160000 seconds, still under 2^31, so the instant stays inside the window and must
        // come back unchanged.
        const time_t pivot = t + ((t / 86400) % 2 ? 1 : -1) * 60LL * 365 * 86400;
        calendar jn{};
        ASSERT_GE(ntpcal_ntp_to_date(&jn, ntp, &pivot), 0);
        ASSERT_TRUE(matches(jn, rd, daysec));

        const ntpcal_split ds = ntpcal_daysplit(&v);
        calendar js{};
        // The split counts days from 1970, so the RD of that day goes in as the offset.
        ASSERT_GE(ntpcal_daysplit_to_date(&js, &ds, DAY_UNIX_STARTS), 0);
        ASSERT_TRUE(matches(js, rd, daysec));
    }
}

TEST(Calendar, KnownInstants)
{
    struct Case {
        int year, month, mday, hour, minute, second;
        u_int32 ntp;
    };
    // Each NTP value is fixed by hand, including the last second before the counter wraps, the
    // wrap itself on 2036-02-07 and one value that stands for two dates an era apart.
    const Case cases[] = {
        {2036, 2, 7, 6, 28, 16, 0},
        {2036, 2, 7, 6, 28, 15, 0xFFFFFFFFu},
        {2014, 1, 1, 0, 0, 0, 3597523200u},
        {1900, 1, 1, 0, 0, 0, 0},
        {1970, 1, 1, 0, 0, 0, 2208988800u},
        {1968, 1, 20, 3, 14, 8, 0x80000000u},   // the 2^31 window below 1970 ...
        {2104, 2, 26, 9, 42, 24, 0x80000000u},  // ... and its twin an era later
    };
    for (const Case &c : cases) {
        const calendar jd = make_date(c.year, c.month, c.mday, c.hour, c.minute, c.second);
        EXPECT_EQ(ntpcal_date_to_ntp(&jd), c.ntp) << c.year;
        EXPECT_EQ(caltontp(&jd), c.ntp) << c.year;
        // With the instant itself as pivot, 0x80000000 must turn back into 1968 in one row and
        // into 2104 in the next.
        const time_t pivot = ntpcal_date_to_time(&jd);
        calendar back{};
        ntpcal_ntp_to_date(&back, c.ntp, &pivot);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.monthday, c.mday);
        EXPECT_EQ(back.hour, c.hour);
        EXPECT_EQ(back.minute, c.minute);
        EXPECT_EQ(back.second, c.second);
    }
    // A POSIX time beyond any 32-bit day count fails instead of wrapping
    // into a plausible date.
    calendar jd{};
    vint64 far;
    far.q_s = INT64_MAX;
    EXPECT_EQ(ntpcal_time_to_date(&jd, &far), -1);
    EXPECT_EQ(jd.year, 0);
    far.q_s = INT64_MIN;
    EXPECT_EQ(ntpcal_time_to_date(&jd, &far), -1);
    EXPECT_EQ(jd.year, 0);
    far.q_s = (TWO32 + 18262) * 86400;  // its day count wraps to 2020-01-01
    EXPECT_EQ(ntpcal_time_to_date(&jd, &far), -1);
    EXPECT_EQ(jd.year, 0);
}

// ---- ISO 8601 week dates ----

TEST(Calendar, IsoWeekCountsMatchTheOracleForEveryYear)
{
    // Weeks before each ISO year, from year 1 up to chrono's limit and
    // back to its lower one.
    const int64 start = oracle_iso_year_start(1);
    // The limits leave one year free at each end, because the year start of y + 1 is needed and
    // ISO years can begin in the civil year before.
    for (int y = -32766; y < 32767; ++y) {
        const int64 weeks = (oracle_iso_year_start(y) - start) / 7;
        // The argument counts elapsed years, so the weeks before ISO year y are those of y - 1
        // years.
        ASSERT_EQ(isocal_weeks_in_years(y - 1), weeks) << "year " << y;
        const int64 len = (oracle_iso_year_start(y + 1) - oracle_iso_year_start(y)) / 7;
        // The first and the last week of a year are where a slip into the neighbouring year would
        // show; len is 52 or 53.
        for (int64 w : {int64{0}, len - 1}) {
            const ntpcal_split s = isocal_split_eraweeks(static_cast<int32>(weeks + w));
            ASSERT_EQ(s.hi, y - 1) << "year " << y << " week " << w;
            ASSERT_EQ(s.lo, w) << "year " << y;
        }
    }
    // Every week of a few 400-year cycles.
    for (int32 w = -3 * 20871; w < 3 * 20871; ++w) {
        const ntpcal_split s = isocal_split_eraweeks(w);
        // Joining the two parts must give the week back, and the week within the year must be
        // smaller than the length of that year.
        ASSERT_EQ(isocal_weeks_in_years(s.hi) + s.lo, w);
        ASSERT_LT(s.lo, isocal_weeks_in_years(s.hi + 1) - isocal_weeks_in_years(s.hi));
    }
}

TEST(Calendar, IsoDatesOfEveryDayFrom1600To2500)
{
    for (int64 rd = RD_1600; rd < RD_2501; ++rd) {
        const isoweek want = oracle_iso(rd);
        const int64 t = (rd - DAY_UNIX_STARTS) * 86400 + 45296;  // 12:34:56
        const time_t pivot = t;
        const u_int32 ntp = static_cast<u_int32>(t + NTP_UNIX);
        isodate id{};
        ASSERT_TRUE(isocal_ntp_to_date(&id, ntp, &pivot));
        ASSERT_EQ(id.year, want.year) << "RD " << rd;
        ASSERT_EQ(id.week, want.week) << "RD " << rd;
        ASSERT_EQ(id.weekday, want.weekday) << "RD " << rd;
        ASSERT_EQ(id.hour, 12);
        ASSERT_EQ(id.minute, 34);
        ASSERT_EQ(id.second, 56);
        ASSERT_EQ(isocal_date_to_ntp(&id), ntp) << "RD " << rd;
    }
}

TEST(Calendar, IsoDatesAtYearEnds)
{
    struct Case {
        int year, month, mday;
        int iso_year, week, weekday;
    };
    // The ISO year can differ from the civil one on both sides: 2012-01-01 is a Sunday and still
    // week 52 of 2011, while 2008-12-29 is a Monday and already week 1 of 2009.
    const Case cases[] = {
        {2014, 1, 1, 2014, 1, 3},  {2012, 1, 1, 2011, 52, 7},   {2009, 12, 31, 2009, 53, 4},
        {2010, 1, 3, 2009, 53, 7}, {2010, 1, 4, 2010, 1, 1},    {2008, 12, 29, 2009, 1, 1},
        {2036, 2, 7, 2036, 6, 4},  {1900, 1, 1, 1900, 1, 1},    {2020, 12, 31, 2020, 53, 4},
        {2021, 1, 1, 2020, 53, 5}, {2100, 12, 31, 2100, 52, 5}, {1999, 1, 3, 1998, 53, 7},
    };
    for (const Case &c : cases) {
        const calendar jd = make_date(c.year, c.month, c.mday);
        const time_t pivot = ntpcal_date_to_time(&jd);
        isodate id{};
        ASSERT_TRUE(isocal_ntp_to_date(&id, ntpcal_date_to_ntp(&jd), &pivot));
        EXPECT_EQ(id.year, c.iso_year) << c.year << "-" << c.month << "-" << c.mday;
        EXPECT_EQ(id.week, c.week) << c.year << "-" << c.month << "-" << c.mday;
        EXPECT_EQ(id.weekday, c.weekday) << c.year << "-" << c.month << "-" << c.mday;
    }
    // Around 1 January of every year from 1890 to 2150.
    for (int y = 1890; y <= 2150; ++y) {
        const int64 jan1 = sys_to_rd(sys_days{year{y} / January / 1});
        // A week on either side reaches the last week of the old year and the first of the new
        // one, whichever weekday 1 January falls on.
        for (int64 rd = jan1 - 7; rd <= jan1 + 7; ++rd) {
            const isoweek want = oracle_iso(rd);
            const time_t pivot = (rd - DAY_UNIX_STARTS) * 86400;
            isodate id{};
            isocal_ntp_to_date(&id, static_cast<u_int32>(pivot + NTP_UNIX), &pivot);
            ASSERT_EQ(id.year, want.year) << "RD " << rd;
            ASSERT_EQ(id.week, want.week) << "RD " << rd;
        }
    }
    // An ISO year 0 does not fit: the record is filled, the answer is false.
    const time_t pivot = (1 - DAY_UNIX_STARTS) * 86400LL - 86400;  // 0000-12-31
    isodate id{};
    EXPECT_FALSE(isocal_ntp_to_date(&id, static_cast<u_int32>(pivot + NTP_UNIX), &pivot));
    // The year does not fit and reads 0, but weekday 7 below shows that the rest of the record was
    // filled in all the same.
    EXPECT_EQ(id.year, 0);
    EXPECT_EQ(id.weekday, 7);
}

// ---- caltontp ----

TEST(Calendar, CaltontpRangesAndYearday)
{
    struct Case {
        calendar jd;
        bool accepted;
    };
    // Builds a valid date and lets the caller spoil a single field, so a refusal can only come
    // from that field. yearday stays 0 unless the case sets it.
    auto with = [](auto set) {
        calendar jd = make_date(2000, 6, 15, 12, 30, 30);
        set(jd);
        return jd;
    };
    // The pairs show the exact limits: one past the usual range is accepted for month, monthday,
    // hour, minute and second, two past is not. Entries 0 and 7 are used by index further down, so
    // keep their places when adding rows.
    const Case cases[] = {
        {with([](calendar &) {}), true},
        {with([](calendar &j) { j.month = 13; }), true},
        {with([](calendar &j) { j.month = 14; }), false},
        {with([](calendar &j) { j.monthday = 32; }), true},
        {with([](calendar &j) { j.monthday = 33; }), false},
        {with([](calendar &j) { j.yearday = 366; }), true},
        {with([](calendar &j) { j.yearday = 367; }), false},
        {with([](calendar &j) { j.hour = 24; }), true},
        {with([](calendar &j) { j.hour = 25; }), false},
        {with([](calendar &j) { j.minute = 60; }), true},
        {with([](calendar &j) { j.minute = 61; }), false},
        {with([](calendar &j) { j.second = 60; }), true},
        {with([](calendar &j) { j.second = 61; }), false},
        {with([](calendar &j) { j.month = 255; }), false},
    };
    for (const Case &c : cases) {
        // A refused record gives 0. That is also the true NTP value of 1900-01-01, but the dates
        // here are all in or near 2000, so 0 can only mean refusal.
        const u_int32 r = caltontp(&c.jd);
        if (c.accepted)
            EXPECT_NE(r, 0u) << int{c.jd.month} << " " << int{c.jd.monthday} << " " << c.jd.yearday
                             << " " << int{c.jd.hour};
        else
            EXPECT_EQ(r, 0u) << int{c.jd.month} << " " << int{c.jd.monthday} << " " << c.jd.yearday
                             << " " << int{c.jd.hour};
    }

    // Out-of-range values that are accepted carry arithmetically.
    EXPECT_EQ(caltontp(&cases[7].jd), caltontp(&cases[0].jd) + 12 * 3600);  // hour 24
    // Day 32 of December runs over into the new year and must equal 1 January.
    calendar dec32 = make_date(1999, 12, 32);
    calendar jan1 = make_date(2000, 1, 1);
    EXPECT_EQ(caltontp(&dec32), caltontp(&jan1));

    // yearday 60 of 2000 is 29 February whatever month and monthday say.
    calendar yd = make_date(2000, 11, 3, 1, 2, 3);
    // 31 days of January and 29 of February make 60.
    yd.yearday = 60;
    const calendar feb29 = make_date(2000, 2, 29, 1, 2, 3);
    EXPECT_EQ(caltontp(&yd), ntpcal_date_to_ntp(&feb29));
}

TEST(CalendarDeathTest, NullRecordsAreConsistencyFailures)
{
    // This style starts the test program afresh for each death test instead of only forking, so
    // the child does not depend on the state of the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(caltontp(nullptr), "");
    EXPECT_DEATH(caljulian(0, nullptr), "");
}

// ---- clocktime ----

TEST(Calendar, ClocktimeCompletesTheYear)
{
    auto ntp_of = [](int y, int mo, int d, int h, int mi, int s) {
        const calendar jd = make_date(y, mo, d, h, mi, s);
        return ntpcal_date_to_ntp(&jd);
    };
    // The cached year start is an NTP second held in u_long, so the 32-bit value is widened here.
    auto ystart = [&](int y) { return u_long{ntp_of(y, 1, 1, 0, 0, 0)}; };
    struct Case {
        const char *what;
        int yday, hour, minute, second, tzoff;
        u_int32 rec;
        u_long yearstart_in;
        int want;
        u_int32 want_ts;
        u_long want_yearstart;
    };
    // The zone is added to the hour: 7 with zone 5 is 12 UTC, and 1 o'clock on 1 January with zone
    // -3 is 22:00 on the day before, though the year start stays that of 2016. A result of 0 still
    // delivers time stamp and year start, as at 4 hours and 1 second apart. In the last row
    // 06:28:20 is 4 seconds after the counter wraps, so the stamp is 4 while the receive time lies
    // before the wrap.
    const Case cases[] = {
        {"new year's half hour, received just before it", 1, 0, 30, 0, 0,
         ntp_of(1999, 12, 31, 23, 0, 0), 0, 1, ntp_of(2000, 1, 1, 0, 30, 0), ystart(2000)},
        {"old year's last minute, received just after it", 366, 23, 59, 0, 0,
         ntp_of(2001, 1, 1, 0, 10, 0), 0, 1, ntp_of(2000, 12, 31, 23, 59, 0), ystart(2000)},
        {"mid-year, no cache", 100, 12, 0, 0, 0, ntp_of(2015, 4, 10, 13, 0, 0), 0, 1,
         ntp_of(2015, 4, 10, 12, 0, 0), ystart(2015)},
        {"time zone 5 hours west", 100, 7, 0, 0, 5, ntp_of(2015, 4, 10, 12, 30, 0), 0, 1,
         ntp_of(2015, 4, 10, 12, 0, 0), ystart(2015)},
        {"zone pushes the time before the year start", 1, 1, 0, 0, -3,
         ntp_of(2015, 12, 31, 22, 0, 0), 0, 1, ntp_of(2015, 12, 31, 22, 0, 0), ystart(2016)},
        {"more than 4 hours off", 100, 12, 0, 0, 0, ntp_of(2015, 4, 10, 16, 0, 1), 0, 0,
         ntp_of(2015, 4, 10, 12, 0, 0), ystart(2015)},
        {"cache within 182 days is used as is", 100, 12, 0, 0, 0, ntp_of(2015, 4, 10, 13, 0, 0),
         ystart(2015), 1, ntp_of(2015, 4, 10, 12, 0, 0), ystart(2015)},
        {"cache used even when the result is far off", 100, 12, 0, 0, 0,
         ntp_of(2015, 4, 12, 13, 0, 0), ystart(2015), 0, ntp_of(2015, 4, 10, 12, 0, 0),
         ystart(2015)},
        {"stale cache of last year is replaced", 100, 12, 0, 0, 0, ntp_of(2015, 4, 10, 13, 0, 0),
         ystart(2014), 1, ntp_of(2015, 4, 10, 12, 0, 0), ystart(2015)},
        {"leap year's day 60 is 29 February", 60, 0, 0, 0, 0, ntp_of(2016, 2, 29, 1, 0, 0), 0, 1,
         ntp_of(2016, 2, 29, 0, 0, 0), ystart(2016)},
        {"across the NTP era boundary", 38, 6, 28, 20, 0, ntp_of(2036, 2, 7, 6, 28, 10), 0, 1, 4u,
         ystart(2036)},
    };
    // The unfolding of the receive time reads "now"; keep it at 2014.
    const systime_func_ptr old = ntpcal_set_timefunc(&fixed_now);
    for (const Case &c : cases) {
        // clocktime both reads and replaces the cached year start, so it works on a copy and the
        // table entry stays unchanged.
        u_long yearstart = c.yearstart_in;
        // A filler that no row expects, so a result that was never written is noticed.
        u_int32 ts = 0xDEADBEEF;
        const int r =
            clocktime(c.yday, c.hour, c.minute, c.second, c.tzoff, c.rec, &yearstart, &ts);
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_EQ(ts, c.want_ts) << c.what;
        EXPECT_EQ(yearstart, c.want_yearstart) << c.what;
    }
    ntpcal_set_timefunc(old);
}

// ---- the build date ----

// Runs ntpcal_get_build_date in a child with TEMPUSD_IGNORE_BUILD_DATE set
// to value (unset when null); the first call's reading of the variable
// holds for the rest of the run, so each case needs a fresh process.
// Exit status: 0 known, 1 unknown with the 1970 record, 2 anything else.
int build_date_in_child(const char *value, const char *later_value = nullptr)
{
    // The child changes only its own environment, so the parent and the later cases are not
    // affected.
    const pid_t pid = fork();
    if (pid == 0) {
        if (value != nullptr)
            setenv("TEMPUSD_IGNORE_BUILD_DATE", value, 1);
        else
            unsetenv("TEMPUSD_IGNORE_BUILD_DATE");
        calendar jd{};
        // The first call settles the setting for this process. When later_value is given, the
        // second answer counts, and it must agree with the first despite the changed variable.
        bool known = ntpcal_get_build_date(&jd);
        if (later_value != nullptr) {
            setenv("TEMPUSD_IGNORE_BUILD_DATE", later_value, 1);
            known = ntpcal_get_build_date(&jd);
        }
        const bool is_1970 = jd.year == 1970 && jd.month == 1 && jd.monthday == 1 && jd.hour == 0 &&
                             jd.minute == 0 && jd.second == 0 && jd.yearday == 0 && jd.weekday == 0;
        // Leaves without running exit handlers or flushing the output buffers inherited from the
        // parent, which would otherwise be written twice.
        _exit(known ? 0 : (is_1970 ? 1 : 2));
    }
    int status = 0;
    // -1 stands for a failed fork or a child ended by a signal and cannot be confused with the
    // exit codes 0 to 2.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(Calendar, BuildDateCanBeIgnoredFromTheEnvironment)
{
    struct Case {
        const char *value;
        const char *later;
        int want;
    };
    // Letter case does not matter, but the word must match in full: "yes " with a trailing blank
    // and "y" both leave the build date in use.
    const Case cases[] = {
        {nullptr, nullptr, 0},
        {"yes", nullptr, 1},
        {"YES", nullptr, 1},
        {"yEs", nullptr, 1},
        {"", nullptr, 1},
        {"no", nullptr, 0},
        {"1", nullptr, 0},
        {"yes ", nullptr, 0},
        {"y", nullptr, 0},
        // Only the first call reads the variable.
        {"no", "yes", 0},
        {"yes", "no", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(build_date_in_child(c.value, c.later), c.want)
            << (c.value ? c.value : "(unset)") << " then " << (c.later ? c.later : "-");
}

TEST(Calendar, BuildDateIsAPlausibleUtcDate)
{
    // Any value at all skips the test, since this call runs in the test process itself and would
    // read the variable.
    if (const char *v = std::getenv("TEMPUSD_IGNORE_BUILD_DATE"); v != nullptr)
        GTEST_SKIP() << "build date disabled in this environment";
    calendar jd{};
    ASSERT_TRUE(ntpcal_get_build_date(&jd));
    EXPECT_GE(jd.year, 2024);
    EXPECT_GE(jd.month, 1);
    EXPECT_LE(jd.month, 12);
    EXPECT_GE(jd.monthday, 1);
    EXPECT_LE(jd.monthday, 31);
    EXPECT_LE(jd.hour, 23);
    EXPECT_LE(jd.minute, 59);
    EXPECT_LE(jd.second, 59);
    // These two fields are left at 0, as in the 1970 record. The conversion to time below goes by
    // month and monthday and does not need them.
    EXPECT_EQ(jd.yearday, 0);
    EXPECT_EQ(jd.weekday, 0);
    // The tree was configured before this test ran.
    EXPECT_LE(ntpcal_date_to_time(&jd), time(nullptr) + 60);
}

}  // namespace
