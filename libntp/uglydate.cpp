// The compact date text of a time stamp, for the clock debugging display.
#include <cstdio>
#include <ctime>

#include "lib_strbuf.h"
#include "ntp_shortfp.h"
#include "ntp_stdlib.h"

char *uglydate(const l_fp *ts)
{
    const char *timep = dolfptoa(ts->l_ui, ts->l_uf, 0, 6, 0);

    // A fraction just below one second gives 1000 here; the text shows
    // three digits of milliseconds, so it stays at 999.
    long msec = static_cast<long>(ts->l_uf / 4294967U);
    if (msec > 999)
        msec = 999;

    int year = 0;
    int yday = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (ts->l_ui != 0) {
        const time_t sec = static_cast<time_t>(static_cast<u_int32>(ts->l_ui - JAN_1970));
        struct tm tmbuf {};
        if (gmtime_r(&sec, &tmbuf) != nullptr) {
            year = tmbuf.tm_year;
            while (year >= 100)
                year -= 100;
            yday = tmbuf.tm_yday;
            hour = tmbuf.tm_hour;
            minute = tmbuf.tm_min;
            second = tmbuf.tm_sec;
        }
    }

    char *bp = lib_getbuf();
    std::snprintf(bp, LIB_BUFLENGTH, "%17s %02d:%03d:%02d:%02d:%02d.%03ld", timep, year, yday, hour,
                  minute, second, msec);
    return bp;
}
