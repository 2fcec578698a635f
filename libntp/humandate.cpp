// Short local times for log lines and debug messages; the names of
// weekdays and months that every date text uses.
#include <cstdio>
#include <ctime>

#include "lib_strbuf.h"
#include "ntp_stdlib.h"
#include "ntp_sysclock.h"

const char *const daynames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both run on the resolver worker too, hence the re-entrant conversion
// into a record of the caller's own.

const char *humanlogtime(void)
{
    struct timespec now {};
    struct tm tm {};
    if (sysclock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &tm) == nullptr)
        return "-- --- --:--:--";

    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%2d %s %02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon],
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

const char *humantime(time_t cur)
{
    struct tm tm {};
    if (localtime_r(&cur, &tm) == nullptr)
        return "--:--:--";

    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}
