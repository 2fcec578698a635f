// Clock type 10: the Austron 2201A GPS receiver. Each poll asks for one
// time code ("*toc"); the reference time is the local time taken when the
// request went out (fudge flag2: the code's arrival). With fudge flag4
// each time code is followed by one command of a fixed cycle of
// statistics requests; the receiver's answer, a line count and that many
// lines, is gathered and logged with the next time code as one
// clockstats line.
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

constexpr int kPrecision = -20;
constexpr u_int kSpeed = 9600;
constexpr int kMinCode = 18;     // a time code is longer than this
constexpr int kStatsRoom = 198;  // gathered text and new text together
constexpr char kDescription[] = "Austron 2201A GPS Receiver";
constexpr char kTimeRequest[] = "\r*toc\r";

// The statistics commands, sent one per time code under flag4; the empty
// entry ends the list.
constexpr char stat_command[][30] = {
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "ID;OPT;VER\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "POS;PPS;PPSOFF\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "UTC\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "OSC;ET;TEMP\r",
    "",
};

struct as2201unit {
    char *lastptr;    // end of the gathered text
    char stats[200];  // the gathered statistics text
    int linect;       // reply lines still to be gathered
    int index;        // next entry of stat_command
};

as2201unit *unit_of(struct peer *peer) { return static_cast<as2201unit *>(peer->procptr->unitptr); }

int gathered(const as2201unit *up) { return static_cast<int>(up->lastptr - up->stats); }

// Appends (an optional space and) text when the whole stays within room.
void append(as2201unit *up, const char *text, int len, bool space)
{
    if (gathered(up) + len > kStatsRoom)
        return;
    if (space)
        *up->lastptr++ = ' ';
    std::memcpy(up->lastptr, text, static_cast<size_t>(len));
    up->lastptr += len;
    *up->lastptr = '\0';
}

void reset_stats(as2201unit *up)
{
    up->lastptr = up->stats;
    up->stats[0] = '\0';
}

void next_statistics_command(struct peer *peer, as2201unit *up)
{
    const char *cmd = stat_command[up->index];
    const int len = static_cast<int>(std::strlen(cmd));
    append(up, cmd, len - 1, true);  // without its carriage return
    if (write(peer->procptr->io.fd, cmd, static_cast<size_t>(len)) != len)
        refclock_report(peer, CEVNT_FAULT);
    up->index++;
    if (stat_command[up->index][0] == '\0')
        up->index = 0;
}

void as2201_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    as2201unit *up = unit_of(peer);
    l_fp arrival{};
    const int len = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &arrival);
    if (len == 0)
        pp->a_lastcode[0] = '\0';
    else if (pp->sloppyclockflag & CLK_FLAG2)
        pp->lastrec = arrival;
    if (debug)
        std::printf("as2201: timecode %d %s\n", len, pp->a_lastcode);

    if (up->linect > 0) {
        up->linect--;
        append(up, pp->a_lastcode, len, true);
        return;
    }
    if (len == 0)
        return;  // the bare line end after a reply
    if (len == 1) {
        up->linect = std::atoi(pp->a_lastcode);
        return;
    }
    if (up->lastptr != up->stats)
        record_clock_stats(&peer->srcadr, up->stats);
    reset_stats(up);

    pp->lencode = len;
    int year = 0;
    long msec = 0;
    if (len <= kMinCode || std::sscanf(pp->a_lastcode, "%2d:%3d:%2d:%2d:%2d.%3ld", &year, &pp->day,
                                       &pp->hour, &pp->minute, &pp->second, &msec) != 6) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    pp->year = year;
    pp->nsec = (msec >= 0 && msec < 1000) ? msec * 1000000L : -1;
    pp->leap = pp->a_lastcode[2] == ':' ? LEAP_NOWARNING : LEAP_NOTINSYNC;
    if (!refclock_process(pp))
        refclock_report(peer, CEVNT_BADTIME);
    else
        pp->lastref = pp->lastrec;
    append(up, pp->a_lastcode, len, false);
    if (pp->sloppyclockflag & CLK_FLAG4)
        next_statistics_command(peer, up);
}

void as2201_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    const ssize_t n = write(pp->io.fd, kTimeRequest, sizeof(kTimeRequest) - 1);
    if (n != static_cast<ssize_t>(sizeof(kTimeRequest) - 1))
        refclock_report(peer, CEVNT_FAULT);
    else
        pp->polls++;
    if (!(pp->sloppyclockflag & CLK_FLAG2))
        get_systime(&pp->lastrec);
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(peer);
}

int as2201_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, as2201_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    reset_stats(refclock_unit_give(pp, refclock_unit_new<as2201unit>()));
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    pp->refid = 0;
    std::memcpy(&pp->refid, "GPS", 3);
    return 1;
}

}  // namespace

extern const struct refclock refclock_as2201;
const struct refclock refclock_as2201 = {
    as2201_start, refclock_shutdown_unit<as2201unit>, as2201_poll, nullptr, nullptr, nullptr,
    nullptr,
};
