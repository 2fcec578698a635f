// Clock type 4: the Spectracom WWVB and GPS receivers. Each second the
// driver sends a poll character; the receiver answers with a carriage
// return on time, then the time code and its line end. The receiver's
// pulse-per-second output, when fudge flag1 asks for it, is read on the
// same line; with fudge flag4 the receiver's status lines are logged once
// a day, after midnight.
#include <syslog.h>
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
#include "ntp_timepps.h"
#include "ntp_systime.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr char kDevice[] = "/dev/wwvb%d";
constexpr u_int kSpeed = 9600;
constexpr int kPrecision = -13;
constexpr char kRefid[] = "WWVB";
constexpr char kDescription[] = "Spectracom WWVB/GPS Receiver";
constexpr int kStatusLines = 15;  // status lines logged after midnight

constexpr int kLenFormat0 = 22;
constexpr int kLenFormat2 = 24;
constexpr int kLenFormat3 = 29;

struct wwvbunit {
    struct refclock_atom atom;
    int ppsapi_tried;
    int ppsapi_lit;
    int tcount;
    int pcount;
    l_fp laststamp;
    int prev_eol_cr;
    u_char lasthour;
    u_char linect;
};

wwvbunit *unit_of(struct peer *peer) { return static_cast<wwvbunit *>(peer->procptr->unitptr); }

void wwvb_receive(struct recvbuf *rbufp);

int wwvb_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char device[20];
    std::snprintf(device, sizeof(device), kDevice, unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, wwvb_receive))
        return 0;
    refclock_unit_give(pp, refclock_unit_new<wwvbunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, kRefid, 4);
    return 1;
}

void wwvb_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    refclock_detach(pp);
    refclock_unit<wwvbunit> up = refclock_unit_take<wwvbunit>(pp);
    if (up != nullptr && up->atom.handle != 0)
        time_pps_destroy(up->atom.handle);
}

// The fields of one code, decoded by its length; false for a line that is
// no time code.
struct decoded {
    char sync = ' ', quality = ' ', leapch = ' ', dst = ' ';
};

bool decode(struct refclockproc *pp, decoded *d)
{
    char tz_char = ' ';
    int tz = 0;
    long msec = 0;
    int month = 0, mday = 0;
    switch (pp->lencode) {
    case kLenFormat0:
        // "I  DDD HH:MM:SS  TZ=nn"
        if (std::sscanf(pp->a_lastcode, "%c %3d %2d:%2d:%2d%c%cTZ=%2d", &d->sync, &pp->day,
                        &pp->hour, &pp->minute, &pp->second, &tz_char, &d->dst, &tz) != 8)
            return false;
        pp->nsec = 0;
        return true;
    case kLenFormat2:
        // "IQ yy ddd hh:mm:ss.fff L". The leap character is a blank on most
        // days, which a conversion would skip as white space: it is the
        // character after the blank that ends the milliseconds.
        {
            int used = 0;
            if (std::sscanf(pp->a_lastcode, "%c%c %2d %3d %2d:%2d:%2d.%3ld%n", &d->sync,
                            &d->quality, &pp->year, &pp->day, &pp->hour, &pp->minute, &pp->second,
                            &msec, &used) != 8)
                return false;
            const char *rest = pp->a_lastcode + used;
            if (rest[0] != ' ' || rest[1] == '\0')
                return false;
            d->leapch = rest[1];
        }
        if (msec < 0 || msec > 999)
            return false;
        pp->nsec = msec * 1000000L;
        return true;
    case kLenFormat3:
        // "0003I yyyymmdd hhmmss+0000DL"
        if (std::sscanf(pp->a_lastcode, "0003%c %4d%2d%2d %2d%2d%2d+0000%c%c", &d->sync, &pp->year,
                        &month, &mday, &pp->hour, &pp->minute, &pp->second, &d->dst,
                        &d->leapch) != 9)
            return false;
        if (month < 1 || month > 12 || mday < 1 || mday > 31)
            return false;
        pp->day = ymd2yd(pp->year, month, mday);
        pp->nsec = 0;
        return true;
    default: return false;
    }
}

void wwvb_receive(struct recvbuf *rbufp)
{
    auto *peer = static_cast<struct peer *>(rbufp->recv_peer);
    struct refclockproc *pp = peer->procptr;
    wwvbunit *up = unit_of(peer);

    l_fp trtmp{};
    const int temp = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &trtmp);
    if (temp == 0) {
        // The carriage return of a code is its on-time mark; the newline
        // after it is only a line end.
        const bool cr = refclock_line_end(&up->prev_eol_cr, &up->laststamp, trtmp);
        if (debug > 1)
            std::printf("wwvb: %s @ %s\n", cr ? "<CR>" : "<LF>", prettydate(&trtmp));
        return;
    }
    pp->lencode = temp;
    refclock_line_code(pp, &up->laststamp, trtmp);
    up->prev_eol_cr = 1;
    if (debug > 1)
        std::printf("wwvb: code @ %s\n       using %s minus one char\n", prettydate(&trtmp),
                    prettydate(&pp->lastrec));
    if (L_ISZERO(&pp->lastrec))
        return;

    decoded d;
    if (!decode(pp, &d)) {
        if (up->linect > 0) {
            up->linect--;
            record_clock_stats(&peer->srcadr, pp->a_lastcode);
        } else {
            refclock_report(peer, CEVNT_BADREPLY);
        }
        return;
    }

    switch (d.quality) {
    case ' ':
        pp->disp = .001;
        pp->lastref = pp->lastrec;
        break;
    case 'A': pp->disp = .01; break;
    case 'B': pp->disp = .1; break;
    case 'C': pp->disp = .5; break;
    case 'D': pp->disp = 16.0; break;
    default:
        pp->disp = 16.0;
        refclock_report(peer, CEVNT_BADREPLY);
        break;
    }
    if (d.sync != ' ')
        pp->leap = LEAP_NOTINSYNC;
    else if (d.leapch == 'L')
        pp->leap = LEAP_ADDSECOND;
    else
        pp->leap = LEAP_NOWARNING;

    up->tcount++;
    // With pulses the codes only number the seconds.
    if (peer->flags & FLAG_PPS)
        return;
    if (!refclock_process_f(pp, pp->fudgetime2))
        refclock_report(peer, CEVNT_BADTIME);
}

void wwvb_timer(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvbunit *up = unit_of(peer);
    const char pollchar = up->linect > 0 ? 'R' : 'T';
    if (write(pp->io.fd, &pollchar, 1) != 1)
        refclock_report(peer, CEVNT_FAULT);
    else if (debug) {
        l_fp now;
        get_systime(&now);
        std::printf("%c poll at %s\n", pollchar, prettydate(&now));
    }
    if (up->ppsapi_lit && refclock_pps(peer, &up->atom, pp->sloppyclockflag) > 0) {
        up->pcount++;
        peer->flags |= FLAG_PPS;
        peer->precision = kPrecision;
    }
}

void wwvb_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvbunit *up = unit_of(peer);
    pp->polls++;
    if ((pp->sloppyclockflag & CLK_FLAG4) && pp->hour < up->lasthour)
        up->linect = kStatusLines;
    up->lasthour = static_cast<u_char>(pp->hour);

    if (up->pcount == 0) {
        peer->flags &= ~FLAG_PPS;
        peer->precision = kPrecision;
    }
    if (up->tcount == 0) {
        pp->coderecv = pp->codeproc;
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    up->tcount = up->pcount = 0;
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    if (debug)
        std::printf("wwvb: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

void wwvb_control(int, const struct refclockstat *, struct refclockstat *, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvbunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    if (pp->sloppyclockflag & CLK_FLAG1) {
        if (!up->ppsapi_tried) {
            up->ppsapi_tried = 1;
            if (refclock_ppsapi(pp->io.fd, &up->atom))
                up->ppsapi_lit = 1;
            else
                msyslog(LOG_WARNING, "%s flag1 1 but PPSAPI fails", refnumtoa(&peer->srcadr));
        }
        return;
    }
    if (up->ppsapi_tried) {
        up->ppsapi_tried = 0;
        if (up->ppsapi_lit) {
            peer->flags &= ~FLAG_PPS;
            peer->precision = kPrecision;
            time_pps_destroy(up->atom.handle);
            up->atom.handle = 0;
            up->ppsapi_lit = 0;
        }
    }
}

}  // namespace

extern const struct refclock refclock_wwvb;
const struct refclock refclock_wwvb = {
    wwvb_start, wwvb_shutdown, wwvb_poll, wwvb_control, nullptr, nullptr, wwvb_timer,
};
