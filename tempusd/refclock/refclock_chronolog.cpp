// Clock type 32: the Chrono-log K series. The clock sends its local date
// ("Y yy/mm/dd") and local time ("Z hh:mm:ss") on separate lines; the time
// is combined with the last date, converted with the host's time zone
// rules (TZ) to UTC, and taken at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr int kPrecision = -13;
constexpr u_int kSpeed = 2400;
constexpr char kDescription[] = "Chrono-log K";

struct chronolog_unit {
    // This and laststamp go by address to refclock_gtlin_marked for each line, so they live in the
    // unit and keep their values from one call to the next.
    u_char tcswitch;
    l_fp laststamp;
    u_char lasthour;
    // Counted as struct tm counts it, so 2024 is 124. With day and month it holds the date of the
    // last Y line, which serves all Z lines until the next one.
    int year;  // since 1900
    int day;
    int month;  // 1 to 12
};

chronolog_unit *unit_of(struct peer *peer)
{
    return static_cast<chronolog_unit *>(peer->procptr->unitptr);
}

// Joins the stored date with the time just read, turns the local time into UTC and hands the
// sample on in the same call. The date must have come first, since a Z line carries none.
void time_line(struct peer *peer, int hours, int minutes, int seconds)
{
    struct refclockproc *pp = peer->procptr;
    chronolog_unit *up = unit_of(peer);
    struct tm local {};
    local.tm_year = up->year;
    local.tm_mon = up->month - 1;
    local.tm_mday = up->day;
    local.tm_hour = hours;
    local.tm_min = minutes;
    local.tm_sec = seconds;
    // A negative value makes mktime decide from the zone rules whether summer time is in force on
    // that date.
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    struct tm gmt {};
    if (t == static_cast<time_t>(-1) || gmtime_r(&t, &gmt) == nullptr) {
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    pp->year = gmt.tm_year + 1900;
    // The date is taken again from the UTC result because the zone can move it: 20:00 on 1 March
    // 2024, five hours west of Greenwich, is 01:00 on 2 March, day 62.
    pp->day = ymd2yd(gmt.tm_year + 1900, gmt.tm_mon + 1, gmt.tm_mday);
    pp->hour = gmt.tm_hour;
    pp->minute = gmt.tm_min;
    pp->second = gmt.tm_sec;
    if (debug)
        std::printf("time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", gmt.tm_year + 1900,
                    gmt.tm_mon + 1, gmt.tm_mday, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
    // Works on the fields set above, so they must all be filled before this call. A refused time
    // leaves lastref as it was and passes nothing on.
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    up->lasthour = static_cast<u_char>(pp->hour);
}

void chronolog_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    chronolog_unit *up = unit_of(peer);

    if (refclock_gtlin_marked(rbufp, &up->tcswitch, &up->laststamp) <= 0)
        return;
    if (debug)
        std::printf("chronolog: timecode %d %s\n", pp->lencode, pp->a_lastcode);

    // A date line only updates the unit; no sample comes from it.
    if (pp->a_lastcode[0] == 'Y') {
        int year = 0, month = 0, day = 0;
        if (std::sscanf(pp->a_lastcode, "Y %d/%d/%d", &year, &month, &day) >= 1) {
            // Two-digit years: 69 to 99 are 1969 to 1999, the rest 20xx.
            up->year = year < 69 ? year + 100 : year;
            up->month = month;
            up->day = day;
        }
        return;
    }
    int hours = 0, minutes = 0, seconds = 0;
    // All three numbers are required; a line of another form is dropped without a report.
    if (std::sscanf(pp->a_lastcode, "Z %02d:%02d:%02d", &hours, &minutes, &seconds) == 3)
        time_line(peer, hours, minutes, seconds);
}

int chronolog_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/chronolog%d", unit);
    if (debug)
        std::printf("starting Chronolog with device %s\n", device);
    if (!refclock_open_attach(peer, device, kSpeed, 0, chronolog_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    refclock_unit_give(pp, refclock_unit_new<chronolog_unit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "chronolog", 4);
    return 1;
}

// Nothing is requested from the clock. Samples are passed on from time_line as the lines arrive.
void chronolog_poll(int, struct peer *) {}

}  // namespace

extern const struct refclock refclock_chronolog;
const struct refclock refclock_chronolog = {
    chronolog_start, refclock_shutdown_unit<chronolog_unit>,
    chronolog_poll,  nullptr,
    nullptr,         nullptr,
    nullptr,
};
