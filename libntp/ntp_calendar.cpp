// Calendar arithmetic on Rata Die day numbers with floor division, era
// unfolding of 32-bit NTP seconds, ISO week dates and the build date.
//
// Intermediate sums are carried in 64 bits: day and second counts that come
// from outside (time codes, certificate dates, typed text) may be anything,
// and the results are documented as taken modulo their width.

#include "ntp_calendar.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ntp_assert.h"
#include "ntp_fp.h"
#include "ntp_sysclock.h"

// The epoch offset of ntp_fp.h is the days between the two epochs.
static_assert(int64{JAN_1970} == int64{DAY_UNIX_STARTS - DAY_NTP_STARTS} * SECSPERDAY,
              "JAN_1970 is 1970-01-01 in NTP seconds");

namespace {

constexpr int32 DAYSPERYEAR = 365;
constexpr int32 GREGORIAN_CYCLE_DAYS = 146097;  // 400 years
constexpr int32 GREGORIAN_NORMAL_CENTURY_DAYS = 36524;
constexpr int32 GREGORIAN_NORMAL_LEAP_CYCLE_DAYS = 1461;  // 4 years
constexpr int32 GREGORIAN_CYCLE_WEEKS = 20871;
constexpr int32 DAY_ISO_ERA_OFFSET = DAY_NTP_STARTS - 1;  // era days of 1900-01-01

// Days before each month, common and leap year.
constexpr std::array<std::array<int16, 13>, 2> real_month_table{{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
}};

// Days before each month of a year that begins in March: February comes
// last, so the table is the same for common and leap years.
constexpr std::array<int16, 12> shift_month_table{0,   31,  61,  92,  122, 153,
                                                  184, 214, 245, 275, 306, 337};

constexpr char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Interpolation constants of the week functions.
constexpr std::array<int32, 4> weeks_in_years_bias{449, 157, 889, 597};
constexpr std::array<int32, 4> split_eraweeks_bias{85, 131, 17, 62};

struct divmod64 {
    int64 quot;
    int64 rem;  // 0 <= rem < divisor
};

// Floor division by a positive divisor.
constexpr divmod64 floor_divmod(int64 num, int64 den) noexcept
{
    int64 q = num / den;
    int64 r = num % den;
    if (r < 0) {
        --q;
        r += den;
    }
    return {q, r};
}

constexpr int64 floor_div(int64 num, int64 den) noexcept { return floor_divmod(num, den).quot; }

// Truncation to 32 bits, modulo 2^32 (well defined since C++20).
constexpr int32 wrap32(int64 v) noexcept { return static_cast<int32>(v); }

// Gregorian leap rule for a proleptic year (any sign).
constexpr bool is_leapyear(int64 year) noexcept
{
    return floor_divmod(year, 4).rem == 0 &&
           (floor_divmod(year, 100).rem != 0 || floor_divmod(year, 400).rem == 0);
}

// Days in the first `years` Gregorian years, 64-bit.
constexpr int64 days_in_years64(int64 years) noexcept
{
    return years * DAYSPERYEAR + floor_div(years, 4) - floor_div(years, 100) +
           floor_div(years, 400);
}

time_t seam_time(time_t *tloc)
{
    struct timespec ts {};
    time_t now = static_cast<time_t>(-1);
    if (sysclock_gettime(CLOCK_REALTIME, &ts) == 0)
        now = ts.tv_sec;
    if (tloc != nullptr)
        *tloc = now;
    return now;
}

systime_func_ptr systime_func = &seam_time;

time_t pivot_or_now(const time_t *pivot)
{
    return pivot != nullptr ? *pivot : (*systime_func)(nullptr);
}

vint64 make_vint64(int64 v) noexcept
{
    vint64 r;
    r.q_s = v;
    return r;
}

// Sets the time of day from a second count; returns the days carried.
int64 set_daysec(u_int8 &hour, u_int8 &minute, u_int8 &second, int64 sec) noexcept
{
    const divmod64 ds = floor_divmod(sec, SECSPERDAY);
    const int32 s = static_cast<int32>(ds.rem);
    hour = static_cast<u_int8>(s / SECSPERHR);
    minute = static_cast<u_int8>(s % SECSPERHR / SECSPERMIN);
    second = static_cast<u_int8>(s % SECSPERMIN);
    return ds.quot;
}

// ntpcal_rd_to_date for a day number that may not fit 32 bits: such a
// day lies millions of years away, so its year cannot fit 16 bits either.
int rd64_to_date(calendar *jd, int64 rd)
{
    if (rd < INT32_MIN || rd > INT32_MAX) {
        jd->year = 0;
        jd->yearday = 0;
        jd->month = 0;
        jd->monthday = 0;
        jd->weekday = 0;
        return -1;
    }
    return ntpcal_rd_to_date(jd, static_cast<int32>(rd));
}

// Date and time of a signed second count whose day 0 is RD dof.
int seconds_to_date(calendar *jd, int64 secs, int64 dof)
{
    const int64 days = set_daysec(jd->hour, jd->minute, jd->second, secs);
    return rd64_to_date(jd, days + dof);
}

// The 32-bit NTP seconds of a day number (RD) and seconds of the day.
u_int32 rd_to_ntp(int64 rd, int64 daysec) noexcept
{
    return static_cast<u_int32>((rd - DAY_NTP_STARTS) * SECSPERDAY + daysec);
}

// ---- the build date ----

// The build stamp, "hh:mm:ss/Mmm dd yyyy" (the day padded with a blank),
// made from the build's POSIX time so that it reads in UTC.
#ifdef TEMPUS_BUILD_EPOCH
constexpr std::array<char, 21> make_build_stamp(int64 epoch)
{
    const divmod64 ds = floor_divmod(epoch, SECSPERDAY);
    // Civil date of a day count from 1970-01-01 (March-based years).
    const int64 z = ds.quot + 719468;
    const int64 era = floor_div(z, GREGORIAN_CYCLE_DAYS);
    const int64 doe = z - era * GREGORIAN_CYCLE_DAYS;
    const int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64 mp = (5 * doy + 2) / 153;
    const int64 day = doy - (153 * mp + 2) / 5 + 1;
    const int64 mon = mp < 10 ? mp + 3 : mp - 9;
    const int64 year = yoe + era * 400 + (mon <= 2 ? 1 : 0);
    const int64 hh = ds.rem / SECSPERHR;
    const int64 mm = ds.rem % SECSPERHR / SECSPERMIN;
    const int64 ss = ds.rem % SECSPERMIN;

    std::array<char, 21> s{};
    auto two = [&s](size_t at, int64 v, char pad) {
        s[at] = v >= 10 ? static_cast<char>('0' + v / 10) : pad;
        s[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, hh, '0');
    s[2] = ':';
    two(3, mm, '0');
    s[5] = ':';
    two(6, ss, '0');
    s[8] = '/';
    for (size_t i = 0; i < 3; ++i)
        s[9 + i] = month_names[(mon - 1) * 3 + i];
    s[12] = ' ';
    two(13, day, ' ');
    s[15] = ' ';
    int64 y = year;
    for (size_t i = 0; i < 4; ++i) {
        s[19 - i] = static_cast<char>('0' + y % 10);
        y /= 10;
    }
    s[20] = '\0';
    return s;
}
constexpr std::array<char, 21> build_stamp_text = make_build_stamp(TEMPUS_BUILD_EPOCH);
const char *const build_stamp = build_stamp_text.data();
#else
const char *const build_stamp = __TIME__ "/" __DATE__;
#endif

// Read once per run: a set-but-empty or "yes" TEMPUSD_IGNORE_BUILD_DATE
// turns the build-date pivot off for good.
bool build_date_ignored()
{
    static const bool ignored = [] {
        const char *v = std::getenv("TEMPUSD_IGNORE_BUILD_DATE");
        return v != nullptr && (*v == '\0' || strcasecmp(v, "yes") == 0);
    }();
    return ignored;
}

}  // namespace

systime_func_ptr ntpcal_set_timefunc(systime_func_ptr nfunc)
{
    systime_func_ptr old = systime_func;
    systime_func = nfunc != nullptr ? nfunc : &seam_time;
    return old;
}

time_t vint64_to_time(const vint64 *tv) { return static_cast<time_t>(tv->q_s); }

// ---- unfolding ----

vint64 ntpcal_ntp_to_ntp(u_int32 ntp, const time_t *pivot)
{
    // Unsigned arithmetic: a pivot near the ends of time_t wraps instead of overflowing.
    const u_int64 base =
        static_cast<u_int64>(pivot_or_now(pivot)) - 0x80000000ULL + static_cast<u_int64>(JAN_1970);
    const u_int32 ahead = ntp - static_cast<u_int32>(base);
    return make_vint64(static_cast<int64>(base + ahead));
}

vint64 ntpcal_ntp_to_time(u_int32 ntp, const time_t *pivot)
{
    const u_int64 base = static_cast<u_int64>(pivot_or_now(pivot)) - 0x80000000ULL;
    const u_int32 ahead = ntp - static_cast<u_int32>(JAN_1970) - static_cast<u_int32>(base);
    return make_vint64(static_cast<int64>(base + ahead));
}

int32 ntpcal_periodic_extend(int32 pivot, int32 value, int32 cycle)
{
    const int64 c = cycle;
    if (c > 1)
        return wrap32(pivot + floor_divmod(int64{value} - pivot, c).rem);
    if (c < -1)
        return wrap32(pivot - floor_divmod(int64{pivot} - value, -c).rem);
    return pivot;
}

// ---- splitting ----

ntpcal_split ntpcal_daysplit(const vint64 *ts)
{
    const divmod64 ds = floor_divmod(ts->q_s, SECSPERDAY);
    return {wrap32(ds.quot), static_cast<int32>(ds.rem)};
}

ntpcal_split ntpcal_split_eradays(int32 days, int *isleapyear)
{
    const divmod64 cyc = floor_divmod(days, GREGORIAN_CYCLE_DAYS);
    int32 rest = static_cast<int32>(cyc.rem);
    const int32 n100 = rest / GREGORIAN_NORMAL_CENTURY_DAYS;
    rest %= GREGORIAN_NORMAL_CENTURY_DAYS;
    const int32 n004 = rest / GREGORIAN_NORMAL_LEAP_CYCLE_DAYS;
    rest %= GREGORIAN_NORMAL_LEAP_CYCLE_DAYS;
    int32 n001 = rest / DAYSPERYEAR;
    rest %= DAYSPERYEAR;

    int leap;
    // A count of 4 centuries or 4 years is the leap day closing the cycle.
    if (n100 == 4 || n001 == 4) {
        rest += DAYSPERYEAR;
        n001 -= 1;
        leap = 1;
    } else {
        leap = (n001 == 3 && (n004 != 24 || n100 == 3)) ? 1 : 0;
    }
    if (isleapyear != nullptr)
        *isleapyear = leap;
    const int64 years = cyc.quot * 400 + int64{n100} * 100 + int64{n004} * 4 + n001;
    return {wrap32(years), rest};
}

ntpcal_split ntpcal_split_yeardays(int32 eyd, int isleapyear)
{
    const auto &table = real_month_table[isleapyear ? 1 : 0];
    if (eyd < 0 || eyd >= table[12])
        return {-1, -1};
    int32 month = eyd / 32;
    if (eyd >= table[month + 1])
        ++month;
    return {month, eyd - table[month]};
}

int ntpcal_daysec_to_date(struct calendar *jd, int32 sec)
{
    return static_cast<int>(set_daysec(jd->hour, jd->minute, jd->second, sec));
}

int ntpcal_rd_to_date(struct calendar *jd, int32 rd)
{
    jd->weekday = static_cast<u_int8>(floor_divmod(rd, DAYSPERWEEK).rem);
    int leap = 0;
    const ntpcal_split split = ntpcal_split_eradays(wrap32(int64{rd} - 1), &leap);
    const int64 year = int64{split.hi} + 1;
    int ret = leap;
    if (year < 0 || year > 0xFFFF) {
        jd->year = 0;
        ret = -1;
    } else {
        jd->year = static_cast<u_int16>(year);
    }
    jd->yearday = static_cast<u_int16>(split.lo + 1);
    const ntpcal_split md = ntpcal_split_yeardays(split.lo, leap);
    jd->month = static_cast<u_int8>(md.hi + 1);
    jd->monthday = static_cast<u_int8>(md.lo + 1);
    return ret;
}

int ntpcal_daysplit_to_date(struct calendar *jd, const ntpcal_split *ds, int32 dof)
{
    const int64 carry = set_daysec(jd->hour, jd->minute, jd->second, ds->lo);
    return rd64_to_date(jd, int64{ds->hi} + dof + carry);
}

int ntpcal_time_to_date(struct calendar *jd, const vint64 *ts)
{
    return seconds_to_date(jd, ts->q_s, DAY_UNIX_STARTS);
}

int ntpcal_ntp_to_date(struct calendar *jd, u_int32 ntp, const time_t *pivot)
{
    const vint64 v = ntpcal_ntp_to_ntp(ntp, pivot);
    return seconds_to_date(jd, v.q_s, DAY_NTP_STARTS);
}

void caljulian(u_int32 ntp, struct calendar *jt)
{
    REQUIRE(jt != nullptr);
    ntpcal_ntp_to_date(jt, ntp, nullptr);
}

// ---- joining ----

vint64 ntpcal_dayjoin(int32 days, int32 secs)
{
    return make_vint64(int64{days} * SECSPERDAY + secs);
}

int32 ntpcal_days_in_years(int32 years) { return wrap32(days_in_years64(years)); }

ntpcal_split ntpcal_days_in_months(int32 months)
{
    const divmod64 ym = floor_divmod(months, 12);
    const int32 m = static_cast<int32>(ym.rem);
    // January and February belong to this year; later months are counted
    // back from the next year's start, so the leap day never matters.
    if (m < 2)
        return {wrap32(ym.quot), real_month_table[0][m]};
    return {wrap32(ym.quot + 1), shift_month_table[m - 2] - 306};
}

int32 ntpcal_edate_to_eradays(int32 years, int32 months, int32 mdays)
{
    int64 y = years;
    int64 res = mdays;
    if (months != 0) {
        const ntpcal_split tmp = ntpcal_days_in_months(months);
        y += tmp.hi;
        res += tmp.lo;
    }
    return wrap32(res + days_in_years64(y));
}

int32 ntpcal_edate_to_yeardays(int32 years, int32 months, int32 mdays)
{
    if (0 <= months && months < 12) {
        const bool leap = is_leapyear(int64{years} + 1);
        return wrap32(int64{mdays} + real_month_table[leap ? 1 : 0][months]);
    }
    const ntpcal_split tmp = ntpcal_days_in_months(months);
    return wrap32(int64{mdays} + tmp.lo + days_in_years64(int64{years} + tmp.hi) -
                  days_in_years64(years));
}

int32 ntpcal_etime_to_seconds(int32 h, int32 m, int32 s)
{
    return wrap32(int64{h} * SECSPERHR + int64{m} * SECSPERMIN + s);
}

int32 ntpcal_date_to_rd(const struct calendar *jd)
{
    return wrap32(int64{ntpcal_edate_to_eradays(int32{jd->year} - 1, int32{jd->month} - 1,
                                                int32{jd->monthday} - 1)} +
                  1);
}

int32 ntpcal_year_to_ystart(int32 year) { return wrap32(days_in_years64(int64{year} - 1) + 1); }

int32 ntpcal_date_to_daysec(const struct calendar *jd)
{
    return ntpcal_etime_to_seconds(jd->hour, jd->minute, jd->second);
}

time_t ntpcal_date_to_time(const struct calendar *jd)
{
    const int64 days = int64{ntpcal_date_to_rd(jd)} - DAY_UNIX_STARTS;
    return static_cast<time_t>(days * SECSPERDAY + ntpcal_date_to_daysec(jd));
}

u_int32 ntpcal_date_to_ntp(const struct calendar *jd)
{
    return rd_to_ntp(ntpcal_date_to_rd(jd), ntpcal_date_to_daysec(jd));
}

u_int32 caltontp(const struct calendar *jt)
{
    REQUIRE(jt != nullptr);
    // Dates from peers' certificates and typed text land here: a field out
    // of range is an ordinary refusal, not a broken invariant.
    if (jt->month > 13 || jt->monthday > 32 || jt->yearday > 366 || jt->hour > 24 ||
        jt->minute > 60 || jt->second > 60)
        return 0;
    int64 rd;
    if (jt->yearday != 0)
        rd = int64{ntpcal_year_to_ystart(jt->year)} + jt->yearday - 1;
    else
        rd = ntpcal_date_to_rd(jt);
    return rd_to_ntp(rd, ntpcal_date_to_daysec(jt));
}

int32 ymd2yd(int32 y, int32 m, int32 d)
{
    return wrap32(int64{ntpcal_edate_to_yeardays(wrap32(int64{y} - 1), wrap32(int64{m} - 1),
                                                 wrap32(int64{d} - 1))} +
                  1);
}

// ---- ISO 8601 week dates ----

int32 isocal_weeks_in_years(int32 years)
{
    const divmod64 qr = floor_divmod(years, 400);
    const int32 cc = static_cast<int32>(qr.rem) / 100;
    const int32 cs = static_cast<int32>(qr.rem) % 100;
    const int64 weeks = (int64{cs} * 53431 + weeks_in_years_bias[cc]) / 1024 +
                        qr.quot * GREGORIAN_CYCLE_WEEKS + int64{cc} * 5218 - (cc > 1 ? 1 : 0);
    return wrap32(weeks);
}

ntpcal_split isocal_split_eraweeks(int32 weeks)
{
    const divmod64 qr = floor_divmod(weeks, GREGORIAN_CYCLE_WEEKS);
    int32 r = static_cast<int32>(qr.rem);
    // The second half of the 400-year cycle is one week longer than the first.
    if (r > 10434)
        ++r;
    const int32 cc = r / 5218;
    const int32 t = (r - cc * 5218) * 157 + split_eraweeks_bias[cc];
    const int64 years = qr.quot * 400 + int64{cc} * 100 + t / 8192;
    return {wrap32(years), (t % 8192) / 157};
}

bool isocal_ntp_to_date(struct isodate *id, u_int32 ntp, const time_t *pivot)
{
    const vint64 v = ntpcal_ntp_to_ntp(ntp, pivot);
    const int64 days = set_daysec(id->hour, id->minute, id->second, v.q_s);
    const int64 d = days + DAY_ISO_ERA_OFFSET;
    id->weekday = static_cast<u_int8>(floor_divmod(d, DAYSPERWEEK).rem + 1);
    const ntpcal_split yw = isocal_split_eraweeks(wrap32(floor_div(d, DAYSPERWEEK)));
    const int64 year = int64{yw.hi} + 1;
    id->year = static_cast<u_int16>(year);
    id->week = static_cast<u_int8>(yw.lo + 1);
    return year >= 1 && year <= 0xFFFF;
}

u_int32 isocal_date_to_ntp(const struct isodate *id)
{
    const int64 weeks = int64{isocal_weeks_in_years(int32{id->year} - 1)} + id->week - 1;
    const int64 d = DAYSPERWEEK * weeks + id->weekday - 1;
    const int64 daysec = ntpcal_etime_to_seconds(id->hour, id->minute, id->second);
    return static_cast<u_int32>((d - DAY_ISO_ERA_OFFSET) * SECSPERDAY + daysec);
}

// ---- build date ----

bool ntpcal_get_build_date(struct calendar *jd)
{
    *jd = calendar{};
    jd->year = 1970;
    jd->month = 1;
    jd->monthday = 1;
    if (build_date_ignored())
        return false;

    unsigned short hour, minute, second, day, year;
    char monstr[4] = {};
    if (std::sscanf(build_stamp, "%hu:%hu:%hu/%3s %hu %hu", &hour, &minute, &second, monstr, &day,
                    &year) != 6)
        return false;
    // Only a whole three-letter name at a name boundary counts.
    const char *cp = std::strlen(monstr) == 3 ? std::strstr(month_names, monstr) : nullptr;
    if (cp == nullptr || (cp - month_names) % 3 != 0)
        return false;
    jd->year = year;
    jd->month = static_cast<u_int8>((cp - month_names) / 3 + 1);
    jd->monthday = static_cast<u_int8>(day);
    jd->hour = static_cast<u_int8>(hour);
    jd->minute = static_cast<u_int8>(minute);
    jd->second = static_cast<u_int8>(second);
    return true;
}
