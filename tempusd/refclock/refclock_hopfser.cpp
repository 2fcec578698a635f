// Clock type 38: the hopf Elektronik serial receiver. The receiver sends
// its time code by itself every second; a poll only arms the driver to
// take the next code, stamped with its arrival. The status digit tells
// whether the receiver holds radio time: codes from a free-running
// receiver are refused unless fudge flag1 accepts them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr int kPrecision = -10;
constexpr u_int kSpeed = 9600;
constexpr char kDescription[] = "hopf Elektronik serial clock";

// Status digit, bits 0x0C: what the receiver's time is worth.
constexpr int kSyncMask = 0x0C;
constexpr int kFreeRun = 0x04;  // accepted only with flag1

struct hopfclock_unit {
    l_fp laststamp;
    short unit;
    u_long polled;
    char leap_status;
    int rpt_next;  // set by a poll: the next time code is used
};

hopfclock_unit *unit_of(struct peer *peer)
{
    return static_cast<hopfclock_unit *>(peer->procptr->unitptr);
}

void hopfserial_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    hopfclock_unit *up = unit_of(peer);
    if (up->rpt_next == 0)
        return;
    const int len = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &pp->lastrec);
    // A bare line end leaves the poll armed for the code that follows.
    if (len == 0)
        return;
    up->rpt_next = 0;
    pp->lencode = len;
    if (debug)
        std::printf("hopfserial: timecode %d %s\n", len, pp->a_lastcode);

    unsigned status = 0, weekday = 0;
    int day = 0, month = 0, year = 0;
    if (std::sscanf(pp->a_lastcode, "%1x%1x%2d%2d%2d%2d%2d%2d", &status, &weekday, &pp->hour,
                    &pp->minute, &pp->second, &day, &month, &year) != 8 ||
        pp->hour < 0 || pp->hour > 23 || pp->minute < 0 || pp->minute > 59 || pp->second < 0 ||
        pp->second > 60 || day < 1 || day > 31 || month < 1 || month > 12 || year < 0 ||
        year > 99) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    pp->day = ymd2yd(year, month, day);
    pp->leap = static_cast<u_char>(up->leap_status);
    pp->year = year < 98 ? 2000 + year : 1900 + year;

    const int sync = static_cast<int>(status) & kSyncMask;
    if (sync == 0 || (sync == kFreeRun && !(pp->sloppyclockflag & CLK_FLAG1))) {
        refclock_report(peer, CEVNT_BADTIME);
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
}

void hopfserial_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    pp->polls++;
    unit_of(peer)->rpt_next = 1;
}

int hopfserial_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/hopfclock%d", unit);
    const int fd = refclock_open(device, kSpeed, LINE_CLOCK);
    if (fd <= 0) {
        std::printf("hopfSerialClock(%d) start: open %s failed\n", unit, device);
        return 0;
    }
    msyslog(LOG_NOTICE, "hopfSerialClock(%d) fd: %d dev: %s", unit, fd, device);
    if (!refclock_attach(peer, fd, hopfserial_receive)) {
        std::printf("hopfSerialClock(%d) io_addclock\n", unit);
        return 0;
    }
    struct refclockproc *pp = peer->procptr;
    hopfclock_unit *up = refclock_unit_give(pp, refclock_unit_new<hopfclock_unit>());
    up->unit = static_cast<short>(unit);
    up->leap_status = 0;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "hopf", 4);
    return 1;
}

}  // namespace

extern const struct refclock refclock_hopfser;
const struct refclock refclock_hopfser = {
    hopfserial_start, refclock_shutdown_unit<hopfclock_unit>,
    hopfserial_poll,  nullptr,
    nullptr,          nullptr,
    nullptr,
};
