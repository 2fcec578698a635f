// Clock type 39: the hopf Elektronik PCI radio board. The board's device
// driver answers one request with the board's UTC time; each poll asks
// for it, stamps the local time and takes the sample at once. There is no
// input stream.
//
// All units share the one board device. Its descriptor is counted by the
// units that run: the first start opens it and the last shutdown closes
// it, so that stopping one unit never leaves another asking through a
// closed descriptor, or through a number the process has since given to
// something else, and restarts open nothing twice.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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
#include "ntp_systime.h"
#include "ntp_util.h"

namespace {

constexpr int kPrecision = -10;
constexpr char kDevice[] = "/dev/hopf6039";
constexpr char kDescription[] = "hopf Elektronik PCI radio board";
constexpr unsigned long HOPF_CLOCK_GET_UTC = 0x20000;

// wStatus bits: 0xC0 what the time is worth, 0x20 a leap second announced.
constexpr u_int32 kSyncMask = 0xC0;
constexpr u_int32 kFreeRun = 0x40;  // accepted only with flag1
constexpr u_int32 kLeapAnnounced = 0x20;

// The record the board fills.
struct HOPFTIME {
    u_int32 wYear;
    u_int32 wMonth;
    u_int32 wDayOfWeek;
    u_int32 wDay;
    u_int32 wHour;
    u_int32 wMinute;
    u_int32 wSecond;
    u_int32 wMilliseconds;
    u_int32 wStatus;
};

struct hopfclock_unit {
    short unit;
    short leap_status;
};

// The board device, shared by every unit, and the units holding it.
int fd = -1;
int fd_users = 0;
int open_errno = ENODEV;  // why the board could not be opened

void board_open()
{
    const int d = refclock_fd_off_zero(open(kDevice, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (d < 0)
        open_errno = errno;
    fd = d;
}

void board_hold()
{
    if (fd < 0)
        board_open();
    fd_users++;
}

void board_release()
{
    if (fd_users > 0 && --fd_users == 0 && fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool record_in_range(const HOPFTIME &t)
{
    return t.wYear >= 1 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= 31 && t.wHour <= 23 && t.wMinute <= 59 && t.wSecond <= 60 &&
           t.wMilliseconds <= 999;
}

void hopfpci_poll(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    pp->polls++;
    HOPFTIME t{};
    int rc = -1;
    if (fd >= 0) {
        rc = ioctl(fd, HOPF_CLOCK_GET_UTC, &t);
    } else {
        errno = open_errno;
    }
    if (rc < 0) {
        msyslog(LOG_ERR, "HOPF_P(%d): HOPF_CLOCK_GET_UTC: %m", unit);
        return;
    }
    if (!record_in_range(t)) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    pp->year = static_cast<int>(t.wYear);
    pp->day =
        ymd2yd(static_cast<int>(t.wYear), static_cast<int>(t.wMonth), static_cast<int>(t.wDay));
    pp->hour = static_cast<int>(t.wHour);
    pp->minute = static_cast<int>(t.wMinute);
    pp->second = static_cast<int>(t.wSecond);
    pp->nsec = static_cast<long>(t.wMilliseconds) * 1000000L;
    pp->leap = (t.wStatus & kLeapAnnounced) ? LEAP_ADDSECOND : LEAP_NOWARNING;
    pp->lencode = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode),
                                "ST: %02X T: %02d:%02d:%02d.%03ld D: %02d.%02d.%04d",
                                static_cast<unsigned>(t.wStatus), pp->hour, pp->minute, pp->second,
                                static_cast<long>(t.wMilliseconds), static_cast<int>(t.wDay),
                                static_cast<int>(t.wMonth), pp->year);
    get_systime(&pp->lastrec);

    const u_int32 sync = t.wStatus & kSyncMask;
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

int hopfpci_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    hopfclock_unit *up = refclock_unit_give(pp, refclock_unit_new<hopfclock_unit>());
    up->unit = static_cast<short>(unit);
    board_hold();
    pp->io.clock_recv = nullptr;
    pp->io.srcclock = peer;
    pp->io.datalen = 0;
    pp->io.fd = -1;
    get_systime(&pp->lastrec);
    std::memcpy(&pp->refid, "hopf", 4);
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    return 1;
}

void hopfpci_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp->unitptr == nullptr)
        return;  // never started, holds no share of the board
    board_release();
    refclock_unit<hopfclock_unit> up = refclock_unit_take<hopfclock_unit>(pp);
}

}  // namespace

extern const struct refclock refclock_hopfpci;
const struct refclock refclock_hopfpci = {
    hopfpci_start, hopfpci_shutdown, hopfpci_poll, nullptr, nullptr, nullptr, nullptr,
};
