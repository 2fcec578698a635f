// Clock type 35: the Conrad parallel-port radio clock. Its character
// device returns, on each read, an 18-byte record of the clock's local
// date and time, one decimal digit a byte. The driver reads it at each
// poll, converts it with the host's local-time rules (TZ) to UTC and
// takes the sample at once; nothing is registered with the input handler.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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
#include "ntp_systime.h"
#include "ntp_util.h"

namespace {

constexpr int kPrecision = -1;
constexpr char kDescription[] = "Conrad parallel port radio clock";
constexpr double kTime1 = 0.1725;  // the clock's own delay, s
constexpr int kRecord = 18;
constexpr u_char kFormat = 9;
constexpr long kSixteenth = 31250000L;  // 1/32 s in ns

int pcf_start(int unit, struct peer *peer)
{
    char device[128];
    std::snprintf(device, sizeof(device), "/dev/pcfclocks/%d", unit);
    int fd = refclock_fd_off_zero(open(device, O_RDONLY | O_NOCTTY));
    if (fd < 0) {
        std::snprintf(device, sizeof(device), "/dev/pcfclock%d", unit);
        fd = refclock_fd_off_zero(open(device, O_RDONLY | O_NOCTTY));
        if (fd < 0)
            return 0;
    }
    struct refclockproc *pp = peer->procptr;
    pp->io.clock_recv = nullptr;
    pp->io.srcclock = peer;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    pp->fudgetime1 = kTime1;
    std::memcpy(&pp->refid, "PCF\0", 4);
    return 1;
}

void pcf_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp->io.fd != -1)
        close(pp->io.fd);
    pp->io.fd = -1;
}

int two_digits(const u_char *r, int at) { return r[at] + r[at + 1] * 10; }

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A date and time of day the clock can show: digits 0 to 9 and a real
// calendar date. mktime would carry a 31 February into March instead.
bool possible(const u_char *r, int year, int month, int mday, int hour, int minute, int second)
{
    for (int at = 2; at <= 15; at++) {
        if (at != 8 && at != 9 && r[at] > 9)
            return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || mday < 1)
        return false;
    const int days = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    return mday <= days && hour <= 23 && minute <= 59 && second <= 60;
}

void pcf_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    u_char r[kRecord];
    const ssize_t n = read(pp->io.fd, r, sizeof(r));
    if (n < kRecord || r[0] != kFormat) {
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    const int yy = two_digits(r, 14);
    struct tm local {};
    local.tm_sec = two_digits(r, 2);
    local.tm_min = two_digits(r, 4);
    local.tm_hour = two_digits(r, 6);
    local.tm_mday = two_digits(r, 10);
    local.tm_mon = two_digits(r, 12) - 1;
    const int year = yy < 99 ? 2000 + yy : 1900 + yy;
    local.tm_year = year - 1900;
    local.tm_isdst = (r[8] & 0x01) ? 1 : (r[8] & 0x02) ? 0 : -1;
    if (!possible(r, year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    const time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lencode = static_cast<int>(
        std::strftime(pp->a_lastcode, sizeof(pp->a_lastcode), "%Y %m %d %H %M %S", &local));
    struct tm utc {};
    if (gmtime_r(&t, &utc) == nullptr) {
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    get_systime(&pp->lastrec);
    pp->polls++;
    pp->year = utc.tm_year + 1900;
    pp->day = utc.tm_yday + 1;
    pp->hour = utc.tm_hour;
    pp->minute = utc.tm_min;
    pp->second = utc.tm_sec;
    pp->nsec = r[16] * kSixteenth + ((r[17] & 0x01) ? 500000000L : 0L);
    if (debug)
        std::printf("pcf: %s local, %04d/%03d %02d:%02d:%02d.%09ld UTC\n", pp->a_lastcode, pp->year,
                    pp->day, pp->hour, pp->minute, pp->second, pp->nsec);
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    pp->leap =
        ((r[1] & 0x01) && !(pp->sloppyclockflag & CLK_FLAG2)) ? LEAP_NOTINSYNC : LEAP_NOWARNING;
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
}

}  // namespace

extern const struct refclock refclock_pcf;
const struct refclock refclock_pcf = {
    pcf_start, pcf_shutdown, pcf_poll, nullptr, nullptr, nullptr, nullptr,
};
