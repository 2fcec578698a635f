// Clock type 19: the Heath GC-1000 WWV receiver. The receiver answers a
// "T" with its 23-character time code; dropping RTS before the request
// and raising it after marks the instant the code describes, so the
// reference time is the local time taken at the poll, not the reply's
// arrival. The receive step runs at the following poll.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr int kPrecision = -4;
constexpr int kLenCode = 23;
constexpr char kDescription[] = "Heath GC-1000 Most Accurate Clock";
constexpr u_int kSpeeds[] = {1200, 2400, 4800, 9600};  // by mode & 3

constexpr int day1tab[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int day2tab[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

void heath_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    l_fp arrival{};
    const int len = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &arrival);
    if (len == 0)
        return;  // the bare line end of a reply already taken
    pp->lencode = len;
    if (debug)
        std::printf("heath: timecode %d %s\n", pp->lencode, pp->a_lastcode);

    int month = 0, day = 0, year = 0;
    char tenths = 0;
    char skipped[5];
    if (len != kLenCode ||
        std::sscanf(pp->a_lastcode, "%2d:%2d:%2d.%c%5c%2d/%2d/%2d", &pp->hour, &pp->minute,
                    &pp->second, &tenths, skipped, &month, &day, &year) < 8) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    const int *days = (year % 4 == 0) ? day2tab : day1tab;
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->year = year;
    pp->day = day;
    for (int m = 0; m < month - 1; m++)
        pp->day += days[m];
    if (std::isdigit(static_cast<unsigned char>(tenths))) {
        pp->nsec = (tenths - '0') * 100000000L;
        pp->leap = LEAP_NOWARNING;
    } else {
        pp->nsec = 0;
        pp->leap = LEAP_NOTINSYNC;
    }
    // lastrec still holds the local time taken when the request went out.
    if (!refclock_process(pp))
        refclock_report(peer, CEVNT_BADTIME);
}

void heath_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    const int fd = pp->io.fd;
    int bits = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &bits) < 0)
        refclock_report(peer, CEVNT_FAULT);
    get_systime(&pp->lastrec);
    if (write(fd, "T", 1) != 1)
        refclock_report(peer, CEVNT_FAULT);
    bits = TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &bits);

    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    pp->polls++;
}

int heath_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/heath%d", unit);
    if (!refclock_open_attach(peer, device, kSpeeds[peer->ttl & 3], LINE_MODEM, heath_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    pp->refid = 0;
    std::memcpy(&pp->refid, "WWV", 3);
    return 1;
}

}  // namespace

extern const struct refclock refclock_heath;
const struct refclock refclock_heath = {
    heath_start, refclock_shutdown_device, heath_poll, nullptr, nullptr, nullptr, nullptr,
};
