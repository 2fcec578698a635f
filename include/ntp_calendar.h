// The calendar: unfolding 32-bit NTP seconds around a pivot time, civil
// (proleptic Gregorian, UTC) and ISO 8601 week dates, the build date and
// the year completion of reference-clock time codes.
//
// Dates are computed on day numbers counted from 0001-01-01 (Rata Die,
// RD 1 = 0001-01-01, a Monday) with floor division, so negative counts and
// months outside 1..12 behave arithmetically. "Era days" count from 0 at
// 0001-01-01 (RD - 1).
#ifndef NTP_CALENDAR_H
#define NTP_CALENDAR_H

#include <ctime>

#include "ntp_types.h"

// A broken-down civil date and time (UTC). A year that does not fit 16
// bits is stored as 0.
struct calendar {
    u_int16 year;     // Gregorian year
    u_int16 yearday;  // day of the year, 1..366
    u_int8 month;     // 1..12
    u_int8 monthday;  // 1..31
    u_int8 hour;      // 0..23
    u_int8 minute;    // 0..59
    u_int8 second;    // 0..59 (60 for a leap second)
    u_int8 weekday;   // 0 = Sunday .. 6 = Saturday
};
static_assert(sizeof(calendar) == 10, "calendar record is 10 bytes");

// An ISO 8601 week date and time (UTC).
struct isodate {
    u_int16 year;    // ISO week-numbering year
    u_int8 week;     // 1..53
    u_int8 weekday;  // 1 = Monday .. 7 = Sunday
    u_int8 hour;
    u_int8 minute;
    u_int8 second;
};
static_assert(sizeof(isodate) == 8, "isodate record is 8 bytes");

// The pair the split functions return; each function says what hi and lo hold.
struct ntpcal_split {
    int32 hi;
    int32 lo;
};

// A 64-bit value with views of the same bits. The halves are named by
// significance (hi = the upper 32 bits, hh = the top 16 bits), so the
// members are laid out in the host's byte order.
union vint64 {
    int64 q_s;
    u_int64 Q_s;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    struct {
        int32 hi;
        u_int32 lo;
    } d_s;
    struct {
        u_int32 hi;
        u_int32 lo;
    } D_s;
    struct {
        int16 hh;
        u_int16 hl;
        u_int16 lh;
        u_int16 ll;
    } w_s;
    struct {
        u_int16 hh;
        u_int16 hl;
        u_int16 lh;
        u_int16 ll;
    } W_s;
#else
    struct {
        u_int32 lo;
        int32 hi;
    } d_s;
    struct {
        u_int32 lo;
        u_int32 hi;
    } D_s;
    struct {
        u_int16 ll;
        u_int16 lh;
        u_int16 hl;
        int16 hh;
    } w_s;
    struct {
        u_int16 ll;
        u_int16 lh;
        u_int16 hl;
        u_int16 hh;
    } W_s;
#endif
};
static_assert(sizeof(vint64) == 8, "vint64 is 8 bytes");

// The day numbers of the two epochs.
constexpr int32 DAY_NTP_STARTS = 693596;   // RD of 1900-01-01, NTP day 0
constexpr int32 DAY_UNIX_STARTS = 719163;  // RD of 1970-01-01, POSIX day 0

// The lengths of the civil units.
constexpr int32 SECSPERMIN = 60;
constexpr int32 SECSPERHR = 3600;
constexpr int32 SECSPERDAY = 86400;
constexpr int32 DAYSPERWEEK = 7;

// The calendar's source of "now"; the default reads the system clock
// through the clock seam, like time(2).
typedef time_t (*systime_func_ptr)(time_t *);

// Installs the calendar's time source (null restores the default); returns the previous one.
systime_func_ptr ntpcal_set_timefunc(systime_func_ptr nfunc);

// The POSIX time held in a vint64 (read as a signed 64-bit count).
time_t vint64_to_time(const vint64 *tv);

// ---- unfolding NTP seconds (pivot: a POSIX time, null = now) ----

// The 64-bit NTP seconds n = ntp modulo 2^32 with p + JAN_1970 - 2^31 <= n < p + JAN_1970 + 2^31.
vint64 ntpcal_ntp_to_ntp(u_int32 ntp, const time_t *pivot);
// The POSIX time equal to ntp - JAN_1970 modulo 2^32 in [pivot - 2^31, pivot + 2^31).
vint64 ntpcal_ntp_to_time(u_int32 ntp, const time_t *pivot);
// The number nearest the pivot that equals value modulo |cycle|: not below it
// for cycle > 1, not above it for cycle < -1; the pivot itself for |cycle| <= 1.
int32 ntpcal_periodic_extend(int32 pivot, int32 value, int32 cycle);

// ---- splitting ----

// {days, seconds of the day 0..86399} of a signed second count (floor division).
ntpcal_split ntpcal_daysplit(const vint64 *ts);
// {years elapsed, 0-based day of the year} of an era-day count; *isleapyear
// (when not null) is 1 when that year is a leap year.
ntpcal_split ntpcal_split_eradays(int32 days, int *isleapyear);
// {month 0..11, 0-based day of the month} of a 0-based day of the year;
// {-1, -1} when eyd lies outside the year.
ntpcal_split ntpcal_split_yeardays(int32 eyd, int isleapyear);
// Sets hour, minute, second from sec modulo 86400; returns the days carried (floor).
int ntpcal_daysec_to_date(struct calendar *jd, int32 sec);
// Sets year, yearday, month, monthday, weekday from an RD day; returns 1
// for a leap year, 0 otherwise, -1 when the year does not fit 16 bits (year 0).
int ntpcal_rd_to_date(struct calendar *jd, int32 rd);
// The date and time of ds (days, seconds) where day 0 is RD dof; result as ntpcal_rd_to_date.
int ntpcal_daysplit_to_date(struct calendar *jd, const ntpcal_split *ds, int32 dof);
// The UTC date and time of a POSIX time; result as ntpcal_rd_to_date.
int ntpcal_time_to_date(struct calendar *jd, const vint64 *ts);
// The UTC date and time of NTP seconds unfolded around the pivot; result as ntpcal_rd_to_date.
int ntpcal_ntp_to_date(struct calendar *jd, u_int32 ntp, const time_t *pivot);
// ntpcal_ntp_to_date around now; jt must not be null.
void caljulian(u_int32 ntp, struct calendar *jt);

// ---- joining ----

// days x 86400 + secs in 64 bits.
vint64 ntpcal_dayjoin(int32 days, int32 secs);
// The days in the first `years` Gregorian years (floor division for negative counts).
int32 ntpcal_days_in_years(int32 years);
// {year carry, days before the month} of a 0-based month count; March to
// December are counted back from the start of the following year.
ntpcal_split ntpcal_days_in_months(int32 months);
// Era days of the date with those elapsed years, months and days.
int32 ntpcal_edate_to_eradays(int32 years, int32 months, int32 mdays);
// The 0-based day of the year of the elapsed years, months and days.
int32 ntpcal_edate_to_yeardays(int32 years, int32 months, int32 mdays);
// h x 3600 + m x 60 + s.
int32 ntpcal_etime_to_seconds(int32 h, int32 m, int32 s);
// RD of year, month, monthday (months 0 and 13 roll into the neighbouring years).
int32 ntpcal_date_to_rd(const struct calendar *jd);
// RD of 1 January of the year.
int32 ntpcal_year_to_ystart(int32 year);
// Seconds of the day of the record.
int32 ntpcal_date_to_daysec(const struct calendar *jd);
// POSIX time of the record (64-bit).
time_t ntpcal_date_to_time(const struct calendar *jd);
// NTP seconds of the record, era dropped.
u_int32 ntpcal_date_to_ntp(const struct calendar *jd);
// NTP seconds of the record (yearday, when not 0, overrides month and
// monthday); 0 when a field is out of range. jt must not be null.
u_int32 caltontp(const struct calendar *jt);
// 1-based day of the year of y-m-d.
int32 ymd2yd(int32 y, int32 m, int32 d);

// ---- ISO 8601 week dates (ISO year 1 begins on Monday 0001-01-01) ----

// The number of weeks in the first `years` ISO years.
int32 isocal_weeks_in_years(int32 years);
// {ISO years elapsed, 0-based week of the year} of a week count since ISO year 1.
ntpcal_split isocal_split_eraweeks(int32 weeks);
// The ISO week date of NTP seconds unfolded around the pivot; false when the
// ISO year lies outside 1..65535 (the record is filled anyway).
bool isocal_ntp_to_date(struct isodate *id, u_int32 ntp, const time_t *pivot);
// NTP seconds of an ISO week date, era dropped.
u_int32 isocal_date_to_ntp(const struct isodate *id);

// ---- build date and reference-clock year completion ----

// The program's build date and time (true), or 1970-01-01 00:00:00 (false)
// when it is unknown or TEMPUSD_IGNORE_BUILD_DATE is set empty or to "yes".
bool ntpcal_get_build_date(struct calendar *jd);

// Completes a time code giving day of the year, time of day and hours west
// of UTC with the year nearest the receive time rec_ui (NTP seconds);
// *yearstart caches the chosen year's start (0 = none). Stores the NTP
// seconds in *ts_ui; returns 1 when they lie within 4 hours of rec_ui.
int clocktime(int yday, int hour, int minute, int second, int tzoff, u_long rec_ui,
              u_long *yearstart, u_int32 *ts_ui);

#endif
