// Clock type 33: a "dumb" clock that sends only its local time of day as
// "hh:mm:ss" lines. The date is the host's: the time is put on the local
// day nearest the host's clock, converted with the host's time zone rules
// (TZ) to UTC, and taken at once.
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

// Log2 of seconds, as NTP states precision: 2^-13 s is about 0.12 ms.
constexpr int kPrecision = -13;
constexpr u_int kSpeed = 9600;
constexpr char kDescription[] = "Dumb clock";

// Kept from one line to the next: refclock_gtlin_marked works on tcswitch and laststamp, and ymd
// is the local date that the next time of day is put on.
struct dumbclock_unit {
    u_char tcswitch;
    l_fp laststamp;
    u_char lasthour;
    u_char linect;
    struct tm ymd;
};

dumbclock_unit *unit_of(struct peer *peer)
{
    return static_cast<dumbclock_unit *>(peer->procptr->unitptr);
}

void dumbclock_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    dumbclock_unit *up = unit_of(peer);

    // A result of zero or less means there is no time code to decode yet.
    if (refclock_gtlin_marked(rbufp, &up->tcswitch, &up->laststamp) <= 0)
        return;
    if (debug)
        std::printf("dumbclock: timecode %d %s\n", pp->lencode, pp->a_lastcode);

    int hours = 0, minutes = 0, seconds = 0;
    // All three numbers must be present; text after the seconds is ignored.
    if (std::sscanf(pp->a_lastcode, "%02d:%02d:%02d", &hours, &minutes, &seconds) != 3) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    // Work on a copy, so a line rejected before the new date is stored leaves ymd as it was.
    struct tm local = up->ymd;
    local.tm_hour = hours;
    local.tm_min = minutes;
    local.tm_sec = seconds;
    // Let mktime decide whether summer time applies; the flag copied from ymd could be an hour off
    // after a change.
    local.tm_isdst = -1;
    time_t clock_t = mktime(&local);
    if (clock_t == static_cast<time_t>(-1)) {
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    const time_t now = time(nullptr);
    // The clock's midnight may pass just before or after the host's.
    if (clock_t > now + 3600)
        clock_t -= 86400;
    else if (clock_t < now - 3600)
        clock_t += 86400;

    // Both are broken down from the corrected time: lt supplies the date for the next line, gmt
    // the UTC fields of the sample.
    struct tm lt {};
    struct tm gmt {};
    if (localtime_r(&clock_t, &lt) == nullptr || gmtime_r(&clock_t, &gmt) == nullptr) {
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    // Stored before refclock_process, so the date moves on even if this sample is refused.
    up->ymd = lt;
    pp->year = gmt.tm_year + 1900;
    pp->day = ymd2yd(gmt.tm_year + 1900, gmt.tm_mon + 1, gmt.tm_mday);
    pp->hour = gmt.tm_hour;
    pp->minute = gmt.tm_min;
    pp->second = gmt.tm_sec;
    if (debug)
        std::printf("time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", gmt.tm_year + 1900,
                    gmt.tm_mon + 1, gmt.tm_mday, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    // The driver has no poll entry, so every accepted line runs the receive step itself.
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    up->lasthour = static_cast<u_char>(pp->hour);
}

int dumbclock_start(int unit, struct peer *peer)
{
    // Room for the 14-character prefix, five digits and the NUL.
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/dumbclock%d", unit);
    if (debug)
        std::printf("starting Dumbclock with device %s\n", device);
    if (!refclock_open_attach(peer, device, kSpeed, 0, dumbclock_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    refclock_unit<dumbclock_unit> up = refclock_unit_new<dumbclock_unit>();
    const time_t now = time(nullptr);
    // Seeds the date for the first line. On failure the device is already attached and must be
    // detached; the unit, not yet handed over, is freed by its owner.
    if (localtime_r(&now, &up->ymd) == nullptr) {
        refclock_detach(pp);
        return 0;
    }
    refclock_unit_give(pp, std::move(up));
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    // Copies just the four bytes "dumb", without a terminator.
    std::memcpy(&pp->refid, "dumbclock", 4);
    return 1;
}

}  // namespace

extern const struct refclock refclock_dumbclock;
const struct refclock refclock_dumbclock = {
    dumbclock_start, refclock_shutdown_unit<dumbclock_unit>, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};
