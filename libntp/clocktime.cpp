// Year completion for reference-clock time codes that give the day of the
// year and the time of day but no year.

#include "ntp_calendar.h"

namespace {

constexpr u_int32 NEAR_RECEIVE = 14400;         // 4 hours: a believable time code
constexpr u_int32 CACHED_YEAR_SPAN = 15724800;  // 182 days: the cached year start still fits

// |a - b| on the 32-bit circle of NTP seconds, 0..2^31.
u_int32 circular_distance(u_int32 a, u_int32 b) noexcept
{
    const u_int32 d = a - b;
    return d & 0x80000000u ? 0u - d : d;
}

// NTP seconds (era dropped) of 1 January 00:00:00 UTC of the year.
u_int32 ntp_year_start(int32 year) noexcept
{
    const int64 days = int64{ntpcal_days_in_years(year - 1)} - (DAY_NTP_STARTS - 1);
    return static_cast<u_int32>(days * SECSPERDAY);
}

}  // namespace

int clocktime(int yday, int hour, int minute, int second, int tzoff, u_long rec_ui,
              u_long *yearstart, u_int32 *ts_ui)
{
    // Seconds into the clock's year, carried modulo 2^32 like NTP seconds:
    // a zone west of UTC or a day before the year start makes it negative.
    const int64 off64 =
        second + 60 * (minute + 60 * (hour + int64{tzoff} + 24 * (int64{yday} - 1)));
    const u_int32 off = static_cast<u_int32>(off64);
    const u_int32 rec = static_cast<u_int32>(rec_ui);

    if (*yearstart != 0) {
        const u_int32 t = static_cast<u_int32>(*yearstart) + off;
        const u_int32 d = circular_distance(t, rec);
        if (d < CACHED_YEAR_SPAN) {
            *ts_ui = t;
            return d < NEAR_RECEIVE;
        }
    }

    calendar jd{};
    ntpcal_ntp_to_date(&jd, rec - off, nullptr);
    const int32 year = jd.year;

    // The middle year first; a neighbour replaces it only when strictly
    // nearer, and the earlier neighbour is tried first.
    u_int32 best_start = ntp_year_start(year);
    u_int32 best_t = best_start + off;
    u_int32 best_d = circular_distance(best_t, rec);
    for (int32 y = year - 1; y <= year + 1; ++y) {
        const u_int32 s = ntp_year_start(y);
        const u_int32 t = s + off;
        const u_int32 d = circular_distance(t, rec);
        if (d < best_d) {
            best_start = s;
            best_t = t;
            best_d = d;
        }
    }
    *ts_ui = best_t;
    *yearstart = best_start;
    return best_d < NEAR_RECEIVE;
}
