// NTP time stamps as dates.
#include <cstdio>
#include <ctime>

#include "lib_strbuf.h"
#include "ntp_calendar.h"
#include "ntp_stdlib.h"

namespace {

// Weekdays and leap years repeat every 28 years of 365.25 days within
// 1901 to 2099; a time the platform cannot convert is moved by whole
// cycles into reach and the year moved back afterwards.
constexpr time_t kSolarCycleSecs = 883612800;
constexpr int kSolarCycleYears = 28;
constexpr int kMaxShifts = 3;

// Local broken-down time of t, shifting by solar cycles when the platform
// refuses it; false when even that fails.
bool local_date(time_t t, struct tm *tm)
{
    int shifts = 0;  // negative: cycles added, positive: cycles taken off
    while (localtime_r(&t, tm) == nullptr) {
        if (t < 0 && shifts > -kMaxShifts) {
            t += kSolarCycleSecs;
            --shifts;
        } else if (t >= kSolarCycleSecs && shifts < kMaxShifts) {
            t -= kSolarCycleSecs;
            ++shifts;
        } else {
            return false;
        }
    }
    if (shifts != 0) {
        const int year = tm->tm_year + 1900 + shifts * kSolarCycleYears;
        if (year < 1901 || year > 2099)
            return false;
        tm->tm_year = year - 1900;
    }
    return true;
}

}  // namespace

char *prettydate(const l_fp *ts)
{
    const u_long hex_ui = ts->l_ui;
    const u_long hex_uf = ts->l_uf;

    // Milliseconds round to nearest; a full 1000 moves the date on by a
    // second while the hexadecimal stamp stays as it came.
    u_int32 ntps = ts->l_ui;
    u_int msec = ts->l_uf / 4294967u;
    if (msec >= 1000u) {
        msec -= 1000u;
        ++ntps;
    }
    const vint64 sec = ntpcal_ntp_to_time(ntps, nullptr);

    char *buf = lib_getbuf();
    struct tm tm {};
    if (local_date(static_cast<time_t>(sec.q_s), &tm)) {
        std::snprintf(buf, LIB_BUFLENGTH, "%08lx.%08lx  %s, %s %2d %4d %2d:%02d:%02d.%03u", hex_ui,
                      hex_uf, daynames[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
        return buf;
    }

    // The calendar's own conversion, marked as UTC for the reader.
    struct calendar jd {};
    ntpcal_time_to_date(&jd, &sec);
    std::snprintf(buf, LIB_BUFLENGTH, "%08lx.%08lx [%s, %s %2d %4d %2d:%02d:%02d.%03u UTC]", hex_ui,
                  hex_uf, daynames[jd.weekday % 7], months[(jd.month + 11) % 12], jd.monthday,
                  jd.year, jd.hour, jd.minute, jd.second, msec);
    return buf;
}
