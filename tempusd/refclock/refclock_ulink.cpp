// Clock type 34: the Ultralink WWVB receivers. The receiver sends a code
// each second on its own (or on a "T" poll with fudge flag1); the line end
// before a code is its on-time mark.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

constexpr char kDevice[] = "/dev/wwvb%d";
constexpr u_int kSpeed = 9600;
constexpr int kPrecision = -10;
constexpr char kRefid[] = "WWVB";
constexpr char kDescription[] = "Ultralink WWVB Receiver";
constexpr int kLenShort = 24;
constexpr int kLenLong = 32;
// Falls to the default case of both dispersion tables, so a quality that was not read ends up as
// 16 s.
constexpr int kQualityUnknown = 99;

// State kept between lines: the stamp of the line end that marks the second, and a switch that is
// 1 once that mark is taken and 0 after a code.
struct ulinkunit {
    u_char tcswitch;
    l_fp laststamp;
};

void ulink_receive(struct recvbuf *rbufp);

int ulink_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char device[20];
    std::snprintf(device, sizeof(device), kDevice, unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, ulink_receive))
        return 0;
    refclock_unit_give(pp, refclock_unit_new<ulinkunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    // The reference ID is four bytes, so the string's terminating zero stays out of the copy.
    std::memcpy(&pp->refid, kRefid, 4);
    return 1;
}

// The short line's scale runs upwards: 5 is best at 2 ms and 1 gives 160 ms. Zero and values off
// the scale give 16 s.
double disp_of_short(int quality)
{
    switch (quality) {
    case 5: return .002;
    case 4: return .02;
    case 3: return .04;
    case 2: return .08;
    case 1: return .16;
    default: return 16.0;
    }
}

// The long line's scale runs the opposite way from the short one's: 0 is best and 3 gives 80 ms,
// so the two tables cannot be exchanged.
double disp_of_long(int quality)
{
    switch (quality) {
    case 0: return .002;
    case 1: return .02;
    case 2: return .04;
    case 3: return .08;
    default: return 16.0;
    }
}

// 'L' in the first place gives 0 and "03" gives 3. Other text, such as "12" or two blanks, gives
// kQualityUnknown.
int quality_of_long(const char q[2])
{
    if (q[0] == 'L')
        return 0;
    if (q[0] == '0' && q[1] >= '0' && q[1] <= '9')
        return q[1] - '0';
    return kQualityUnknown;
}

void ulink_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    auto *up = static_cast<ulinkunit *>(pp->unitptr);

    l_fp trtmp{};
    const int temp = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &trtmp);
    if (temp == 0) {
        // The first line end after a code marks the next second.
        if (!up->tcswitch) {
            // Further empty lines leave the stamp alone, since the switch stays 1 until a code
            // line clears it.
            up->tcswitch = 1;
            up->laststamp = trtmp;
        }
        return;
    }
    up->tcswitch = 0;
    pp->lencode = temp;
    refclock_line_code(pp, &up->laststamp, trtmp);
    if (debug)
        std::printf("ulink: timecode %d %s\n", pp->lencode, pp->a_lastcode);

    int quality = kQualityUnknown;
    char syncchar = ' ', leapchar = ' ', modechar = ' ';
    double disp = 16.0;
    pp->nsec = 0;
    if (pp->lencode == kLenShort) {
        long hund = 0;
        // The skipped %*c is not counted, so ten conversions make a complete line. %2ld also
        // accepts a minus sign, hence the range check on the hundredths.
        if (std::sscanf(pp->a_lastcode, "%c%1d%c%4d%3d%*c%2d:%2d:%2d.%2ld%c", &syncchar, &quality,
                        &modechar, &pp->year, &pp->day, &pp->hour, &pp->minute, &pp->second, &hund,
                        &leapchar) != 10 ||
            hund < 0 || hund > 99) {
            refclock_report(peer, CEVNT_BADREPLY);
            return;
        }
        // Hundredths to nanoseconds: 25 becomes 250000000.
        pp->nsec = hund * 10000000L;
        if (leapchar == 'I')
            leapchar = '+';
        if (leapchar == 'D')
            leapchar = '-';
        // Maps the short line's flag to the long line's convention, so that one test for ':'
        // serves both further down.
        if (syncchar != '?')
            syncchar = ':';
        disp = disp_of_short(quality);
    } else if (pp->lencode == kLenLong && (pp->a_lastcode[0] == 'R' || pp->a_lastcode[0] == 'S')) {
        char q[2] = {' ', ' '};
        // A long line is used even when not every field converts: what
        // converted is taken, the rest keeps the values from before.
        if (pp->a_lastcode[0] == 'R') {
            const int n = std::sscanf(
                pp->a_lastcode, "%*2c %*2c%2c%*c%4d%*c%3d%*4c %2d%c%2d:%2d%c%*2c", q, &pp->year,
                &pp->day, &pp->hour, &syncchar, &pp->minute, &pp->second, &leapchar);
            if (leapchar == 'I')
                leapchar = '+';
            if (leapchar == 'D')
                leapchar = '-';
            // The quality counts when all eight fields converted. Otherwise it stays 99 and
            // disp_of_long gives the sample 16 s.
            if (n == 8)
                quality = quality_of_long(q);
        } else {
            const int n = std::sscanf(pp->a_lastcode, "%*4c %2c %4d%*c%3d%*4c %2d%c%2d:%2d%c%*2c",
                                      q, &pp->year, &pp->day, &pp->hour, &syncchar, &pp->minute,
                                      &pp->second, &leapchar);
            if (n == 8)
                quality = quality_of_long(q);
        }
        disp = disp_of_long(quality);
    } else {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    pp->disp = disp;

    // Sync is tested before the leap warning, so a warning from an unsynchronised receiver is
    // dropped. The blank that syncchar starts with also lands here when the scan stopped before
    // that field.
    if (syncchar != ':')
        pp->leap = LEAP_NOTINSYNC;
    else if (leapchar == '+')
        pp->leap = LEAP_ADDSECOND;
    else if (leapchar == '-')
        pp->leap = LEAP_DELSECOND;
    else
        pp->leap = LEAP_NOWARNING;
    if (!refclock_process(pp))
        refclock_report(peer, CEVNT_BADTIME);
}

void ulink_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp->sloppyclockflag & CLK_FLAG1) {
        const char pollchar = 'T';
        // With flag1 a poll counts once its byte is written; a failed write is reported as a fault
        // and not counted.
        if (write(pp->io.fd, &pollchar, 1) != 1)
            refclock_report(peer, CEVNT_FAULT);
        else
            pp->polls++;
    } else {
        pp->polls++;
    }
    // Equal counters mean that no code has come in since the last one was processed, so there is
    // no sample to hand on.
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
}

}  // namespace

// A const object at namespace scope has internal linkage unless it is first declared extern;
// without this line other files could not link to the table.
extern const struct refclock refclock_ulink;
const struct refclock refclock_ulink = {
    ulink_start, refclock_shutdown_unit<ulinkunit>, ulink_poll, nullptr, nullptr, nullptr, nullptr,
};
